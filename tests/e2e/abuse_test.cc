// Limits per client, hash shape, escaped client text and return_hosts
// through the real binary: two instances sharing one redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/percent.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The content type `Check` uses for `/check` form bodies.
constexpr char kForm[] = "application/x-www-form-urlencoded";

// `from` values are sent as URL-safe base64, so test addresses go through this before they are
// sent.
std::string Base64URL(const std::string& in) { return base::EncodeBase64Url(in); }

// Everything outside `kUrlUnreserved` is percent-encoded, so hashes, answers and text with control
// characters each reach the service as one form value.
std::string UrlEncode(const std::string& s) { return base::PercentEncode(s, base::kUrlUnreserved); }

// Waits until `text()` holds `want` (the log is written by a worker).
template <class F>
bool EventuallyHas(F text, const std::string& want) {
  // `Eventually` retries the predicate. `text` is called afresh on each try, so every try rereads
  // the log.
  return Eventually([&] { return text().find(want) != std::string::npos; });
}

// Both instances use one Redis server, so limit counters kept there apply across instances.
class AbuseTest : public E2eSuite<AbuseTest> {
 public:
  // The configuration sets three issues per minute, two wrong answers per 600-second window and
  // two image draws per captcha. With zero extra work bits, reaching a limit refuses the request
  // outright. `return_hosts` holds one exact host and one wildcard for subdomains. The two empty
  // instance entries start two instances with the same configuration.
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    o.waf_user = "u";
    o.waf_token = "t";
    o.conf = {{"log_level", "debug"},
              {"redirect_sleep", "0"},
              {"limit_issue_per_minute", "3"},
              {"limit_wrong_per_window", "2"},
              // No growing work: reaching the limit refuses.
              {"limit_pow_step_bits", "0"},
              {"limit_window_second", "600"},
              {"limit_draws_per_captcha", "2"},
              {"return_hosts", "shop.example, *.example.org"}};
    o.instances = {{}, {}};
    return o;
  }

 protected:
  // Empties the WAF's list of released addresses, so `released()` shows only what the current test
  // did.
  void SetUp() override { waf().Clear(); }

  // One request from visitor `ip` (X-Real-IP from a trusted proxy).
  static ClientReply Get(int instance, const std::string& target, const std::string& ip) {
    // The service takes the visitor's address from `X-Real-IP`, so one client can pose as many
    // visitors.
    auto res = stack().Client(instance).Get(target, {{"X-Real-IP", ip}});
    EXPECT_TRUE(res) << target;
    return res.value_or(ClientReply{});
  }
  static ClientReply Check(int instance, const std::string& hash, const std::string& value,
                           const std::string& from, const std::string& ip) {
    auto res = stack().Client(instance).Send(
        "POST", "/check", {{"X-Real-IP", ip}, {"Content-Type", kForm}},
        "hash=" + UrlEncode(hash) + "&value=" + UrlEncode(value) + "&from=" + UrlEncode(from));
    EXPECT_TRUE(res) << hash;
    return res.value_or(ClientReply{});
  }
  static std::string Create(int instance, const std::string& ip) {
    ClientReply r = Get(instance, "/create", ip);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  static std::string Log(int instance) { return stack().Log(instance); }

  // `Retry-After` must be a whole number of seconds from 1 to `max_retry_after`. `atoi` gives 0
  // for a missing or non-numeric header, which fails the lower bound. The body must be short but
  // not empty.
  static void ExpectRefused(const ClientReply& r, int max_retry_after) {
    EXPECT_EQ(r.status, 429);
    const int retry = std::atoi(r.get_header_value("Retry-After").c_str());
    EXPECT_GE(retry, 1) << r.get_header_value("Retry-After");
    EXPECT_LE(retry, max_retry_after);
    EXPECT_FALSE(r.body.empty());
    EXPECT_LT(r.body.size(), 100u);
  }
};

// Two creates and one `/index` use up the three issues allowed per minute, counted across both
// instances. A fourth issue is refused on either instance, so `/index` counts as issuing. A
// different address is unaffected.
TEST_F(AbuseTest, IssueLimitIsSharedByBothInstances) {
  const std::string ip = "203.0.113.1";
  Create(0, ip);
  Create(1, ip);
  EXPECT_EQ(Get(0, "/index?from=" + Base64URL("https://shop.example/"), ip).status, 200);
  ExpectRefused(Get(1, "/create", ip), 60);
  ExpectRefused(Get(0, "/index", ip), 60);
  EXPECT_EQ(Get(1, "/create", "203.0.113.99").status, 200);  // another visitor
}

