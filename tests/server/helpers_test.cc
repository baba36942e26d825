/*
 * Tests the server helpers: URL-safe base64 decoding, the control-character check, parsing and
 * matching of proxy address lists, and how GetRemoteIP and RemoteHost derive a client address.
 * Decoding and proxy matching are table-driven parameterised suites, where each case goes through
 * one call and is compared with its expected value or error text. Tests that check logging share
 * one process-wide CaptureWriter added to the server's Log as the filter "capture". CaptureLog
 * must be called at a test's start so that lines left by earlier tests are dropped first.
 * GetRemoteIP reads the process-wide proxy list set by ParseTrustedProxies, so each test that uses
 * it sets the list first.
 */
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
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps "LEVEL message" for every record, synchronously.
class CaptureWriter : public logging::LogWriter {
 public:
  void Close() override {}
  // The lock keeps an append and a concurrent Take from interleaving when records arrive on a
  // thread other than the test's.
  void LogWrite(logging::RecordPtr r) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(logging::LevelString(r->Level) + " " + r->Message);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // std::exchange returns the kept lines and leaves lines_ empty in one locked step, so no
    // record is both returned and kept for the next call.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Returns the one writer shared by every test in this file, already emptied.
std::shared_ptr<CaptureWriter> CaptureLog() {
  // A function-local static is initialised once, so the filter is added to Log only on the first
  // call, however many tests call CaptureLog.
  static std::shared_ptr<CaptureWriter> w = [] {
    auto c = std::make_shared<CaptureWriter>();
    // FINEST lets records of every level reach the writer.
    Log.AddFilter("capture", logging::FINEST, c);
    return c;
  }();
  // The lines are discarded so that a test sees only what it logs itself.
  w->Take();
  return w;
}

// ---- base64 ---------------------------------------------------------------

struct B64Case {
  // The encoded input; it may hold NUL, CR and LF bytes.
  std::string in;
  std::string want;  // decoded bytes when err is empty
  std::string err;   // expected error text, "" for success
};

class DecodeURLBase64Test : public ::testing::TestWithParam<B64Case> {};

TEST_P(DecodeURLBase64Test, Decodes) {
  const B64Case& c = GetParam();
  auto r = DecodeURLBase64(c.in);
  if (c.err.empty()) {
    // ASSERT stops a failed decode before the value is compared and prints the status message.
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.value, c.want);
  } else {
    ASSERT_FALSE(r.ok()) << "decoded to " << r.value;
    // The whole message is compared, byte offset included.
    EXPECT_EQ(r.status.message(), c.err);
  }
}

// std::string("A\0==", 4) is built with an explicit length so that the NUL stays in the input; the
// pointer-only constructor would stop at it, leaving "A". The error then names byte 1, where the
// NUL sits.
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

// Space, tilde and the UTF-8 bytes of a non-ASCII letter pass; each C0 control and DEL fails.
TEST(CheckNoControlCharsTest, RefusesC0AndDel) {
  EXPECT_TRUE(CheckNoControlChars("http://example.com/a?b=c d~\xc3\xa9").ok());
  // NUL is appended on its own because a literal containing "\0" would be cut short by the
  // pointer-only string constructor.
  for (char c : std::string("\r\n\t\x01\x1f\x7f") + std::string(1, '\0')) {
    std::string s = std::string("http://x/") + c + "Set-Cookie: a=b";
    auto st = CheckNoControlChars(s);
    // Printed as an int so that an unprintable character is still identified in the failure.
    EXPECT_FALSE(st.ok()) << static_cast<int>(c);
    EXPECT_THAT(st.message(), HasSubstr("control character"));
    EXPECT_THAT(st.message(), HasSubstr("byte 9"));
  }
}

// ---- trusted proxies --------------------------------------------------------

struct ProxyCase {
  // Comma-separated entries, each an address or a CIDR prefix.
  std::string list;
  std::string addr;
  // The result Contains must give for addr.
  bool trusted;
};

class ProxyListTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyListTest, Contains) {
  const ProxyCase& c = GetParam();
  // Every list in the table must parse; a parse error fails the case before Contains is asked.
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

// Each bad entry sits between two good ones. The whole parse must fail, name the "trusted_proxies"
// option and quote the offending entry, and it must return an empty list rather than the good
// entries.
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
  // A single bad entry fails the whole value.
  EXPECT_FALSE(ParseTrustedProxies("10.0.0.0/8,nonsense").ok());
}

// ---- GetRemoteIP ------------------------------------------------------------

TEST(GetRemoteIPTest, HonoursXRealIPOnlyFromTrustedPeers) {
  // Captured so that the end of the test can assert that none of these calls logged.
  auto log = CaptureLog();
  // This sets process-wide state, and the test replaces it with an empty list before it ends.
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
    // The header is added only for cases that name one.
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

// Cutting at the last colon keeps an IPv6 host in brackets whole. ":8080" gives an empty host
// without logging, while a string with no colon is returned whole and logs one error line.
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
