#include "server/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/form.h"
#include "logging/logger.h"
#include "server/log.h"
#include "tests/fixtures/local_server.h"
#include "tests/fixtures/standin_waf.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::StandInWaf;

// Keeps "LEVEL message" for every record, synchronously.
class CaptureWriter : public logging::LogWriter {
 public:
  void Close() override {}
  void LogWrite(logging::RecordPtr r) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(logging::LevelString(r->Level) + " " + r->Message);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<CaptureWriter> CaptureLog() {
  static std::shared_ptr<CaptureWriter> w = [] {
    auto c = std::make_shared<CaptureWriter>();
    Log.AddFilter("capture", logging::FINEST, c);
    return c;
  }();
  w->Take();
  return w;
}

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

// ---- MarkTrue against the stand-in WAF ------------------------------------

constexpr char kUser[] = "ops team";
constexpr char kToken[] = "tok/en+=42";
constexpr char kTokenWire[] = "tok%2Fen%2B%3D42";

class MarkTrueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    config::conf["waf_undirect_api"] = waf_.url();
    config::conf["waf_undirect_api_user"] = kUser;
    config::conf["waf_undirect_api_token"] = kToken;
  }
  // The log lines of the call, checked for the token on the way (as text,
  // as sent, and as the decimal bytes of a logged byte list).
  std::vector<std::string> Lines() {
    auto lines = log_->Take();
    for (const auto& l : lines) {
      EXPECT_THAT(l, Not(HasSubstr(kToken)));
      EXPECT_THAT(l, Not(HasSubstr(kTokenWire)));
      EXPECT_THAT(l, Not(HasSubstr(DecimalBytes(kTokenWire))));
    }
    return lines;
  }
  static std::string DecimalBytes(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += (out.empty() ? "" : " ") + std::to_string(c);
    return out;
  }
  std::string LoggedURL(const std::string& ip_wire) const {
    return waf_.url() + "?ip=" + ip_wire + "&user=ops%20team&token=***";
  }

  StandInWaf waf_{kUser, kToken};
  std::shared_ptr<CaptureWriter> log_;
};

TEST_F(MarkTrueTest, ReleasesWithUserAndToken) {
  MarkTrue("[2001:db8::1]");
  auto calls = waf_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ip, "[2001:db8::1]");
  EXPECT_EQ(calls[0].user, kUser);
  EXPECT_EQ(calls[0].token, kToken);
  EXPECT_TRUE(calls[0].accepted);
  EXPECT_THAT(Lines(), ElementsAre("DEBG curl " + LoggedURL("%5B2001%3Adb8%3A%3A1%5D") +
                                   ": '{\"msg\":\"ok\"}'."));
}

TEST_F(MarkTrueTest, RefusalLogsTheBodyAsBytes) {
  config::conf["waf_undirect_api_token"] = "wrong";
  MarkTrue("1.2.3.4");
  EXPECT_THAT(waf_.released(), IsEmpty());
  auto lines = log_->Take();
  ASSERT_EQ(lines.size(), 2u);
  std::string bytes = "[123 34 109 115 103 34 58 34 105 110 118 97 108 105 100";  // {"msg":"invalid
  EXPECT_THAT(lines[0], HasSubstr("EROR " + bytes));
  EXPECT_EQ(lines[1], "DEBG curl " + waf_.url() +
                          "?ip=1.2.3.4&user=ops%20team&token=***: '{\"msg\":\"invalid token\"}'.");
}

TEST_F(MarkTrueTest, NotJson) {
  waf_.set_mode(StandInWaf::Mode::kNotJson);
  MarkTrue("1.2.3.4");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("EROR json: "));
  EXPECT_EQ(lines[1], "EROR [110 111 116 32 106 115 111 110]");
  EXPECT_EQ(lines[2], "DEBG curl " + LoggedURL("1.2.3.4") + ": 'not json'.");
}

TEST_F(MarkTrueTest, NonTextMemberIsADecodingErrorButOkStillCounts) {
  waf_.set_mode(StandInWaf::Mode::kOkWithNumber);
  MarkTrue("1.2.3.4");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "EROR json: cannot decode number of member \"n\" into a text");
  EXPECT_EQ(lines[1], "DEBG curl " + LoggedURL("1.2.3.4") + ": '{\"msg\":\"ok\",\"n\":1}'.");
}

// A number no double holds makes the whole reply undecodable: an error
// like any other, never an exception out of the request.
TEST_F(MarkTrueTest, HugeNumberIsADecodingError) {
  waf_.set_mode(StandInWaf::Mode::kOkWithHugeNumber);
  MarkTrue("1.2.3.4");
  EXPECT_THAT(waf_.released(), ElementsAre("1.2.3.4"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("EROR json: "));
  EXPECT_THAT(lines[1], HasSubstr("EROR [123 34 109 115 103 34"));
  EXPECT_EQ(lines[2], "DEBG curl " + LoggedURL("1.2.3.4") + ": '{\"msg\":\"ok\",\"n\":1e999}'.");
}

// A reply that echoes the request (here also cut short) is logged with the
// token masked: in the decoding error, the byte list and the body.
TEST_F(MarkTrueTest, EchoedTokenIsMaskedInEveryLine) {
  waf_.set_mode(StandInWaf::Mode::kEchoUnterminated);
  MarkTrue("1.2.3.4");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("EROR json: "));
  EXPECT_THAT(lines[0], HasSubstr("token=***"));
  EXPECT_THAT(lines[1], HasSubstr(DecimalBytes("token=***")));
  EXPECT_EQ(lines[2], "DEBG curl " + LoggedURL("1.2.3.4") +
                          ": '{\"msg\":\"no\",\"request\":\"/api/unredirect_ip?ip=1.2.3.4&user=ops%20team&"
                          "token=***'.");
}

