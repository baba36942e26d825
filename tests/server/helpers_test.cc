#include "server/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace glyphgate::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- base64 ---------------------------------------------------------------

struct B64Case {
  std::string in;
  std::string want;  // decoded bytes when err is empty
  std::string err;   // expected error text, "" for success
};

class DecodeURLBase64Test : public ::testing::TestWithParam<B64Case> {};

TEST_P(DecodeURLBase64Test, Decodes) {
  const B64Case& c = GetParam();
  auto r = DecodeURLBase64(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.value, c.want);
  } else {
    ASSERT_FALSE(r.ok()) << "decoded to " << r.value;
    EXPECT_EQ(r.status.message(), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeURLBase64Test,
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

// ---- trusted proxies --------------------------------------------------------

struct ProxyCase {
  std::string list;
  std::string addr;
  bool trusted;
};

class ProxyListTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyListTest, Contains) {
  const ProxyCase& c = GetParam();
  auto parsed = ProxyList::Parse(c.list);
  ASSERT_TRUE(parsed.ok()) << parsed.status.message();
  EXPECT_EQ(parsed.value.Contains(c.addr), c.trusted) << c.list << " ∋ " << c.addr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyListTest,
    ::testing::Values(
        // The default.
        ProxyCase{"127.0.0.0/8,::1", "127.0.0.1", true},
        ProxyCase{"127.0.0.0/8,::1", "127.255.255.254", true},
        ProxyCase{"127.0.0.0/8,::1", "128.0.0.1", false},
        ProxyCase{"127.0.0.0/8,::1", "126.255.255.255", false},
        ProxyCase{"127.0.0.0/8,::1", "::1", true},
        ProxyCase{"127.0.0.0/8,::1", "::2", false},
        ProxyCase{"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},  // mapped IPv4
        ProxyCase{"127.0.0.0/8,::1", "10.0.0.1", false},
        // Single addresses, blanks around entries, empty entries.
        ProxyCase{" 10.1.2.3 , ,fd00::5,", "10.1.2.3", true},
        ProxyCase{" 10.1.2.3 , ,fd00::5,", "10.1.2.4", false},
        ProxyCase{" 10.1.2.3 , ,fd00::5,", "fd00:0::5", true},
        // CIDR edges, prefix not on a byte boundary.
        ProxyCase{"192.168.4.0/22", "192.168.4.0", true},
        ProxyCase{"192.168.4.0/22", "192.168.7.255", true},
        ProxyCase{"192.168.4.0/22", "192.168.8.0", false},
        ProxyCase{"192.168.4.0/22", "192.168.3.255", false},
        ProxyCase{"192.168.5.9/22", "192.168.4.1", true},  // host bits ignored
        ProxyCase{"0.0.0.0/0", "203.0.113.9", true},
        ProxyCase{"0.0.0.0/0", "::1", false},
        ProxyCase{"10.0.0.1/32", "10.0.0.1", true},
        ProxyCase{"10.0.0.1/32", "10.0.0.0", false},
        ProxyCase{"2001:db8::/33", "2001:db8:7fff:ffff::1", true},
        ProxyCase{"2001:db8::/33", "2001:db8:8000::", false},
        ProxyCase{"::/0", "fe80::1", true},
        ProxyCase{"::/0", "1.2.3.4", false},
        ProxyCase{"fe80::/10", "fe80::1%eth0", true},  // zone dropped
        ProxyCase{"::ffff:10.0.0.0/104", "10.9.9.9", true},
        ProxyCase{"::ffff:10.0.0.0/104", "11.0.0.0", false},
        // Not addresses are never trusted.
        ProxyCase{"127.0.0.0/8", "", false},
        ProxyCase{"127.0.0.0/8", "localhost", false},
        ProxyCase{"127.0.0.0/8", "127.0.0.1:80", false},
        ProxyCase{"127.0.0.0/8", "127.0.0.1%eth0", false},
        ProxyCase{"", "127.0.0.1", false}));

TEST(ProxyListTest, BadEntriesAreNamed) {
  for (std::string bad : {"localhost", "127.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "1.2.3", "1.2.3.4.5", "[::1]", "10.0.0.0/8/8",
                          "fe80::1%eth0", "::ffff:1.2.3.4/129", "10.0.0.0/0008"}) {
    auto r = ProxyList::Parse("127.0.0.1, " + bad + ", ::1");
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status.message(), HasSubstr("trusted_proxies"));
    EXPECT_THAT(r.status.message(), HasSubstr("\"" + bad + "\"")) << r.status.message();
    EXPECT_EQ(r.value.size(), 0u);
  }
}

TEST(ProxyListTest, ParseTrustedProxiesKeepsOldListOnError) {
  EXPECT_TRUE(ParseTrustedProxies("10.0.0.0/8").ok());
  EXPECT_FALSE(ParseTrustedProxies("10.0.0.0/8,nonsense").ok());
}

// ---- masking ----------------------------------------------------------------

TEST(MaskTokenTest, HidesTheParameterAndTheValue) {
  struct Case {
    std::string text, token, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://w/api?ip=1.2.3.4&user=u&token=s3cr%2Ft", "s3cr/t",
            "http://w/api?ip=1.2.3.4&user=u&token=***"},
           // The parameter is masked even when its value is not the token.
           {"http://w/api?ip=1&user=u&token=other", "s3cret", "http://w/api?ip=1&user=u&token=***"},
           {"http://w/api?ip=1&user=u&token=", "", "http://w/api?ip=1&user=u&token=***"},
           {"Get \"http://w/?token=abc\": refused", "abc", "Get \"http://w/?token=***\": refused"},
           {"http://w/?a=1&token=abc#frag&token=abc", "abc", "http://w/?a=1&token=***#frag&token=***"},
           // Stray occurrences of the value in an error text.
           {"redirect to http://abc.example/abc failed", "abc",
            "redirect to http://***.example/*** failed"},
           {"x user_token=abc y", "zzz", "x user_token=abc y"},
           {"no secret here", "", "no secret here"},
       }) {
    std::string got = MaskToken(c.text, c.token);
    EXPECT_EQ(got, c.want) << c.text;
    if (!c.token.empty()) {
      EXPECT_THAT(got, Not(HasSubstr(c.token)));
    }
  }
}

TEST(UndirectURLTest, EscapesEveryValue) {
  EXPECT_EQ(UndirectURL("http://waf:8081/api/unredirect_ip", "[::1]", "a b&c", "t=1/2+3"),
            "http://waf:8081/api/unredirect_ip?ip=%5B%3A%3A1%5D&user=a%20b%26c&token=t%3D1%2F2%2B3");
  EXPECT_EQ(UndirectURL("http://w/api", "1.2.3.4", "", ""), "http://w/api?ip=1.2.3.4&user=&token=");
}

}  // namespace
}  // namespace glyphgate::server
