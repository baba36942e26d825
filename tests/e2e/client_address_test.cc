// The visitor's address through the real binary: a trusted proxy's
// X-Real-IP must be one header holding one address, or the visitor routes
// answer 400; the address the WAF releases is always in one canonical form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

enum Instance {
  kTrusting = 0,   // trusted_proxies 127.0.0.1
  kUntrusted = 1,  // trusted_proxies leaves out 127.0.0.1
  kMapped = 2,     // listens on ::ffff:127.0.0.1: IPv4 peers come IPv4-mapped
};

const int kMappedPort = FreePort();

class ClientAddressTest : public E2eSuite<ClientAddressTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    o.conf = {{"redirect_sleep", "0"},
              {"log_level", "debug"},
              {"limit_issue_per_minute", "0"},
              {"limit_wrong_per_window", "0"},
              // One address is released many times over: no growing work.
              {"limit_pow_step_bits", "0"}};
    o.instances = {{{"trusted_proxies", "127.0.0.1"}},
                   {{"trusted_proxies", "10.0.0.0/8"}},
                   {{"trusted_proxies", "10.0.0.0/8"},
                    {"listen", "[::ffff:127.0.0.1]:" + std::to_string(kMappedPort)}}};
    return o;
  }

 protected:
  static http::Headers RealIp(const std::vector<std::string>& values) {
    http::Headers h;
    for (const std::string& v : values) h.emplace("X-Real-IP", v);
    return h;
  }
  // A captcha issued without X-Real-IP and its stored answer.
  static std::pair<std::string, std::string> Issue(int instance) {
    ClientResult created = stack().Client(instance).Get("/create");
    EXPECT_TRUE(created && created->status == 200);
    if (!created) return {};
    return {created->body, redis().Cli({"GET", created->body})};
  }
  static ClientResult PostAnswer(int instance, const std::string& hash, const std::string& answer,
                                 const http::Headers& headers) {
    http::Headers h = headers;
    h.emplace("Content-Type", "application/x-www-form-urlencoded");
    const std::string form =
        "hash=" + hash + "&value=" + answer + "&from=" + base::EncodeBase64Url("/done");
    return stack().Client(instance).Send("POST", "/check", h, form);
  }
};

struct RealIpCase {
  std::vector<std::string> values;  // one X-Real-IP header each
  std::string released;             // "" for a 400
};

TEST_F(ClientAddressTest, TrustedProxyHeaderIsOneAddressOrBadRequest) {
  const RealIpCase cases[] = {
      {{"203.0.113.9", "203.0.113.9"}, ""},
      {{"198.51.100.1", "203.0.113.9"}, ""},
      {{"203.0.113.9, 198.51.100.1"}, ""},
      {{"203.0.113.9:5000"}, ""},
      {{"[2001:db8::9]:5000"}, ""},
      {{"unknown"}, ""},
      {{"fe80::1%eth0"}, ""},
      {{"2001:db8:1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa:bbbb:cccc"}, ""},
      {{"::ffff:203.0.113.60"}, "203.0.113.60"},
      {{"2001:0db8:0:0:0:0:0:1"}, "2001:db8::1"},
      {{"[2001:DB8::7]"}, "2001:db8::7"},
      {{"203.0.113.9"}, "203.0.113.9"},
      // Missing or empty: the connection's address.
      {{""}, "127.0.0.1"},
      {{}, "127.0.0.1"},
  };
  for (const RealIpCase& c : cases) {
    const std::string what = c.values.empty() ? "no header" : c.values[0] + " (" +
                                                                  std::to_string(c.values.size()) +
                                                                  " headers)";
    waf().Clear();
    const size_t log_size = stack().Log(kTrusting).size();
    auto [hash, answer] = Issue(kTrusting);
    ClientResult r = PostAnswer(kTrusting, hash, answer, RealIp(c.values));
    ASSERT_TRUE(r.has_value()) << what;
    if (c.released.empty()) {
      EXPECT_EQ(r->status, 400) << what;
      EXPECT_EQ(r->body, "bad X-Real-IP") << what;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_THAT(waf().released(), IsEmpty()) << what;
      // Refused before the answer was looked at: the captcha is not spent.
      EXPECT_EQ(redis().Cli({"GET", hash}), answer) << what;
      // The same refusal on the routes that issue captchas.
      for (const char* path : {"/create", "/index"}) {
        ClientResult issued = stack().Client(kTrusting).Get(path, RealIp(c.values));
        ASSERT_TRUE(issued.has_value());
        EXPECT_EQ(issued->status, 400) << path << " " << what;
        EXPECT_EQ(issued->body, "bad X-Real-IP") << path << " " << what;
      }
    } else {
      EXPECT_EQ(r->status, 302) << what;
      EXPECT_EQ(r->get_header_value("Location"), "/done") << what;
      EXPECT_THAT(waf().released(), ElementsAre(c.released)) << what;
      const std::string line = "remote_ip: " + c.released + ".";
      EXPECT_TRUE(Eventually([&] {
        return stack().Log(kTrusting).find(line, log_size) != std::string::npos;
      })) << what;
    }
  }
}

// From a peer that is not trusted the header is not read, so nothing in it
// can refuse the request either.
TEST_F(ClientAddressTest, UntrustedPeerHeaderIgnored) {
  waf().Clear();
  auto [hash, answer] = Issue(kUntrusted);
  ClientResult r = PostAnswer(kUntrusted, hash, answer, RealIp({"203.0.113.9", "junk"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_THAT(waf().released(), ElementsAre("127.0.0.1"));
}

// A peer the server sees IPv4-mapped is released as plain IPv4, without
// brackets, as the limits count it.
TEST_F(ClientAddressTest, MappedPeerReleasedAsIPv4) {
  waf().Clear();
  ASSERT_EQ(stack().port(kMapped), kMappedPort);
  auto [hash, answer] = Issue(kMapped);
  ClientResult r = PostAnswer(kMapped, hash, answer, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_THAT(waf().released(), ElementsAreArray({"127.0.0.1"}));
}

}  // namespace
}  // namespace glyphgate::testing
