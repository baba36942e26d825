/*
 * Tests the Redis-backed limits: a per-client issuing rate, a per-captcha draw count and a
 * per-client wrong-answer count. Each count is a counter key under "gg:lim:" whose expiry comes
 * from its window (for draws, from the captcha's lifetime), so several Limits instances on one
 * server share the counts. Each test starts its own RedisServer, builds Limits from Small()
 * options, and inspects the store with Cli, including per-command call counts from INFO
 * commandstats. Check uses up a captcha whether the answer is right or wrong, and once the wrong
 * count is at its limit it refuses without comparing. With the store down or scripting refused,
 * issuing and drawing still go ahead while Check reports kUnavailable.
 */
#include "server/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "captcha/rand.h"
#include "config/config.h"
#include "tests/fixtures/redis_server.h"

namespace glyphgate::server {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using Verdict = CheckOutcome::Verdict;

// A 16-character hash of the accepted shape. "session:12345678" has the same length but another
// shape, and it is not accepted.
constexpr char kHash[] = "AaCcDdEeFfGgHhJj";
constexpr char kOtherHash[] = "KkLMmNnPpQqRrSsT";

// A new pool on every call, so two Limits built this way share counts only through Redis.
std::shared_ptr<const RedisPool> PoolFor(const RedisServer& server) {
  RedisPoolOptions o;
  o.host = server.address();
  return std::make_shared<const RedisPool>(o);
}

// No growing work: reaching the wrong-answer limit refuses (the work has
// tests of its own, tests/server/escalation_test.cc).
LimitOptions Small() {
  LimitOptions o;
  // With these numbers, the fourth issue in a window, the third wrong answer and the third draw of
  // one captcha are refused.
  o.issue_per_minute = 3;
  o.wrong_per_window = 2;
  o.draws_per_captcha = 2;
  o.issue_window = 60s;
  o.wrong_window = 60s;
  o.pow_step_bits = 0;
  return o;
}

// Issues one captcha for `client`; its refusal, if any.
std::optional<Refusal> IssueOne(Limits& limits, const std::string& client) {
  // A random hash stores a new captcha each time, with answer "ab3d" and a 40 s lifetime (the draw
  // counters below expire within 40,000 ms).
  IssueOutcome o = limits.Issue(client, captcha::RandText(16), "ab3d", 40);
  return o.refused;
}

// Checks with no proof of work posted (none is asked for here).
CheckOutcome CheckNoProof(Limits& limits, const std::string& client, const std::string& hash,
                          const std::string& value) {
  return limits.Check(client, hash, value, [] { return -1; });
}

// The calls of one Redis command so far ("cmdstat_<name>:calls=N").
int64_t Calls(const RedisServer& server, const std::string& command) {
  const std::string stats = server.Cli({"INFO", "commandstats"});
  const std::string tag = "cmdstat_" + command + ":calls=";
  size_t at = stats.find(tag);
  // A command never called has no stats line.
  if (at == std::string::npos) return 0;
  // stoll reads the leading digits and stops at the comma that follows the count.
  return std::stoll(stats.substr(at + tag.size()));
}

TEST(LimitClientKey, AddressesAndPrefixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"[::ffff:203.0.113.9]", "203.0.113.9"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2::ffff]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  // IPv4 and mapped IPv4 keep the bare address. IPv6 is cut to its /64 and lowercased, with
  // brackets and zone dropped. Other text is kept but cut to 64 characters, so 100 x's become 64.
  for (const auto& [in, want] : cases) EXPECT_EQ(LimitClientKey(in), want) << in;
}

