#include "server/return_address.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::server {
namespace {

ReturnHosts MustParse(std::string_view text) {
  auto parsed = ReturnHosts::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.status.message();
  return parsed.value;
}

TEST(ReturnHostsParse, EntriesAndErrors) {
  ReturnHosts hosts = MustParse(" Good.COM. , ,*.Example.com,127.0.0.1,[::1]");
  EXPECT_FALSE(hosts.any());
  for (const char* h : {"good.com", "a.example.com", "a.b.example.com", "127.0.0.1", "[::1]"}) {
    EXPECT_TRUE(hosts.Allows(h)) << h;
  }
  // The wildcard does not cover the apex, nor names that merely end alike.
  for (const char* h : {"example.com", "badexample.com", "good.com.evil.com", "127.0.0.2"}) {
    EXPECT_FALSE(hosts.Allows(h)) << h;
  }
  EXPECT_TRUE(MustParse("").any());
  EXPECT_TRUE(MustParse(" , ").any());

  for (const char* bad : {"*", "*.", "good.com:443", "https://good.com", "good.com/x",
                          "a..b", "a.*.b", "*.[::1]", "bücher.de", "good com", "127.1",
                          "0x7f.0.0.1", "[::1"}) {
    auto parsed = ReturnHosts::Parse(std::string("ok.com,") + bad);
    EXPECT_FALSE(parsed.ok()) << bad;
    EXPECT_NE(parsed.status.message().find("return_hosts"), std::string::npos) << bad;
  }
}

struct Case {
  std::string address;
  bool allowed;
};

TEST(BoundReturnAddress, WithListedHosts) {
  const ReturnHosts hosts = MustParse("good.com,*.example.com");
  const Case cases[] = {
      // Listed hosts, any scheme case, port, trailing dot, path.
      {"https://good.com/a?b#c", true},
      {"HTTP://GOOD.COM:8443/", true},
      {"https://good.com./x", true},
      {"https://user:pw@good.com/", true},
      {"https://shop.example.com", true},
      {"  https://good.com/  ", true},
      // Paths on this site.
      {"/", true},
      {"/account?next=//evil.com", true},
      {"page.html", true},
      {"?q=1", true},
      {"1abc:def", true},  // no scheme: a scheme starts with a letter
      // Hosts not listed, however written.
      {"https://evil.com/", false},
      {"https://example.com/", false},
      {"https://good.com.evil.com/", false},
      {"https://evilgood.com/", false},
      {"ftp://good.com/", false},
      {"//evil.com/x", false},
      {"///evil.com", false},
      {"/\\evil.com", false},
      {"\\\\evil.com", false},
      {"\\/evil.com", false},
      {" //evil.com", false},
      {"https:evil.com", false},
      {"https:/\\evil.com", false},
      {"https:\\\\evil.com/good.com", false},
      {"https://good.com@evil.com/", false},
      {"https://good.com:443@evil.com/", false},
      {"https://evil.com\\@good.com/", false},
      {"https://evil.com#@good.com", false},
      {"https://evil.com?@good.com", false},
      {"https://evil.com/@good.com", false},
      // Hosts a browser would decode or map first: refused, not guessed.
      {"https://good%2Ecom/", false},
      {"https://%67ood.com/", false},
      {"https://gOOd\xEF\xBC\x8E" "com/", false},  // fullwidth full stop
      {"https://xn--gd-7ia.com/", false},
      {"https://good.com:abc/", false},
      {"https://good.com../", false},
      {"https://[::1]/", false},
      {"https://", false},
      {"https:", false},
      // Controls that browsers strip, and schemes that are never a page.
      {"java\tscript:alert(1)", false},
      {"https://evil\n.com", false},
      {"/\t/evil.com", false},
      {"https://good.com/\r\nSet-Cookie: a=b", false},
      {"javascript:alert(1)", false},
      {"JavaScript://good.com/%0aalert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    BoundedAddress got = BoundReturnAddress(c.address, hosts);
    if (c.allowed) {
      EXPECT_EQ(got.address, c.address) << c.address;
      EXPECT_EQ(got.refused, "") << c.address;
    } else {
      EXPECT_EQ(got.address, "/") << c.address;
      EXPECT_NE(got.refused, "") << c.address;
    }
  }
}

TEST(BoundReturnAddress, WithoutListAnyHostButOnlyWebSchemes) {
  const ReturnHosts any = MustParse("");
  const Case cases[] = {
      {"https://evil.com/", true},
      {"//evil.com", true},
      {"https://%67ood.com/", true},
      {"/path", true},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"java\tscript:alert(1)", false},
  };
  for (const Case& c : cases) {
    BoundedAddress got = BoundReturnAddress(c.address, any);
    EXPECT_EQ(got.address, c.allowed ? c.address : "/") << c.address;
  }
  EXPECT_EQ(BoundReturnAddress("", any).address, "");
  EXPECT_EQ(BoundReturnAddress("", MustParse("good.com")).address, "");
}

TEST(ReturnAddressFor, ProcessWideListFromTheSetting) {
  ASSERT_TRUE(SetReturnHosts("good.com").ok());
  EXPECT_EQ(ReturnAddressFor("https://good.com/x"), "https://good.com/x");
  EXPECT_EQ(ReturnAddressFor("https://evil.com/x"), "/");
  // A bad value leaves the list in use as it was.
  EXPECT_FALSE(SetReturnHosts("good.com:80").ok());
  EXPECT_EQ(ReturnAddressFor("https://evil.com/x"), "/");
  ASSERT_TRUE(SetReturnHosts("").ok());
  EXPECT_EQ(ReturnAddressFor("https://evil.com/x"), "https://evil.com/x");
}

}  // namespace
}  // namespace glyphgate::server
