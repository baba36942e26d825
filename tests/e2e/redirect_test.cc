// Where a right answer sends the visitor, through the real binary: the
// Location it writes, after the redirect's own cleaning, never leaves the
// hosts return_hosts allows, however the return address hides dot segments
// and backslashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/percent.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;

enum Instance {
  kRoot = 0,     // base_url "", return_hosts example.com
  kCaptcha = 1,  // base_url "/captcha", return_hosts example.com
  kAny = 2,      // base_url "", return_hosts empty: any host
};

class RedirectTest : public E2eSuite<RedirectTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    o.conf = {{"redirect_sleep", "0"},
              {"limit_issue_per_minute", "0"},
              {"limit_wrong_per_window", "0"},
              // One address is released many times over: no growing work.
              {"limit_pow_step_bits", "0"}};
    o.instances = {{{"return_hosts", "example.com"}},
                   {{"return_hosts", "example.com"}, {"base_url", "/captcha"}},
                   {}};
    return o;
  }

 protected:
  // Issues a captcha on `instance`, posts its right answer with `from` set
  // to `address`, and gives the reply.
  static ClientReply PassWith(int instance, const std::string& address) {
    const std::string base = instance == kCaptcha ? "/captcha" : "";
    ClientResult created = stack().Client(instance).Get(base + "/create");
    EXPECT_TRUE(created && created->status == 200);
    if (!created) return {};
    const std::string hash = created->body;
    const std::string answer = redis().Cli({"GET", hash});
    const std::string form =
        "hash=" + hash + "&value=" + answer + "&from=" +
        base::PercentEncode(base::EncodeBase64Url(address), base::kUrlUnreserved);
    ClientResult r = stack().Client(instance).Post(base + "/check", form,
                                                   "application/x-www-form-urlencoded");
    EXPECT_TRUE(r.has_value()) << address;
    return r.value_or(ClientReply{});
  }
};

struct RedirectCase {
  int instance;
  std::string address;
  std::string location;
};

TEST_F(RedirectTest, LocationStaysOnAllowedHosts) {
  const RedirectCase cases[] = {
      // The redirect cleans these into "/\evil.com".
      {kRoot, "/./\\evil.com", "/"},
      {kRoot, "/a/../\\evil.com", "/"},
      {kCaptcha, "/./\\evil.com", "/"},
      {kAny, "/./\\evil.com", "/"},
      {kAny, "/a/../\\evil.com", "/"},
      // Left for the browser to resolve into "//evil.com".
      {kRoot, "/.\\/evil.com", "/"},
      {kRoot, "/a/%2e%2e/\\evil.com", "/"},
      {kRoot, "\\\\evil.com", "/"},
      {kRoot, "\\/evil.com", "/"},
      // Percent-encoded dots and slashes, for whatever decodes them.
      {kRoot, "/%2e/%5cevil.com", "/"},
      {kRoot, "/.%2F%5Cevil.com", "/"},
      {kRoot, "%2F%2Fevil.com", "/"},
      {kAny, "%2F%2Fevil.com", "/"},
      {kRoot, "/%252e/%255Cevil.com", "/"},
      {kCaptcha, "%2F%2Fevil.com", "/captcha/%2F%2Fevil.com"},
      // A listed host with the same tricks in its path.
      {kRoot, "https://example.com/./\\evil.com", "/"},
      {kRoot, "https://example.com/%2e/%5cevil.com", "/"},
      // What stays allowed, as the redirect sends it.
      {kRoot, "/a/./b/../c?x=//evil.com", "/a/c?x=//evil.com"},
      {kCaptcha, "done", "/captcha/done"},
      {kRoot, "https://example.com/cart?x=1", "https://example.com/cart?x=1"},
      {kRoot, "https://evil.com/", "/"},
      {kAny, "https://evil.com/", "https://evil.com/"},
  };
  for (const RedirectCase& c : cases) {
    ClientReply r = PassWith(c.instance, c.address);
    EXPECT_EQ(r.status, 302) << c.instance << " " << c.address;
    EXPECT_EQ(r.get_header_value("Location"), c.location) << c.instance << " " << c.address;
  }
  EXPECT_TRUE(Eventually([] {
    return stack().Log(kRoot).find("return address '/./\\\\evil.com' refused (begins with two "
                                   "slashes, one a backslash)") != std::string::npos;
  })) << stack().Log(kRoot);
  EXPECT_THAT(stack().Log(kRoot),
              HasSubstr("return address '/%2e/%5cevil.com' refused (path begins with two slashes "
                        "once percent-decoded)"));
}

}  // namespace
}  // namespace glyphgate::testing
