// The growing proof of work, through the limits' scripts on a private
// redis-server: the bits a client's counts call for at issue and at check,
// the cap's refusal, stale and short proofs, and when a proof is verified.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "captcha/rand.h"
#include "server/limits.h"
#include "server/settings.h"
#include "tests/fixtures/redis_server.h"

namespace glyphgate::server {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using Verdict = CheckOutcome::Verdict;

std::shared_ptr<const RedisPool> PoolFor(const RedisServer& server) {
  RedisPoolOptions o;
  o.host = server.address();
  return std::make_shared<const RedisPool>(o);
}

LimitOptions Options(int64_t wrong_limit, int step) {
  LimitOptions o;
  o.issue_per_minute = 0;
  o.wrong_per_window = wrong_limit;
  o.wrong_window = 600s;
  o.pow_base_bits = 1;
  o.pow_step_bits = step;
  o.pow_max_bits = 9;
  return o;
}

struct Counts {
  const char* name;
  int64_t limit;  // limit_wrong_per_window
  int step;
  int wrong, releases;
  int bits;       // the work asked for, at issue and at check
  bool refused;   // the check
};

TEST(Escalation, WorkFollowsTheCountsUpToTheCap) {
  const Counts table[] = {
      {"nothing counted", 3, 2, 0, 0, 1, false},
      {"below the limit", 3, 2, 2, 0, 1, false},
      {"at the limit: one step", 3, 2, 3, 0, 3, false},
      {"wrong answers and releases add", 3, 2, 3, 2, 7, false},
      {"releases stop at the cap, never refuse", 3, 2, 0, 10, 9, false},
      {"wrong answers up to the cap", 3, 2, 6, 0, 9, false},
      {"one past the cap: refused", 3, 2, 7, 0, 9, true},
      {"step 0: below the limit", 3, 0, 2, 5, 1, false},
      {"step 0: the limit refuses", 3, 0, 3, 0, 1, true},
      {"limit 0: wrong answers do nothing", 0, 2, 100, 1, 3, false},
  };
  RedisServer server;
  for (const Counts& c : table) {
    SCOPED_TRACE(c.name);
    server.Cli({"FLUSHALL"});
    Limits limits(Options(c.limit, c.step), PoolFor(server));
    if (c.wrong > 0) server.Cli({"SET", "gg:lim:wrong:198.51.100.1", std::to_string(c.wrong), "EX", "600"});
    if (c.releases > 0) server.Cli({"SET", "gg:lim:rel:198.51.100.1", std::to_string(c.releases), "EX", "600"});
    const std::string hash = captcha::RandText(16);
    IssueOutcome issued = limits.Issue("198.51.100.1", hash, "ab3d", 40);
    ASSERT_TRUE(issued.store_error.ok()) << issued.store_error.message();
    EXPECT_FALSE(issued.refused);
    EXPECT_EQ(issued.pow_bits, c.bits);
    EXPECT_EQ(server.Cli({"GET", hash}), "ab3d");  // the answer's value as ever
    EXPECT_EQ(server.Cli({"GET", "gg:pow:" + hash}), std::to_string(c.bits));

    int asked = -1;
    CheckOutcome checked = limits.Check("198.51.100.1", hash, "ab3d", [&] {
      asked = 0;
      return c.bits;
    });
    EXPECT_EQ(checked.verdict, c.refused ? Verdict::kRefused : Verdict::kRight);
    EXPECT_EQ(asked, c.refused ? -1 : 0) << "the proof is verified only for a check that may pass";
    EXPECT_EQ(server.Cli({"EXISTS", hash}), c.refused ? "1" : "0");
    // Another client on the same server is not touched by these counts.
    EXPECT_EQ(limits.Issue("198.51.100.2", captcha::RandText(16), "ab3d", 40).pow_bits, 1);
  }
}

TEST(Escalation, StaleProofSpentUncountedShortProofCounted) {
  RedisServer server;
  Limits limits(Options(3, 2), PoolFor(server));
  const std::string client = "2001:db8:7::1";
  const std::string wrong = "gg:lim:wrong:2001:db8:7::/64";
  server.Cli({"SET", wrong, "3", "EX", "600"});
  const std::string hash = captcha::RandText(16);
  ASSERT_EQ(limits.Issue(client, hash, "ab3d", 40).pow_bits, 3);
  server.Cli({"INCR", wrong});  // another guess on the address meanwhile: 5 bits now
  EXPECT_EQ(limits.Check(client, hash, "ab3d", [] { return 4; }).verdict, Verdict::kStale);
  EXPECT_EQ(server.Cli({"GET", wrong}), "4");
  EXPECT_EQ(server.Cli({"EXISTS", hash}), "0");
  EXPECT_EQ(server.Cli({"EXISTS", "gg:pow:" + hash}), "0");

  for (int proven : {-1, 0, 4}) {  // missing, none, short of the captcha's own
    const std::string next = captcha::RandText(16);
    const std::string before = server.Cli({"GET", wrong});
    ASSERT_EQ(limits.Issue(client, next, "ab3d", 40).pow_bits, 1 + 2 * (std::stoi(before) - 2));
    EXPECT_EQ(limits.Check(client, next, "ab3d", [&] { return proven; }).verdict, Verdict::kUnproven)
        << proven;
    EXPECT_EQ(std::stoi(server.Cli({"GET", wrong})), std::stoi(before) + 1);
    EXPECT_EQ(server.Cli({"EXISTS", next}), "0");
  }
}

// A captcha stored without a work key (an instance of an older build, or
// issued while the script failed) asks for the base work.
TEST(Escalation, CaptchaWithoutWorkKeyWasIssuedWithTheBase) {
  RedisServer server;
  Limits limits(Options(3, 2), PoolFor(server));
  server.Cli({"SET", "gg:lim:wrong:c", "3", "EX", "600"});
  server.Cli({"SET", "AaCcDdEeFfGgHhJj", "ab3d", "EX", "40"});
  EXPECT_EQ(limits.Check("c", "AaCcDdEeFfGgHhJj", "ab3d", [] { return 1; }).verdict, Verdict::kStale);
  server.Cli({"SET", "AaCcDdEeFfGgHhJj", "ab3d", "EX", "40"});
  EXPECT_EQ(limits.Check("c", "AaCcDdEeFfGgHhJj", "ab3d", [] { return 0; }).verdict,
            Verdict::kUnproven);
}

// Nothing asked of a hash the store does not hold, nor of a client whose
// captchas ask for no work.
TEST(Escalation, NoProofVerifiedWhenNoneCanMatter) {
  RedisServer server;
  LimitOptions o = Options(3, 2);
  o.pow_base_bits = 0;
  Limits limits(o, PoolFor(server));
  bool asked = false;
  auto proof = [&] {
    asked = true;
    return 30;
  };
  EXPECT_EQ(limits.Check("c", "AaCcDdEeFfGgHhJj", "ab3d", proof).verdict, Verdict::kUnknown);
  const std::string hash = captcha::RandText(16);
  ASSERT_EQ(limits.Issue("c", hash, "ab3d", 40).pow_bits, 0);
  EXPECT_EQ(server.Cli({"EXISTS", "gg:pow:" + hash}), "0");  // no work, no key
  EXPECT_EQ(limits.Check("c", hash, "ab3d", proof).verdict, Verdict::kRight);
  EXPECT_FALSE(asked);
  EXPECT_EQ(server.Cli({"GET", "gg:lim:rel:c"}), "1");
}

// With the wrong-answer limit and the growth both off, the check keeps no
// count and needs no script, but still asks for the base work.
TEST(Escalation, UncountedCheckStillAsksForTheBaseWork) {
  RedisServer server;
  LimitOptions o = Options(0, 0);
  o.pow_base_bits = 4;
  Limits limits(o, PoolFor(server));
  server.Cli({"SET", "AaCcDdEeFfGgHhJj", "ab3d", "EX", "40"});
  EXPECT_EQ(limits.Check("c", "AaCcDdEeFfGgHhJj", "ab3d", [] { return 3; }).verdict,
            Verdict::kUnproven);
  EXPECT_EQ(server.Cli({"EXISTS", "AaCcDdEeFfGgHhJj"}), "0");
  server.Cli({"SET", "AaCcDdEeFfGgHhJj", "ab3d", "EX", "40"});
  EXPECT_EQ(limits.Check("c", "AaCcDdEeFfGgHhJj", "ab3d", [] { return 4; }).verdict, Verdict::kRight);
  EXPECT_EQ(server.Cli({"KEYS", "gg:lim:*"}), "");
}

// The cap's default follows the puzzle, and never sits below the base
// work; a cap or step that cannot be met stops the start.
TEST(EscalationSettings, DefaultsAndRefusals) {
  struct Case {
    std::map<std::string, std::string> conf;
    int step, max;
    std::string error;  // "" when the settings read
  };
  const Case table[] = {
      {{}, 2, 10, ""},
      {{{"pow_algorithm", "sha256"}}, 2, 22, ""},
      {{{"pow_difficulty", "25"}}, 2, 25, ""},
      {{{"limit_pow_step_bits", "0"}, {"limit_pow_max_bits", "30"}}, 0, 30, ""},
      {{{"pow_difficulty", "12"}, {"limit_pow_max_bits", "11"}}, 0, 0, "limit_pow_max_bits 11"},
      {{{"limit_pow_max_bits", "31"}}, 0, 0, "limit_pow_max_bits 31"},
      {{{"limit_pow_max_bits", "99999999999"}}, 0, 0, "limit_pow_max_bits 99999999999"},
      {{{"limit_pow_step_bits", "31"}}, 0, 0, "limit_pow_step_bits 31"},
      {{{"limit_pow_step_bits", "two"}}, 0, 0, "limit_pow_step_bits"},
      {{{"check_origins", "shop.example.com"}}, 0, 0, "check_origins: "},
  };
  for (const Case& c : table) {
    auto read = ReadSettings(c.conf);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.error;
      EXPECT_TRUE(read.status().message().starts_with(c.error)) << read.status().message();
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read->limits.pow_step_bits, c.step);
    EXPECT_EQ(read->limits.pow_max_bits, c.max);
    EXPECT_EQ(read->limits.pow_base_bits, read->pow.bits);
  }
}

}  // namespace
}  // namespace glyphgate::server