// The first Admit passes. After that, one passes per 60 s interval, and the next Admit to pass
// gets in *held the number refused since the last one that passed: 0 at t0 (replacing 99), then 2
// at t0+60s.
TEST(ReportGate, OnePerIntervalCountingTheRest) {
  ReportGate gate(60s);
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t held = 99;
  EXPECT_TRUE(gate.Admit(t0, &held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(gate.Admit(t0 + 1s, &held));
  EXPECT_FALSE(gate.Admit(t0 + 59s, &held));
  EXPECT_TRUE(gate.Admit(t0 + 60s, &held));
  EXPECT_EQ(held, 2u);
  // The interval now runs from t0+60s, so one second later is refused again.
  EXPECT_FALSE(gate.Admit(t0 + 61s, &held));
}

TEST(LimitsIssue, SharedByInstancesAndRefusedWithRetryAfter) {
  RedisServer server;
  // Both instances count against one server key. Refusals are counted by the instance that
  // refuses: b has 1 and a has 0.
  Limits a(Small(), PoolFor(server)), b(Small(), PoolFor(server));
  EXPECT_FALSE(IssueOne(a, "198.51.100.7"));
  EXPECT_FALSE(IssueOne(b, "198.51.100.7"));
  EXPECT_FALSE(IssueOne(a, "198.51.100.7"));
  auto refused = IssueOne(b, "198.51.100.7");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, LimitKind::kIssue);
  EXPECT_GE(refused->retry_after_second, 1);
  EXPECT_LE(refused->retry_after_second, 60);
  EXPECT_FALSE(refused->text.empty());
  EXPECT_EQ(b.refusals(LimitKind::kIssue), 1u);
  EXPECT_EQ(a.refusals(LimitKind::kIssue), 0u);
  // Another client, and the same IPv6 /64 counted as one.
  EXPECT_FALSE(IssueOne(a, "198.51.100.8"));
  // The three addresses share 2001:db8::/64 and use up its 3 issues, so ::ffff in the same /64 is
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(IssueOne(a, "2001:db8::" + std::to_string(i + 1)));
  EXPECT_TRUE(IssueOne(a, "2001:db8::ffff"));
  // The counter carries the window and a prefix no captcha hash can take.
  int64_t ttl = std::stoll(server.Cli({"PTTL", "gg:lim:issue:198.51.100.7"}));
  EXPECT_GT(ttl, 50'000);
  EXPECT_LE(ttl, 60'000);
}

TEST(LimitsIssue, WindowEnds) {
  RedisServer server;
  LimitOptions o = Small();
  o.issue_per_minute = 1;
  o.issue_window = 300ms;
  Limits limits(o, PoolFor(server));
  EXPECT_FALSE(IssueOne(limits, "c"));
  auto refused = IssueOne(limits, "c");
  ASSERT_TRUE(refused);
  // A 300 ms window still gives a retry of 1 second.
  EXPECT_EQ(refused->retry_after_second, 1);  // rounded up, never 0
  // Waits for Redis to expire the counter, after which the client may issue again.
  ASSERT_TRUE(server.WaitUntilGone("gg:lim:issue:c"));
  EXPECT_FALSE(IssueOne(limits, "c"));
}

TEST(LimitsDraw, CountedPerCaptchaForItsLifetime) {
  RedisServer server;
  Limits a(Small(), PoolFor(server)), b(Small(), PoolFor(server));
  // The captcha is stored directly, as Issue would, with a 40 s expiry.
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  for (Limits* l : {&a, &b}) {
    DrawOutcome d = l->Draw(kHash);
    EXPECT_FALSE(d.refused);
    EXPECT_TRUE(d.answer.ok()) << d.answer.status().message();
    EXPECT_EQ(d.answer.value(), "ab3d");
  }
  // The two earlier draws, one per instance, reached the limit of 2.
  DrawOutcome third = a.Draw(kHash);
  ASSERT_TRUE(third.refused);
  EXPECT_EQ(third.refused->kind, LimitKind::kDraw);
  EXPECT_LE(third.refused->retry_after_second, 40);
  EXPECT_EQ(third.answer.value(), "");
  const std::string counter = std::string("gg:lim:draw:") + kHash;
  int64_t ttl = std::stoll(server.Cli({"PTTL", counter}));
  EXPECT_GT(ttl, 30'000);
  EXPECT_LE(ttl, 40'000);

  // Another captcha has its own count; an unknown hash is not counted.
  server.Cli({"SET", kOtherHash, "wxyz", "EX", "40"});
  EXPECT_EQ(a.Draw(kOtherHash).answer.value(), "wxyz");
  // A well-shaped hash the store does not hold gives an empty answer and is never refused, and no
  // counter is made for it.
  const std::string unknown = "ZZZZZZZZZZZZZZZZ";
  for (int i = 0; i < 4; ++i) {
    DrawOutcome d = a.Draw(unknown);
    EXPECT_FALSE(d.refused);
    EXPECT_TRUE(d.answer.ok());
    EXPECT_EQ(d.answer.value(), "");
  }
  EXPECT_EQ(server.Cli({"EXISTS", "gg:lim:draw:" + unknown}), "0");
}

TEST(LimitsDraw, OnlyShapedHashesReachTheStore) {
  RedisServer server;
  Limits limits(Small(), PoolFor(server));
  LimitOptions off = Small();
  off.draws_per_captcha = 0;
  Limits unlimited(off, PoolFor(server));
  // Keys of another application, and the service's own counter.
  server.Cli({"SET", "session:12345678", "secret"});
  server.Cli({"SET", "gg:lim:issue:1.2.3.4", "7"});
  // Neither a foreign key, the limits' own counter key nor an empty string may be read through
  // Draw. Both instances return an empty answer, and commandstats show that no GET, EVALSHA or
  // EVAL reached Redis.
  for (Limits* l : {&limits, &unlimited}) {
    for (const char* key : {"session:12345678", "gg:lim:issue:1.2.3.4", ""}) {
      DrawOutcome d = l->Draw(key);
      EXPECT_TRUE(d.answer.ok());
      EXPECT_EQ(d.answer.value(), "") << key;
    }
  }
  EXPECT_EQ(Calls(server, "get") + Calls(server, "evalsha") + Calls(server, "eval"), 0);
}

TEST(LimitsDraw, OffIsOnePlainRead) {
  RedisServer server;
  LimitOptions o = Small();
  o.draws_per_captcha = 0;
  Limits limits(o, PoolFor(server));
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limits.Draw(kHash).answer.value(), "ab3d");
  // An empty KEYS reply means that no counter was created.
  EXPECT_EQ(server.Cli({"KEYS", "gg:lim:*"}), "");
}

TEST(LimitsCheck, RightWrongUnknownAndSingleUse) {
  RedisServer server;
  LimitOptions o = Small();
  o.wrong_per_window = 5;
  Limits limits(o, PoolFor(server));
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  // A right answer deletes the captcha, so the same hash afterwards is kUnknown.
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "ab3d").verdict, Verdict::kRight);
  EXPECT_EQ(server.Cli({"EXISTS", kHash}), "0");
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "ab3d").verdict, Verdict::kUnknown);  // taken
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  // "AB3D" against "ab3d" is wrong, so the comparison is case-sensitive.
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "AB3D").verdict, Verdict::kWrong);
  EXPECT_EQ(server.Cli({"EXISTS", kHash}), "0");  // a wrong answer uses it up too
  EXPECT_EQ(CheckNoProof(limits, "c", kOtherHash, "").verdict, Verdict::kUnknown);
  // Only the wrong answer counted: a hash the store does not hold costs
  // nothing.
  EXPECT_EQ(server.Cli({"GET", "gg:lim:wrong:c"}), "1");
  int64_t ttl = std::stoll(server.Cli({"PTTL", "gg:lim:wrong:c"}));
  EXPECT_GT(ttl, 50'000);
  EXPECT_LE(ttl, 60'000);
}

TEST(LimitsCheck, MalformedHashIsUnknownUncountedAndNeverTouched) {
  RedisServer server;
  LimitOptions off = Small();
  off.wrong_per_window = 0;
  Limits limits(Small(), PoolFor(server)), unlimited(off, PoolFor(server));
  server.Cli({"SET", "session:12345678", "secret"});
  for (Limits* l : {&limits, &unlimited}) {
    // The foreign key is neither read nor deleted, no counter is made, and commandstats show no
    // GETDEL or script call.
    CheckOutcome c = CheckNoProof(*l, "c", "session:12345678", "secret");
    EXPECT_EQ(c.verdict, Verdict::kUnknown);
    EXPECT_TRUE(c.store_error.ok());
  }
  EXPECT_EQ(server.Cli({"GET", "session:12345678"}), "secret");
  EXPECT_EQ(server.Cli({"EXISTS", "gg:lim:wrong:c"}), "0");
  EXPECT_EQ(Calls(server, "getdel") + Calls(server, "evalsha") + Calls(server, "eval"), 0);
}

TEST(LimitsCheck, OverTheLimitNothingIsComparedOrTakenOnAnyInstance) {
  RedisServer server;
  Limits a(Small(), PoolFor(server)), b(Small(), PoolFor(server));
  for (Limits* l : {&a, &b}) {
    server.Cli({"SET", kHash, "ab3d", "EX", "40"});
    // One wrong answer through each instance fills the shared limit of 2.
    EXPECT_EQ(CheckNoProof(*l, "c", kHash, "x").verdict, Verdict::kWrong);
  }
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  for (Limits* l : {&a, &b}) {
    CheckOutcome c = CheckNoProof(*l, "c", kHash, "ab3d");  // right, but refused
    EXPECT_EQ(c.verdict, Verdict::kRefused);
    ASSERT_TRUE(c.refused);
    EXPECT_EQ(c.refused->kind, LimitKind::kWrong);
    EXPECT_GE(c.refused->retry_after_second, 59);
    EXPECT_LE(c.refused->retry_after_second, 60);
  }
  // When refused, the captcha is neither compared nor deleted, and the counter stays at 2.
  EXPECT_EQ(server.Cli({"GET", kHash}), "ab3d");
  EXPECT_EQ(server.Cli({"GET", "gg:lim:wrong:c"}), "2");  // refusals do not count
  EXPECT_EQ(a.refusals(LimitKind::kWrong) + b.refusals(LimitKind::kWrong), 2u);
  // Another client is not affected.
  EXPECT_EQ(CheckNoProof(b, "d", kHash, "ab3d").verdict, Verdict::kRight);
}

TEST(LimitsCheck, WindowEndsThenAnswersCountAgain) {
  RedisServer server;
  LimitOptions o = Small();
  o.wrong_per_window = 1;
  o.wrong_window = 300ms;
  Limits limits(o, PoolFor(server));
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "x").verdict, Verdict::kWrong);
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  // The window allows one wrong answer, so the second check is refused.
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "x").verdict, Verdict::kRefused);
  ASSERT_TRUE(server.WaitUntilGone("gg:lim:wrong:c"));
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  EXPECT_EQ(CheckNoProof(limits, "c", kHash, "ab3d").verdict, Verdict::kRight);
}

