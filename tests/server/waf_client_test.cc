/*
 * Tests the WAF client: MaskToken and UndirectURL on fixed inputs, then MarkTrue against a local
 * StandInWaf and ScriptedPeer servers. The MarkTrueTest fixture points WafOptions at the
 * StandInWaf with the user and token it accepts and captures the log. Each test may change the
 * options, calls MarkTrue, then checks the ReleaseOutcome, what the WAF saw and the exact log
 * lines. Reading the log through Lines() also checks that no line holds the token in any of three
 * forms. Redirect, timeout and size tests point the options at a ScriptedPeer whose handler
 * scripts each reply.
 */
#include "server/waf_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/scripted_peer.h"
#include "tests/fixtures/standin_waf.h"
#include "tests/server/log_capture.h"

namespace glyphgate::server {

// Lets gtest print a ReleaseOutcome by its name in failure messages.
void PrintTo(ReleaseOutcome outcome, std::ostream* os) { *os << ReleaseOutcomeName(outcome); }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScriptedPeer;
using testing::StandInWaf;

using glyphgate::testing::CaptureLog;
using glyphgate::testing::CaptureWriter;

// ---- masking ----------------------------------------------------------------

TEST(MaskTokenTest, HidesTheParameterAndTheValue) {
  // One masking case: the input text, the token to hide and the expected output.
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
    // Skipped for an empty token, because every string contains the empty string and the check
    // could never pass.
    if (!c.token.empty()) {
      EXPECT_THAT(got, Not(HasSubstr(c.token)));
    }
  }
}

TEST(UndirectURLTest, EscapesEveryValue) {
  // Every value is percent-escaped, brackets and colons included: "[::1]" becomes "%5B%3A%3A1%5D".
  EXPECT_EQ(UndirectURL("http://waf:8081/api/unredirect_ip", "[::1]", "a b&c", "t=1/2+3"),
            "http://waf:8081/api/unredirect_ip?ip=%5B%3A%3A1%5D&user=a%20b%26c&token=t%3D1%2F2%2B3");
  // Empty user and token still produce their parameters, with empty values.
  EXPECT_EQ(UndirectURL("http://w/api", "1.2.3.4", "", ""), "http://w/api?ip=1.2.3.4&user=&token=");
}

// ---- MarkTrue against the stand-in WAF ------------------------------------

constexpr char kUser[] = "ops team";
// Holds '/', '+' and '=' so that its escaped form differs from the raw one and both can be
// searched for in the log.
constexpr char kToken[] = "tok/en+=42";
// kToken percent-escaped: '/' as %2F, '+' as %2B and '=' as %3D.
constexpr char kTokenWire[] = "tok%2Fen%2B%3D42";

class MarkTrueTest : public ::testing::Test {
 protected:
  // A fresh log for each test; the default options carry the credentials waf_ was built with, so
  // an unchanged call is accepted.
  void SetUp() override {
    log_ = CaptureLog();
    waf_options_.api = waf_.url();
    waf_options_.user = kUser;
    waf_options_.token = kToken;
  }
  ReleaseOutcome MarkTrue(const std::string& ip) { return server::MarkTrue(waf_options_, ip, log_->logger); }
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
  // Bytes as unsigned decimals joined by single spaces, the form of the logged byte lists: "ab"
  // gives "97 98". Going through unsigned char keeps bytes above 127 positive.
  static std::string DecimalBytes(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += (out.empty() ? "" : " ") + std::to_string(c);
    return out;
  }
  // ip_wire must already be escaped; the user shows as ops%20team and the token always as ***.
  std::string LoggedURL(const std::string& ip_wire) const {
    return waf_.url() + "?ip=" + ip_wire + "&user=ops%20team&token=***";
  }

  StandInWaf waf_{kUser, kToken};
  std::unique_ptr<testing::CapturedLog> log_;
  WafOptions waf_options_;
};

TEST_F(MarkTrueTest, ReleasesWithUserAndToken) {
  // The bracketed IPv6 address reaches the WAF unchanged and is escaped only in the logged URL.
  EXPECT_EQ(MarkTrue("[2001:db8::1]"), ReleaseOutcome::kOk);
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
  // A token the WAF refuses: nothing is released, and the log gets an error with the body as
  // bytes, then the debug line.
  waf_options_.token = "wrong";
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kFailed);
  EXPECT_THAT(waf_.released(), IsEmpty());
  auto lines = log_->Take();
  ASSERT_EQ(lines.size(), 2u);
  std::string bytes = "[123 34 109 115 103 34 58 34 105 110 118 97 108 105 100";  // {"msg":"invalid
  EXPECT_THAT(lines[0], HasSubstr("EROR " + bytes));
  EXPECT_EQ(lines[1], "DEBG curl " + waf_.url() +
                          "?ip=1.2.3.4&user=ops%20team&token=***: '{\"msg\":\"invalid token\"}'.");
}

