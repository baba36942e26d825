/*
 * Table tests for SplitHostPort, JoinHostPort and ParsePort. SplitHostPort only splits: it strips
 * the brackets of an IPv6 literal and leaves an empty port for ParsePort. ParsePort accepts only
 * plain decimal digits with a value from 0 to 65535. Every failure here is kInvalidArgument with a
 * fixed message.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in;
    std::string host, port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", ""},
      {"localhost:80", "localhost", "80", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},  // the port is checked by ParsePort
      {"[::1]:6379", "::1", "6379", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"[]:80", "", "80", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    // The join round trip holds for each good input except "[]:80". An empty host is joined
    // without brackets, so that case comes back as ":80".
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
      // Joining gives back what was split.
      EXPECT_EQ(JoinHostPort(got->host, got->port), c.in == "[]:80" ? ":80" : c.in);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.status().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.status().message(), c.error) << c.in;
    }
  }
}

TEST(ParsePort, Cases) {
  struct Case {
    std::string in;
    std::optional<int> want;
  };
  // Leading zeros are accepted ("00080" is 80), but a sign, blanks or any non-digit are refused.
  // 65536 is the first value out of range.
  const Case cases[] = {
      {"0", 0},         {"80", 80},         {"65535", 65535},   {"00080", 80},
      {"65536", {}},    {"99999", {}},      {"100000", {}},     {"", {}},
      {"-1", {}},       {"+80", {}},        {" 80", {}},        {"80 ", {}},
      {"8o", {}},       {"0x50", {}},
  };
  for (const Case& c : cases) {
    // A failure maps to std::nullopt, so one optional comparison checks both the parsed value and
    // the refusal.
    const StatusOr<int> port = ParsePort(c.in);
    EXPECT_EQ(port.ok() ? std::optional<int>(*port) : std::nullopt, c.want) << '"' << c.in << '"';
    if (!port.ok()) EXPECT_EQ(port.status().code(), Code::kInvalidArgument);
  }
}

}  // namespace
}  // namespace glyphgate::base
