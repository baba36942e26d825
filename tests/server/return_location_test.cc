// The return address judged on the Location the redirect sends, after the
// redirect's own path cleaning: dot segments, backslashes and percent-encoded
// forms of both must not turn a path on this site into another host.
#include <gtest/gtest.h>

#include <string>

#include "http/redirect.h"
#include "server/return_address.h"

namespace glyphgate::server {
namespace {

struct LocationCase {
  std::string request_path;
  std::string address;
  std::string location;  // "/" for a refused address
};

TEST(ReturnLocation, DotSegmentsAndBackslashesNeverLeaveTheHost) {
  const ReturnHosts listed = ReturnHosts::Parse("example.com").value();
  const ReturnHosts any = ReturnHosts::Parse("").value();
  const LocationCase cases[] = {
      // Cleaned into "/\evil.com", which browsers follow to evil.com.
      {"/check", "/./\\evil.com", "/"},
      {"/check", "/a/../\\evil.com", "/"},
      {"/captcha/check", "/x/y/../../\\evil.com/", "/"},
      {"/check", "\\\\evil.com", "/"},
      {"/check", "\\/evil.com", "/"},
      {"/check", "/\\evil.com", "/"},
      // Not cleaned by the redirect, but by the browser: "." or ".." (or
      // "%2e") before a backslash leaves "//evil.com" as the path.
      {"/check", "/.\\/evil.com", "/"},
      {"/check", "/a/%2e%2e/\\evil.com", "/"},
      {"/check", "/%2E/\\evil.com", "/"},
      // Percent-encoded: harmless to the browser, not to a server that
      // decodes the path before it redirects again.
      {"/check", "/%2e/%5cevil.com", "/"},
      {"/check", "/.%2F%5Cevil.com", "/"},
      {"/check", "%2F%2Fevil.com", "/"},
      {"/check", "/%252e/%255cevil.com", "/"},
      {"/check", "/./%09/evil.com", "/"},
      // A listed host gains nothing from the same tricks in its path.
      {"/check", "https://example.com/./\\evil.com", "/"},
      {"/check", "https://example.com//evil.com", "/"},
      {"/check", "https://example.com/%2F%2Fevil.com", "/"},
      {"/check", "//example.com/%2e/%5cevil.com", "/"},
      // Paths that stay paths, sent as the redirect cleans them.
      {"/check", "/./x", "/x"},
      {"/check", "/.//x", "/x"},
      {"/check", "///example.com/x", "/example.com/x"},
      {"/check", "/a/./b/../c?next=//evil.com", "/a/c?next=//evil.com"},
      {"/captcha/check", "%2F%2Fevil.com", "/captcha/%2F%2Fevil.com"},
      {"/check", "/shop/%2e%2e/cart", "/shop/%2e%2e/cart"},
      {"/check", "/files/a%2Fb", "/files/a%2Fb"},
      {"/check", "page?x=1", "/page?x=1"},
      {"/check", "/b\xC3\xBC" "cher", "/b%c3%bccher"},
      {"/check", "https://example.com/a//b", "https://example.com/a//b"},
      {"/check", "//example.com/x", "//example.com/x"},
      {"/check", "https://example.com/a/../b", "https://example.com/a/../b"},
  };
  for (const LocationCase& c : cases) {
    for (const ReturnHosts* hosts : {&listed, &any}) {
      const char* which = hosts == &listed ? "listed" : "any";
      BoundedAddress got = BoundReturnAddress(c.request_path, c.address, *hosts);
      EXPECT_EQ(got.address, c.location) << which << " " << c.request_path << " " << c.address;
      EXPECT_EQ(got.refused.empty(), c.location != "/") << which << " " << c.address;
      // The handler redirects to what it got: a second cleaning must not
      // change it.
      EXPECT_EQ(http::RedirectLocation(c.request_path, got.address), got.address) << c.address;
    }
  }
}

}  // namespace
}  // namespace glyphgate::server