TEST_F(MarkTrueTest, NotJson) {
  // An undecodable body gives three lines: the decoding error, the body as a byte list, then the
  // debug line.
  waf_.set_mode(StandInWaf::Mode::kNotJson);
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kFailed);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("EROR json: "));
  EXPECT_EQ(lines[1], "EROR [110 111 116 32 106 115 111 110]");
  EXPECT_EQ(lines[2], "DEBG curl " + LoggedURL("1.2.3.4") + ": 'not json'.");
}

TEST_F(MarkTrueTest, NonTextMemberIsADecodingErrorButOkStillCounts) {
  // The extra numeric member is logged as a decoding error without a byte list, yet the "ok"
  // message still counts as a release.
  waf_.set_mode(StandInWaf::Mode::kOkWithNumber);
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kOk);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "EROR json: cannot decode number of member \"n\" into a text");
  EXPECT_EQ(lines[1], "DEBG curl " + LoggedURL("1.2.3.4") + ": '{\"msg\":\"ok\",\"n\":1}'.");
}

// A number no double holds makes the whole reply undecodable: an error
// like any other, never an exception out of the request.
TEST_F(MarkTrueTest, HugeNumberIsADecodingError) {
  waf_.set_mode(StandInWaf::Mode::kOkWithHugeNumber);
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kFailed);
  // The WAF did release the address, but the client reports kFailed because it cannot decode the
  // reply.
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
  // The outcome is not checked; only the masking in all three lines is.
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
  // With the WAF stopped the request fails before any reply, so there is a single error line and
  // no debug line.
  waf_.Stop();
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kFailed);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("EROR Get \"" + LoggedURL("1.2.3.4") + "\": "));
}

// ---- redirects ------------------------------------------------------------

// Serves /hop/N: N > 0 redirects to /hop/N-1 on the same peer, /hop/0 to
// `last` + the query it was given. Redirect targets that the test names
// whole are given as "/to?<url>".
std::optional<std::string> Hop(const ScriptedPeer* self, const std::string& last,
                               const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const size_t mark = target.find('?');
  const std::string query = mark == std::string::npos ? "" : target.substr(mark);
  if (path.rfind("/hop/", 0) != 0) return ScriptedPeer::HttpReply(404, "", "");
  // Skips the five characters of "/hop/".
  int n = std::stoi(path.substr(5));
  std::string next = n > 0 ? "http://" + self->address() + "/hop/" + std::to_string(n - 1) + query
                           : last + query;
  return ScriptedPeer::HttpReply(302, "Location: " + next + "\r\n", "");
}

struct RedirectCase {
  std::string name;
  // hops 2 gives /hop/2, /hop/1, /hop/0 and then the last target: three redirects in all.
  int hops;                  // redirects before the last one
  std::string last_host;     // the host of the last target: "" for the WAF's own
  bool other_scheme = false; // the last target says https
  ReleaseOutcome want;
};

TEST_F(MarkTrueTest, RedirectsStayOnTheWafsSchemeAndHostAndAreFew) {
  // Three redirects pass and four fail; a redirect to another host, another host name or another
  // scheme fails at once.
  for (const RedirectCase& c : std::vector<RedirectCase>{
           {"three redirects", 2, "", false, ReleaseOutcome::kOk},
           {"four redirects", 3, "", false, ReleaseOutcome::kFailed},
           {"another host", 0, "127.0.0.2", false, ReleaseOutcome::kFailed},
           {"same address, other name", 0, "localhost", false, ReleaseOutcome::kFailed},
           {"another scheme", 0, "", true, ReleaseOutcome::kFailed},
       }) {
    SCOPED_TRACE(c.name);
    // A second WAF on another loopback address; it must receive no call, whichever case runs.
    StandInWaf elsewhere(kUser, kToken, "127.0.0.2");
    // waf_ is shared by every case in the loop, so its record of calls is cleared first.
    waf_.Clear();
    std::string last = waf_.url();
    if (!c.last_host.empty()) {
      last = "http://" + c.last_host + ":" +
             std::to_string(c.last_host == "localhost" ? waf_.port() : elsewhere.port()) +
             "/api/unredirect_ip";
    }
    // Swaps the "http" prefix for "https" and keeps the rest of the URL.
    if (c.other_scheme) last = "https" + last.substr(4);
    std::unique_ptr<ScriptedPeer> peer;
    // peer is declared first so that the handler can capture it by reference and read its address
    // while a request is served.
    peer = std::make_unique<ScriptedPeer>(ScriptedPeer::Http(
        [&peer, last](const std::string& target) { return Hop(peer.get(), last, target); }));
    waf_options_.api =
        "http://" + peer->address() + "/hop/" + std::to_string(c.hops);

    EXPECT_EQ(MarkTrue("5.6.7.8"), c.want);
    auto lines = Lines();
    EXPECT_THAT(elsewhere.calls(), IsEmpty());  // the token never left the WAF's host
    if (c.want == ReleaseOutcome::kOk) {
      EXPECT_THAT(waf_.released(), ElementsAre("5.6.7.8"));
      ASSERT_EQ(lines.size(), 1u);
      // The debug line names the URL first called, /hop/2, not the last target.
      EXPECT_THAT(lines[0], HasSubstr("DEBG curl http://" + peer->address() + "/hop/2?"));
    } else {
      EXPECT_THAT(waf_.calls(), IsEmpty());
      ASSERT_EQ(lines.size(), 1u);
      // The error names /hop/0, the URL whose redirect was refused: the start for zero hops, and
      // the third redirect's target for three.
      EXPECT_THAT(lines[0], HasSubstr("EROR Get \"http://" + peer->address() + "/hop/0?"));
      EXPECT_THAT(lines[0], HasSubstr(c.hops == 3 ? "Maximum (3) redirects followed" : "refused"));
    }
  }
}

