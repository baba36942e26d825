/*
 * Tests how allowed origins are read from a comma-separated list, and how a POST is judged
 * cross-site from its Host, Origin and Sec-Fetch-Site headers. Parsed origins are matched on
 * scheme, lowercased host and port together, with the default port filled in when none is written.
 * Each row of the request table adds only the headers it names and expects one verdict from
 * IsCrossSitePost.
 */
#include "server/check_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::server {
namespace {

TEST(CheckOrigins, ReadsOriginsAndRefusesWhatIsNone) {
  // Leading blanks, an uppercase host, a trailing slash and an empty last entry are all accepted,
  // and the https entry gets port 443 without it being written.
  auto list = CheckOrigins::Parse(" https://Shop.Example.com , http://partner.example:8443/,");
  ASSERT_TRUE(list.ok()) << list.status().message();
  EXPECT_TRUE(list->Contains({"https", "shop.example.com", 443}));
  EXPECT_TRUE(list->Contains({"http", "partner.example", 8443}));
  // Same host but another scheme and port is not listed, since all three parts must match.
  EXPECT_FALSE(list->Contains({"http", "shop.example.com", 80}));
  // Empty input gives an empty list rather than an error.
  EXPECT_TRUE(CheckOrigins::Parse("")->empty());
  // Refused entries: no scheme, a scheme other than http or https, an empty host, a path, a blank
  // inside the host, port 0, a non-numeric port, and the literal null.
  for (const char* bad : {"shop.example.com", "ftp://a.example", "https://", "https://a.example/x",
                          "https://a b.example", "https://a.example:0", "https://a.example:x",
                          "null"}) {
    auto parsed = CheckOrigins::Parse(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_TRUE(parsed.status().message().starts_with("check_origins: ")) << bad;
  }
}

struct Post {
  const char* name;
  const char* host;
  const char* origin;          // nullptr: no header
  const char* sec_fetch_site;  // nullptr: no header
  // The expected verdict. A listed Origin clears a cross-site Sec-Fetch-Site, and without
  // Sec-Fetch-Site the Origin must equal the Host, with the scheme's default port when Host gives
  // none.
  bool cross_site;
};

TEST(CheckOrigins, CrossSitePosts) {
  const auto allowed = CheckOrigins::Parse("https://shop.example.com").value();
  const Post table[] = {
      {"no headers: not a browser's cross-site post", "gate.example", nullptr, nullptr, false},
      {"Sec-Fetch-Site cross-site", "gate.example", nullptr, "cross-site", true},
      {"Sec-Fetch-Site in any case", "gate.example", nullptr, "Cross-Site", true},
      {"Sec-Fetch-Site same-origin", "gate.example", nullptr, "same-origin", false},
      {"Sec-Fetch-Site same-site", "gate.example", nullptr, "same-site", false},
      {"Sec-Fetch-Site none (typed)", "gate.example", nullptr, "none", false},
      {"Sec-Fetch-Site decides over Origin", "gate.example", "https://evil.example", "same-origin",
       false},
      {"listed origin, cross-site", "gate.example", "https://shop.example.com", "cross-site", false},
      {"listed origin, other scheme", "gate.example", "http://shop.example.com", "cross-site", true},
      {"own origin, default port", "gate.example", "https://gate.example", nullptr, false},
      {"own origin, any case", "Gate.Example", "https://gate.EXAMPLE", nullptr, false},
      {"own origin, explicit port", "gate.example:8080", "http://gate.example:8080", nullptr, false},
      {"own origin, default port written", "gate.example:443", "https://gate.example", nullptr, false},
      {"own host, other port", "gate.example:8080", "http://gate.example:8081", nullptr, true},
      {"own host, Host has no port", "gate.example", "http://gate.example:8080", nullptr, true},
      {"other host", "gate.example", "https://evil.example", nullptr, true},
      {"IPv6 host", "[::1]:8080", "http://[::1]:8080", nullptr, false},
      {"Origin null", "gate.example", "null", nullptr, true},
      {"Origin unreadable", "gate.example", "https://gate.example/path", nullptr, true},
      {"no Host", "", "https://gate.example", nullptr, true},
  };
  for (const Post& p : table) {
    http::Request req;
    req.method = "POST";
    // An empty host string adds no Host header, which is how the "no Host" row is built.
    if (*p.host) req.headers.emplace("Host", p.host);
    if (p.origin) req.headers.emplace("Origin", p.origin);
    if (p.sec_fetch_site) req.headers.emplace("Sec-Fetch-Site", p.sec_fetch_site);
    EXPECT_EQ(IsCrossSitePost(req, allowed), p.cross_site) << p.name;
  }
}

}  // namespace
}  // namespace glyphgate::server