// One draw on each instance uses up `limit_draws_per_captcha` = 2. The third draw is refused even
// for a different address, because the count is kept per captcha.
TEST_F(AbuseTest, DrawsPerCaptchaAreSharedByBothInstances) {
  const std::string hash = Create(0, "203.0.113.2");
  for (int instance : {0, 1}) {
    ClientReply r = Get(instance, "/get?hash=" + hash, "203.0.113.2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get_header_value("Content-Type"), "image/jpeg");
  }
  ExpectRefused(Get(0, "/get?hash=" + hash, "203.0.113.2"), 60);
  ExpectRefused(Get(1, "/get?hash=" + hash, "198.51.100.1"), 60);  // per captcha, not per client
}

// The two wrong answers reach `limit_wrong_per_window`; the malformed hash in between is not
// counted. After that the right answer, read straight from Redis under the hash key, is refused
// with a `Retry-After` of up to the 600-second window.
TEST_F(AbuseTest, OverTheWrongLimitARightAnswerIsRefusedAndNothingReleased) {
  const std::string ip = "203.0.113.3";
  const std::string from = Base64URL("https://shop.example/cart");
  EXPECT_EQ(Check(0, Create(0, ip), "zzzz", from, ip).status, 302);
  // A malformed hash names no captcha: it costs nothing.
  ClientReply r = Check(1, "session:12345678", "x", from, ip);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + from);
  EXPECT_EQ(Check(1, Create(1, ip), "zzzz", from, ip).status, 302);

  const std::string hash = Create(1, ip);
  const std::string answer = redis().Cli({"GET", hash});
  ASSERT_EQ(answer.size(), 4u);
  // The refusal happens before any comparison, so the stored answer stays in Redis and nothing is
  // released.
  for (int instance : {1, 0}) ExpectRefused(Check(instance, hash, answer, from, ip), 600);
  EXPECT_THAT(waf().released(), IsEmpty());
  EXPECT_EQ(redis().Cli({"GET", hash}), answer);  // not compared, not taken

  // Another visitor passes with the same captcha.
  r = Check(0, hash, answer, from, "203.0.113.33");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), "https://shop.example/cart");
  EXPECT_THAT(waf().released(), ::testing::ElementsAre("203.0.113.33"));
}

// Both keys exist in Redis but do not have the shape of an issued hash. `/get` answers 404,
// `/check` only redirects, and both stored values are unchanged afterwards, so neither key was
// read through or deleted.
TEST_F(AbuseTest, OnlyShapedHashesReachRedis) {
  redis().Cli({"SET", "session:12345678", "secret"});
  redis().Cli({"SET", "gg:lim:wrong:1.2.3.4", "0"});
  for (const std::string key : {"session:12345678", "gg:lim:wrong:1.2.3.4"}) {
    EXPECT_EQ(Get(0, "/get?hash=" + UrlEncode(key), "203.0.113.4").status, 404);
    EXPECT_EQ(Check(1, key, "secret", "", "203.0.113.4").status, 302);
  }
  EXPECT_EQ(redis().Cli({"GET", "session:12345678"}), "secret");
  EXPECT_EQ(redis().Cli({"GET", "gg:lim:wrong:1.2.3.4"}), "0");
}