// ---- peers that do not play along ----------------------------------------

TEST_F(MarkTrueTest, HungWafTimesOutAndFails) {
  // The handler never replies, so the request can only end by the deadline.
  ScriptedPeer hung([](const std::string&) { return std::nullopt; });
  waf_options_.api = "http://" + hung.address() + "/api/unredirect_ip";
  waf_options_.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kTimeout);
  // One connection only: a timeout is not retried.
  EXPECT_EQ(hung.connections(), 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("EROR Get \"http://" + hung.address() +
                                  "/api/unredirect_ip?ip=1.2.3.4&user=ops%20team&token=***\": "));
  // Matches the timeout text whether "timed" is capitalised or not.
  EXPECT_THAT(lines[0], HasSubstr("imed out"));
}

// The deadline covers the whole call: a WAF that redirects slowly, hop after
// hop, cannot stretch it.
TEST_F(MarkTrueTest, DeadlineCoversEveryRedirect) {
  std::unique_ptr<ScriptedPeer> peer;
  // /hop/0 redirects to itself after 150 ms, so the chain would never end by itself.
  peer = std::make_unique<ScriptedPeer>(ScriptedPeer::Http([&peer](const std::string& target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Hop(peer.get(), "http://" + peer->address() + "/hop/0", target);
  }));
  waf_options_.api = "http://" + peer->address() + "/hop/0";
  waf_options_.timeout = std::chrono::milliseconds(400);
  EXPECT_EQ(MarkTrue("1.2.3.4"), ReleaseOutcome::kTimeout);
  // 150 ms per request against a 400 ms deadline allows at most three requests, since three take
  // 450 ms.
  EXPECT_LE(peer->connections(), 3);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("EROR Get \"http://" + peer->address() + "/hop/0?")));
}

TEST_F(MarkTrueTest, ReplyBodyIsReadUpTo64KiB) {
  const std::string ok = "{\"msg\":\"ok\",\"pad\":\"";
  struct Case {
    size_t body_size;
    bool announce_length;  // a Content-Length header; else the body runs to the close
    ReleaseOutcome want;
  };
  for (const Case& c : {Case{kMaxWafReplyBytes, true, ReleaseOutcome::kOk},
                        Case{kMaxWafReplyBytes + 1, true, ReleaseOutcome::kFailed},
                        Case{kMaxWafReplyBytes + 1, false, ReleaseOutcome::kFailed},
                        Case{8 * kMaxWafReplyBytes, false, ReleaseOutcome::kFailed}}) {
    SCOPED_TRACE(c.body_size);
    // The closing quote and brace add 2 bytes, so the body is exactly body_size long:
    // kMaxWafReplyBytes is accepted and one byte more fails.
    const std::string body = ok + std::string(c.body_size - ok.size() - 2, 'x') + "\"}";
    const std::string reply =
        c.announce_length ? ScriptedPeer::HttpReply(200, "", body)
                          : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    ScriptedPeer peer(ScriptedPeer::Http([&reply](const std::string&) { return reply; }));
    waf_options_.api = "http://" + peer.address() + "/api/unredirect_ip";
    EXPECT_EQ(MarkTrue("1.2.3.4"), c.want);
    auto lines = Lines();
    if (c.want == ReleaseOutcome::kOk) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("DEBG curl "));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The error text names a limit of 65536 bytes.
      EXPECT_THAT(lines[0], HasSubstr("reply larger than 65536 bytes"));
    }
  }
}

}  // namespace
}  // namespace glyphgate::server