TEST(LimitsCheck, ConcurrentGuessesCannotPassTheCount) {
  RedisServer server;
  LimitOptions o = Small();
  o.wrong_per_window = 5;
  RedisPoolOptions po;
  po.host = server.address();
  po.max_active = 0;
  Limits limits(o, std::make_shared<const RedisPool>(po));
  // A captcha for every guess: only guesses at captchas that exist count.
  std::vector<std::string> hashes;
  // Every guess gets its own stored captcha, so each check reaches the count instead of ending as
  // kUnknown.
  for (int i = 0; i < 80; ++i) {
    hashes.push_back(captcha::RandText(16));
    server.Cli({"SET", hashes.back(), "ab3d", "EX", "40"});
  }
  std::atomic<int> wrong{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // t * 10 + i gives each thread its own ten hashes out of 0..79.
        switch (CheckNoProof(limits, "c", hashes[static_cast<size_t>(t * 10 + i)], "x").verdict) {
          case Verdict::kWrong: ++wrong; break;
          case Verdict::kRefused: ++refused; break;
          default: ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Of 8 × 10 = 80 concurrent wrong guesses, exactly 5 are counted and the other 75 are refused.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(refused, 75);
  EXPECT_EQ(other, 0);
}

TEST(Limits, ScriptsSurviveAFlushedScriptCache) {
  RedisServer server;
  Limits limits(Small(), PoolFor(server));
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  EXPECT_EQ(limits.Draw(kHash).answer.value(), "ab3d");  // NOSCRIPT, then EVAL
  EXPECT_EQ(Calls(server, "eval"), 1);
  EXPECT_EQ(limits.Draw(kHash).answer.value(), "ab3d");  // EVALSHA finds it now
  EXPECT_EQ(Calls(server, "eval"), 1);
  server.Cli({"SCRIPT", "FLUSH"});
  // This is the third draw of one captcha, so with draws_per_captcha at 2 it is refused. The flush
  // only forces a second EVAL, and the recovered NOSCRIPT is not counted as a store failure.
  EXPECT_TRUE(limits.Draw(kHash).refused);
  EXPECT_EQ(Calls(server, "eval"), 2);
  EXPECT_EQ(limits.store_failures(), 0u);
}

TEST(Limits, StoreDownIssueAndDrawFailOpenCheckFailsClosed) {
  RedisServer server;
  Limits limits(Small(), PoolFor(server));
  server.Stop();
  for (int i = 0; i < 5; ++i) {
    IssueOutcome o = limits.Issue("c", captcha::RandText(16), "ab3d", 40);
    EXPECT_FALSE(o.refused);
    EXPECT_FALSE(o.store_error.ok());  // the answer could not be stored either
  }
  DrawOutcome d = limits.Draw(kHash);
  EXPECT_FALSE(d.refused);
  EXPECT_FALSE(d.answer.ok());  // the store's failure, for the caller to log
  CheckOutcome c = CheckNoProof(limits, "c", kHash, "ab3d");
  EXPECT_EQ(c.verdict, Verdict::kUnavailable);
  EXPECT_FALSE(c.store_error.ok());
  // 5 issues + 1 draw + 1 check = 7 failures, and none of them becomes a refusal.
  EXPECT_EQ(limits.store_failures(), 7u);
  for (LimitKind k : {LimitKind::kIssue, LimitKind::kDraw, LimitKind::kWrong}) {
    EXPECT_EQ(limits.refusals(k), 0u);
  }
}

// Issuing and drawing fall back to the plain store; the check compares
// nothing without its limits, and the probe names the ACL category.
TEST(Limits, ScriptingRefusedIssueAndDrawFallBackCheckIsUnavailable) {
  RedisServer server;
  Limits limits(Small(), PoolFor(server));
  // Removes the script commands from the default user. Without its script, Draw keeps no count, so
  // all four draws are answered despite the limit of 2.
  server.Cli({"ACL", "SETUSER", "default", "-eval", "-evalsha"});
  server.Cli({"SET", kHash, "ab3d", "EX", "40"});
  for (int i = 0; i < 4; ++i) {
    DrawOutcome d = limits.Draw(kHash);
    EXPECT_FALSE(d.refused);
    EXPECT_EQ(d.answer.value(), "ab3d");
  }
  IssueOutcome issued = limits.Issue("c", kOtherHash, "wxyz", 40);
  EXPECT_FALSE(issued.refused);
  EXPECT_TRUE(issued.store_error.ok());
  EXPECT_EQ(server.Cli({"GET", kOtherHash}), "wxyz");
  for (const char* value : {"nope", "ab3d"}) {
    CheckOutcome c = CheckNoProof(limits, "c", kHash, value);
    EXPECT_EQ(c.verdict, Verdict::kUnavailable) << value;
    EXPECT_THAT(c.store_error.message(), ::testing::StartsWith("NOPERM"));
  }
  EXPECT_EQ(server.Cli({"GET", kHash}), "ab3d");  // not compared, not taken
  // 4 draws, 1 issue and 2 checks give 7; the test asks only for at least that.
  EXPECT_GE(limits.store_failures(), 7u);

  // A separate pool with the same options supplies a connection for ProbeScripting.
  RedisPool pool(PoolFor(server)->options());
  RedisPool::Conn conn = pool.Borrow();
  base::Status probe = ProbeScripting(conn);
  EXPECT_EQ(probe.code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(probe.message(),
            "scripting is refused (NOPERM): allow the ACL category @scripting for glyphgate's user");
  server.Cli({"ACL", "SETUSER", "default", "+@all"});
  // Once the category is allowed again, the same connection probes without error.
  EXPECT_TRUE(ProbeScripting(conn).ok());
}

}  // namespace
}  // namespace glyphgate::server