// Only addresses whose host matches `return_hosts` come back unchanged in `Location`. A backslash
// path, a user-info host, a foreign host and a non-http scheme all become "/".
TEST_F(AbuseTest, ReturnAddressOutsideReturnHostsBecomesSlash) {
  struct Case {
    std::string address;
    std::string location;
  };
  const Case cases[] = {
      {"https://a.example.org/x?y=1", "https://a.example.org/x?y=1"},
      {"https://evil.com/", "/"},
      {"/\\evil.com", "/"},
      {"https://shop.example@evil.com/", "/"},
      {"javascript:alert(1)", "/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A distinct address for each case keeps the per-visitor issue limit of three from
    // interfering. `n` is incremented before `n % 2` is used, so the first case runs on instance 1
    // and the cases alternate after that.
    const std::string ip = "203.0.113.5" + std::to_string(n++);
    const std::string hash = Create(n % 2, ip);
    ClientReply r = Check(n % 2, hash, redis().Cli({"GET", hash}), Base64URL(c.address), ip);
    EXPECT_EQ(r.status, 302) << c.address;
    EXPECT_EQ(r.get_header_value("Location"), c.location) << c.address;
  }
  // Whichever instance handled the refused address writes the warning, so the two logs are
  // searched together.
  EXPECT_TRUE(EventuallyHas([] { return Log(0) + Log(1); },
                            "[WARN] (glyphgate::server::ReturnAddressFor:"));
  EXPECT_THAT(Log(0) + Log(1), HasSubstr("return address 'https://evil.com/' refused"));
}

// The forged text holds a newline, a carriage return and an escape sequence. The log must show
// them escaped (`\n`, `\r`, `\x1b`), so no new line can be started and no raw escape byte appears.
TEST_F(AbuseTest, ClientTextCannotForgeLogLines) {
  const std::string ip = "203.0.113.6";
  const std::string forged = "x\n[2026/12/17 14:07:09 UTC] [INFO] (main:1) FORGED\r\x1b[2K";
  EXPECT_EQ(Get(0, "/index?from=" + UrlEncode(forged), ip).status, 200);
  EXPECT_EQ(Get(0, "/get?hash=" + UrlEncode(forged), ip).status, 404);
  const std::string hash = Create(0, ip);
  // The forged text is not valid base64, so `/check` answers 200 instead of redirecting, and the
  // decode failure is logged with the escaped text.
  EXPECT_EQ(Check(0, hash, redis().Cli({"GET", hash}), forged, ip).status, 200);  // undecodable

  const std::string escaped = "x\\n[2026/12/17 14:07:09 UTC] [INFO] (main:1) FORGED\\r\\x1b[2K";
  ASSERT_TRUE(EventuallyHas([] { return Log(0); }, "base64 " + escaped + " failed"));
  const std::string log = Log(0);
  EXPECT_THAT(log, HasSubstr("hash_key: '" + escaped + "'"));
  EXPECT_THAT(log, HasSubstr(escaped + " }'"));  // the issued captcha's record
  EXPECT_THAT(log, Not(HasSubstr("\nFORGED")));
  EXPECT_THAT(log, Not(HasSubstr("\n[2026/12/17 14:07:09 UTC] [INFO] (main:1)")));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
}

// With no configuration, the empty `return_hosts` warning must appear, showing how to set the key.
// `find` equal to `rfind` means it appears exactly once. Each bad value (a port in a host, a bare
// "*", a negative limit, a non-number) must make startup fail with exit code 1 and name its key on
// stderr.
TEST(AbuseStartTest, ReturnHostsAndLimitSettings) {
  {
    // Empty return_hosts: one warning that says how to set it.
    Service s;
    ASSERT_TRUE(s.Start()) << s.Stderr();
    ASSERT_TRUE(EventuallyHas([&s] { return s.dir().Read("glyphgate.log"); },
                              "return_hosts = example.com,*.example.com"));
    s.Stop();
    const std::string log = s.dir().Read("glyphgate.log");
    EXPECT_THAT(log, HasSubstr("[WARN]"));
    EXPECT_EQ(log.find("return_hosts is empty"), log.rfind("return_hosts is empty"));
  }
  const std::pair<std::string, std::string> bad[] = {
      {"return_hosts", "shop.example:443"},
      {"return_hosts", "*"},
      {"limit_wrong_per_window", "-1"},
      {"limit_draws_per_captcha", "three"},
  };
  for (const auto& [key, value] : bad) {
    ServiceOptions o;
    o.conf[key] = value;
    Service s(o);
    EXPECT_FALSE(s.Start()) << key;
    EXPECT_EQ(s.Wait(), 1) << key;
    EXPECT_THAT(s.Stderr(), HasSubstr(key));
  }
}

// With default settings, three draws per captcha pass and the fourth gets 429. Once Redis stops,
// the limits let requests through, but the create still fails with 503 because the answer cannot
// be stored. Four failures in a row must log the store-failure line only once.
TEST(AbuseStartTest, DefaultsLimitDrawsAndStoreFailureIsLoggedOncePerMinute) {
  E2eStack stack({.waf = false});
  ASSERT_TRUE(stack.started());
  RedisServer& redis = stack.redis();
  Service& s = stack.service();
  HttpClient client = stack.Client();
  auto hash = client.Get("/create");
  ASSERT_TRUE(hash && hash->status == 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/get?hash=" + hash->body)->status, 200);
  EXPECT_EQ(client.Get("/get?hash=" + hash->body)->status, 429);

  redis.Stop();
  for (int i = 0; i < 4; ++i) {
    auto r = client.Get("/create");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);  // the answer cannot be stored; the limit let it through
  }
  const std::string line = "limits: the store failed, requests pass without limits";
  ASSERT_TRUE(EventuallyHas([&s] { return s.dir().Read("glyphgate.log"); }, line));
  s.Stop();
  const std::string log = s.dir().Read("glyphgate.log");
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

}  // namespace
}  // namespace glyphgate::testing