TEST_F(MarkTrueTest, WafDownLogsTheMaskedError) {
  waf_.Stop();
  MarkTrue("1.2.3.4");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("EROR Get \"" + LoggedURL("1.2.3.4") + "\": "));
}

// A server that redirects: /hop once to the WAF, /loop to itself for ever.
class Redirector {
 public:
  explicit Redirector(std::string target)
      : target_(std::move(target)), server_([this](http::Server& s) {
          s.router().Exact("/hop", {"hop", [this](const http::Request& req, http::Response& res) {
                                      res.status = 302;
                                      res.set_header("Location",
                                                     target_ + "?ip=" + http::FormValue(req, "ip") +
                                                         "&user=ops%20team&token=" + kTokenWire);
                                    }});
          s.router().Exact("/loop", {"loop", [](const http::Request& req, http::Response& res) {
                                       res.status = 302;
                                       res.set_header("Location",
                                                      "/loop?" + std::string(req.query()));
                                     }});
        }) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  std::string target_;
  testing::LocalServer server_;
};

TEST_F(MarkTrueTest, FollowsRedirects) {
  Redirector r(waf_.url());
  config::conf["waf_undirect_api"] = r.url("/hop");
  MarkTrue("5.6.7.8");
  EXPECT_THAT(waf_.released(), ElementsAre("5.6.7.8"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("DEBG curl " + r.url("/hop")));
}

TEST_F(MarkTrueTest, TooManyRedirectsIsARequestFailure) {
  Redirector r(waf_.url());
  config::conf["waf_undirect_api"] = r.url("/loop");
  MarkTrue("5.6.7.8");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("EROR Get \"" + r.url("/loop")));
  EXPECT_THAT(lines[0], HasSubstr("edirects"));
}

// ---- GetRemoteIP ------------------------------------------------------------

TEST(GetRemoteIPTest, HonoursXRealIPOnlyFromTrustedPeers) {
  auto log = CaptureLog();
  ASSERT_TRUE(ParseTrustedProxies("127.0.0.0/8,::1").ok());
  struct Case {
    std::string peer;
    int port;
    std::string header, value, want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", 5000, "", "", "127.0.0.1"},
           {"127.0.0.1", 5000, "X-Real-IP", "203.0.113.9", "203.0.113.9"},
           {"127.0.0.1", 5000, "x-real-ip", "203.0.113.9", "203.0.113.9"},
           {"127.0.0.1", 5000, "X-Real-IP", "", "127.0.0.1"},
           {"::1", 5000, "X-REAL-IP", "2001:db8::9", "2001:db8::9"},
           {"::1", 5000, "", "", "[::1]"},
           {"::ffff:127.0.0.2", 1, "X-Real-IP", "203.0.113.9", "203.0.113.9"},
           {"198.51.100.4", 5000, "X-Real-IP", "203.0.113.9", "198.51.100.4"},
           {"2001:db8::4", 5000, "X-Real-IP", "203.0.113.9", "[2001:db8::4]"},
           {"fe80::1%eth0", 5000, "", "", "[fe80::1%eth0]"},
       }) {
    http::Request req;
    req.remote_addr = c.peer;
    req.remote_port = c.port;
    if (!c.header.empty()) req.headers.emplace(c.header, c.value);
    EXPECT_EQ(GetRemoteIP(req), c.want) << c.peer << " " << c.header << ": " << c.value;
  }
  // Trusting nobody.
  ASSERT_TRUE(ParseTrustedProxies("").ok());
  http::Request req;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("X-Real-IP", "203.0.113.9");
  EXPECT_EQ(GetRemoteIP(req), "127.0.0.1");
  EXPECT_THAT(log->Take(), IsEmpty());
}

TEST(RemoteHostTest, TakesEverythingBeforeTheLastColon) {
  auto log = CaptureLog();
  EXPECT_EQ(RemoteHost("10.0.0.1:8080"), "10.0.0.1");
  EXPECT_EQ(RemoteHost("[::1]:8080"), "[::1]");
  EXPECT_EQ(RemoteHost(":8080"), "");
  EXPECT_THAT(log->Take(), IsEmpty());
  EXPECT_EQ(RemoteHost("10.0.0.1"), "10.0.0.1");
  EXPECT_THAT(log->Take(), ElementsAre("EROR error remote ip: 10.0.0.1"));
}

}  // namespace
}  // namespace glyphgate::server
