/*
 * Tests the trusted-proxy list and the choice of a request's client address. ProxyList::Parse
 * reads comma-separated addresses and CIDR blocks, and Contains tests a peer against them. An
 * IPv4-mapped IPv6 peer matches IPv4 entries, and a zone suffix on an IPv6 peer is dropped.
 * GetRemoteIP uses X-Real-IP only when the connecting peer is in the list, otherwise it returns
 * the peer itself, normalized.
 */
#include "server/client_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/log_capture.h"

namespace glyphgate::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using glyphgate::testing::CaptureLog;

// ---- trusted proxies --------------------------------------------------------

struct ProxyCase {
  // The comma-separated text given to ProxyList::Parse.
  std::string list;
  // The peer address passed to Contains.
  std::string addr;
  // Whether that peer should count as trusted.
  bool trusted;
};

class ProxyListTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyListTest, Contains) {
  const ProxyCase& c = GetParam();
  auto parsed = ProxyList::Parse(c.list);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_EQ(parsed->Contains(c.addr), c.trusted) << c.list << " ∋ " << c.addr;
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
  // Refused entries: a prefix wider than the family, an empty, negative, zero-padded or
  // trailing-character prefix, too few or too many dotted parts, brackets, two slashes, and a zone
  // suffix.
  for (std::string bad : {"localhost", "127.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "1.2.3", "1.2.3.4.5", "[::1]", "10.0.0.0/8/8",
                          "fe80::1%eth0", "::ffff:1.2.3.4/129", "10.0.0.0/0008"}) {
    // The bad entry sits between two good ones to show that one bad entry fails the whole list.
    auto r = ProxyList::Parse("127.0.0.1, " + bad + ", ::1");
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), HasSubstr("trusted_proxies"));
    // The message must quote the offending entry exactly.
    EXPECT_THAT(r.status().message(), HasSubstr("\"" + bad + "\"")) << r.status().message();
  }
}

// ---- GetRemoteIP ------------------------------------------------------------

TEST(GetRemoteIPTest, HonoursXRealIPOnlyFromTrustedPeers) {
  // The captured log must still be empty at the end, so none of these lookups may log.
  auto log = CaptureLog();
  const ProxyList trusted = ProxyList::Parse("127.0.0.0/8,::1").value();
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
           {"::1", 5000, "", "", "::1"},
           {"::ffff:127.0.0.2", 1, "X-Real-IP", "203.0.113.9", "203.0.113.9"},
           {"198.51.100.4", 5000, "X-Real-IP", "203.0.113.9", "198.51.100.4"},
           {"2001:db8::4", 5000, "X-Real-IP", "203.0.113.9", "2001:db8::4"},
           {"fe80::1%eth0", 5000, "", "", "fe80::1"},
           {"::ffff:198.51.100.4", 5000, "", "", "198.51.100.4"},
       }) {
    http::Request req;
    req.remote_addr = c.peer;
    req.remote_port = c.port;
    if (!c.header.empty()) req.headers.emplace(c.header, c.value);
    EXPECT_EQ(GetRemoteIP(req, trusted, log->logger).value(), c.want) << c.peer << " " << c.header << ": " << c.value;
  }
  // Trusting nobody.
  http::Request req;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("X-Real-IP", "203.0.113.9");
  // A default-constructed ProxyList trusts nobody, so even a loopback peer's header is ignored.
  EXPECT_EQ(GetRemoteIP(req, ProxyList(), log->logger).value(), "127.0.0.1");
  EXPECT_THAT(log->Take(), IsEmpty());
}

}  // namespace
}  // namespace glyphgate::server
