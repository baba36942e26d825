// The X-Real-IP value a trusted proxy sends: one address, in one text form,
// or the request is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/client_address.h"
#include "tests/server/log_capture.h"

namespace glyphgate::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using glyphgate::testing::CaptureLog;

struct RealIpCase {
  std::string value;
  std::string want;  // "" for an error
};

TEST(ReadRealIpTest, OneAddressInCanonicalForm) {
  const RealIpCase cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"  203.0.113.9\t", "203.0.113.9"},
      {"2001:db8::9", "2001:db8::9"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"[2001:db8::9]", "2001:db8::9"},
      {" [::1] ", "::1"},
      {"::ffff:203.0.113.60", "203.0.113.60"},
      {"::FFFF:cb00:713c", "203.0.113.60"},
      {"[::ffff:203.0.113.60]", "203.0.113.60"},
      // Not one address.
      {"", ""},
      {"203.0.113.9, 198.51.100.1", ""},
      {"203.0.113.9 198.51.100.1", ""},
      {"203.0.113.9:5000", ""},
      {"[2001:db8::9]:5000", ""},
      {"[203.0.113.9]", ""},
      {"[2001:db8::9", ""},
      {"2001:db8::9]", ""},
      {"fe80::1%eth0", ""},
      {"[fe80::1%25eth0]", ""},
      {"unknown", ""},
      {"localhost", ""},
      {"203.0.113.09", ""},
      {"203.0.113", ""},
      {"0x7f.0.0.1", ""},
      {"1.2.3.4\r\nX: y", ""},
      {std::string(60, ' ') + "1.2.3.4", ""},  // longer than kMaxRealIpBytes in all
      {"1:2:3:4:5:6:7:8:9", ""},
  };
  for (const RealIpCase& c : cases) {
    auto got = ReadRealIp(c.value);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << "'" << c.value << "' gave " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << "'" << c.value << "': " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

TEST(GetRemoteIPTest, TrustedProxyMustSendOneAddressOnce) {
  auto log = CaptureLog();
  const ProxyList trusted = ProxyList::Parse("127.0.0.1").value();
  struct Case {
    std::string peer;
    std::vector<std::string> values;  // one X-Real-IP header each
    std::string want;                 // "" for an error
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", {"203.0.113.9", "203.0.113.9"}, ""},
           {"127.0.0.1", {"198.51.100.1", "203.0.113.9"}, ""},
           {"127.0.0.1", {"", "203.0.113.9"}, ""},
           {"127.0.0.1", {"203.0.113.9, 198.51.100.1"}, ""},
           {"127.0.0.1", {"::ffff:203.0.113.60"}, "203.0.113.60"},
           {"127.0.0.1", {""}, "127.0.0.1"},
           {"127.0.0.1", {}, "127.0.0.1"},
           // From a peer that is not trusted nothing in the header counts.
           {"198.51.100.4", {"203.0.113.9", "x"}, "198.51.100.4"},
           {"::ffff:198.51.100.4", {"junk"}, "198.51.100.4"},
       }) {
    http::Request req;
    req.remote_addr = c.peer;
    for (const std::string& v : c.values) req.headers.emplace("X-Real-IP", v);
    auto got = GetRemoteIP(req, trusted, log->logger);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.values.size() << " headers, first " << c.values[0];
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  log->Take();

  // The refusal is logged with the client's text escaped, cut to the bound.
  http::Request req;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("X-Real-IP", "1.2.3.4\n[INFO] forged " + std::string(100, 'x'));
  EXPECT_FALSE(GetRemoteIP(req, trusted, log->logger).ok());
  const auto lines = log->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN X-Real-IP from proxy 127.0.0.1 refused (too long): "
                                  "'1.2.3.4\\n[INFO] forged xxx"));
  EXPECT_THAT(lines[0], Not(HasSubstr(std::string(100, 'x'))));
}

TEST(ReplyBadClientAddressTest, FixedPlainText) {
  http::Response res;
  res.set_header("Location", "/elsewhere");
  ReplyBadClientAddress(res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "bad X-Real-IP");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(res.has_header("Location"));
}

}  // namespace
}  // namespace glyphgate::server
