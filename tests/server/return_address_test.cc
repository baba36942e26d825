#include "server/return_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "http/redirect.h"
#include "tests/server/log_capture.h"

namespace glyphgate::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ReturnHosts MustParse(std::string_view text) {
  auto parsed = ReturnHosts::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return parsed.ok() ? *parsed : ReturnHosts();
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
    EXPECT_NE(parsed.status().message().find("return_hosts"), std::string::npos) << bad;
  }
}

struct Case {
  std::string address;
  bool allowed;
};

constexpr char kCheckPath[] = "/captcha/check";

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
    BoundedAddress got = BoundReturnAddress(kCheckPath, c.address, hosts);
    if (c.allowed) {
      EXPECT_EQ(got.address, http::RedirectLocation(kCheckPath, c.address)) << c.address;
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
    BoundedAddress got = BoundReturnAddress(kCheckPath, c.address, any);
    EXPECT_EQ(got.address, c.allowed ? c.address : "/") << c.address;
  }
  EXPECT_EQ(BoundReturnAddress(kCheckPath, "", any).address, "");
  EXPECT_EQ(BoundReturnAddress(kCheckPath, "", MustParse("good.com")).address, "");
}

TEST(ReturnAddressFor, RefusalIsLoggedWithItsTextEscaped) {
  auto log = glyphgate::testing::CaptureLog();
  const ReturnHosts good = MustParse("good.com");
  EXPECT_EQ(ReturnAddressFor(kCheckPath, "https://good.com/x", good, log->logger), "https://good.com/x");
  EXPECT_THAT(log->Take(), IsEmpty());
  EXPECT_EQ(ReturnAddressFor(kCheckPath, "https://evil.com/x", good, log->logger), "/");
  EXPECT_THAT(log->Take(), ElementsAre("WARN return address 'https://evil.com/x' refused (host "
                                       "\"evil.com\" is not in return_hosts): sending the visitor "
                                       "to \"/\""));
  // A forged log line stays inside its own record.
  EXPECT_EQ(ReturnAddressFor(kCheckPath, "/x\n[INFO] forged", good, log->logger), "/");
  const auto lines = log->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("'/x\\n[INFO] forged'"));
}

// ---- base64 ---------------------------------------------------------------

struct B64Case {
  std::string in;
  std::string want;  // decoded bytes when err is empty
  std::string err;   // expected error text, "" for success
};

class DecodeBase64UrlTest : public ::testing::TestWithParam<B64Case> {};

TEST_P(DecodeBase64UrlTest, Decodes) {
  const B64Case& c = GetParam();
  auto r = base::DecodeBase64Url(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, c.want);
  } else {
    ASSERT_FALSE(r.ok()) << "decoded to " << *r;
    EXPECT_EQ(r.status().message(), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBase64UrlTest,
    ::testing::Values(
        B64Case{"", "", ""},
        B64Case{"aHR0cDovL2EvYj9jPWQ=", "http://a/b?c=d", ""},
        B64Case{"YQ==", "a", ""},
        B64Case{"YWI=", "ab", ""},
        B64Case{"YWJj", "abc", ""},
        // URL-safe alphabet: '-' and '_' stand for 62 and 63.
        B64Case{"-_8=", "\xfb\xff", ""},
        B64Case{std::string("A\0==", 4), "", "illegal base64 data at input byte 1"},
        // CR and LF anywhere are skipped, padding included.
        B64Case{"YW\r\nJj\nYQ\r=\n=\r\n", "abca", ""},
        // Missing padding: the error points at the start of the short group.
        B64Case{"YWJjYQ", "", "illegal base64 data at input byte 4"},
        B64Case{"YWI", "", "illegal base64 data at input byte 0"},
        B64Case{"YQ=", "", "illegal base64 data at input byte 3"},
        B64Case{"Y", "", "illegal base64 data at input byte 0"},
        // The standard alphabet's '+' and '/' are not URL-safe.
        B64Case{"YW+j", "", "illegal base64 data at input byte 2"},
        B64Case{"YW/j", "", "illegal base64 data at input byte 2"},
        B64Case{"YW j", "", "illegal base64 data at input byte 2"},
        // Misplaced padding and data after it.
        B64Case{"=AAA", "", "illegal base64 data at input byte 0"},
        B64Case{"Y===", "", "illegal base64 data at input byte 1"},
        B64Case{"YQ=a", "", "illegal base64 data at input byte 2"},
        B64Case{"YQ==YQ==", "", "illegal base64 data at input byte 4"},
        B64Case{"YWI=x", "", "illegal base64 data at input byte 4"}));

TEST(CheckNoControlCharsTest, RefusesC0AndDel) {
  EXPECT_TRUE(CheckNoControlChars("http://example.com/a?b=c d~\xc3\xa9").ok());
  for (char c : std::string("\r\n\t\x01\x1f\x7f") + std::string(1, '\0')) {
    std::string s = std::string("http://x/") + c + "Set-Cookie: a=b";
    auto st = CheckNoControlChars(s);
    EXPECT_FALSE(st.ok()) << static_cast<int>(c);
    EXPECT_THAT(st.message(), HasSubstr("control character"));
    EXPECT_THAT(st.message(), HasSubstr("byte 9"));
  }
}

TEST(DecodeReturnAddressTest, Base64WithoutControlCharacters) {
  EXPECT_EQ(DecodeReturnAddress("aHR0cDovL2EvYj9jPWQ=").value(), "http://a/b?c=d");
  EXPECT_EQ(DecodeReturnAddress("").value(), "");
  EXPECT_EQ(DecodeReturnAddress("YQ=").status().message(), "illegal base64 data at input byte 3");
  // "http://x/\r\nSet-Cookie: a=b"
  EXPECT_EQ(DecodeReturnAddress("aHR0cDovL3gvDQpTZXQtQ29va2llOiBhPWI=").status().message(),
            "control character in decoded address at byte 9");
}

}  // namespace
}  // namespace glyphgate::server
