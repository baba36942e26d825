// Two glyphgate instances behind nginx (round robin) on a Redis master with
// one replica and three sentinels, all started here on loopback: a captcha
// issued on one instance is answered on the other, and when the master is
// killed, both instances answer quickly through the failover and issue
// again once the replica is promoted, with no restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:`port`; every
// wait is bounded by `limit`. Status 0: no complete reply within it.
ClientReply Http(int port, const std::string& method, const std::string& target,
                 const std::string& form = "", milliseconds limit = milliseconds(3000)) {
  HttpClient client("127.0.0.1", port);
  client.set_timeout(limit);
  http::Headers headers;
  if (!form.empty()) headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  return client.Send(method, target, headers, form).value_or(ClientReply{});
}

constexpr char kUser[] = "gate";
constexpr char kToken[] = "tok";
// base64url("http://example.com/back") with padding.
constexpr char kFrom[] = "aHR0cDovL2V4YW1wbGUuY29tL2JhY2s=";

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "apt-get install nginx-light";
    E2eStackOptions o{.store = E2eStackOptions::Store::kSentinels,
                      .waf_user = kUser,
                      .waf_token = kToken,
                      .instances = {{}, {}},
                      .nginx = true};
    // Many releases from one address: the work they add has tests of its
    // own.
    o.conf = {{"redis_timeout_ms", "300"},
              {"base_url", "/captcha"},
              {"redirect_sleep", "0"},
              {"limit_pow_step_bits", "0"}};
    stack_ = std::make_unique<E2eStack>(o);
    ASSERT_TRUE(stack_->started());
    a_ = &stack_->service(0);
    b_ = &stack_->service(1);
    front_port_ = stack_->nginx().port();
  }

  // The answer stored under `hash` on the server at `port`; "" when none.
  static std::string Stored(int port, const std::string& hash) {
    try {
      return SentinelGroup::Cli(port, {"GET", hash});
    } catch (const std::runtime_error&) {
      return "";
    }
  }

  SentinelGroup& group() { return stack_->sentinels(); }
  StandInWaf& waf() { return stack_->waf(); }

  std::unique_ptr<E2eStack> stack_;
  Service* a_ = nullptr;
  Service* b_ = nullptr;
  int front_port_ = 0;
};

TEST_F(FailoverTest, CaptchaIssuedOnOneInstanceIsAnsweredOnTheOther) {
  const int master = group().first_master_port();
  // Directly: issued by A, checked by B, and the other way round.
  for (auto [issuer, checker] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
    ClientReply created = Http(issuer->port(), "GET", "/captcha/create");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string answer = Stored(master, created.body);
    ASSERT_EQ(answer.size(), 4u) << created.body;
    ClientReply checked = Http(checker->port(), "POST", "/captcha/check",
                         "hash=" + created.body + "&value=" + answer + "&from=" + kFrom);
    EXPECT_EQ(checked.status, 302);
    EXPECT_EQ(checked.get_header_value("Location"), "http://example.com/back");
  }
  EXPECT_EQ(waf().released().size(), 2u);

  // Through nginx: consecutive requests go to alternate instances, and a
  // captcha checked on whichever instance nginx picks passes.
  waf().Clear();
  for (int i = 0; i < 4; ++i) {
    ClientReply created = Http(front_port_, "GET", "/captcha/create");
    ASSERT_EQ(created.status, 200) << created.body << stack_->nginx().ErrorLog();
    const std::string answer = Stored(master, created.body);
    ASSERT_EQ(answer.size(), 4u);
    ClientReply checked = Http(front_port_, "POST", "/captcha/check",
                         "hash=" + created.body + "&value=" + answer + "&from=" + kFrom);
    EXPECT_EQ(checked.status, 302);
  }
  EXPECT_EQ(waf().released(), std::vector<std::string>(4, "127.0.0.1"));
}

// The master is killed under a steady trickle of visitors on both
// instances. Every request gets its answer quickly: a captcha, or 503
// "store unavailable" while no master is reachable. Once the sentinels have
// promoted the replica, both instances issue captchas again, stored on the
// new master.
TEST_F(FailoverTest, MasterKilledCostsAShortGapOfQuick503s) {
  const int old_master = group().first_master_port();
  const int replica = group().replica_ports()[0];
  for (auto* s : {a_, b_}) {
    ASSERT_EQ(Http(s->port(), "GET", "/captcha/create").status, 200);
  }

  std::atomic<int64_t> promoted_ms{-1};
  const auto killed = Clock::now();
  group().Kill(old_master);
  std::thread watcher([&] {
    if (group().WaitForNewMaster(old_master, milliseconds(30000)) != 0) {
      promoted_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - killed).count();
    }
  });

  struct Seen {
    int failed = 0;        // replies without a stored captcha
    int not_503 = 0;       // ... that were not the 503 "store unavailable"
    int no_reply = 0;      // no whole reply within the limit: a hang
    int64_t first_ok_ms = -1;
    int64_t longest_ms = 0;  // the slowest reply
  };
  Seen seen[2];
  Service* instances[2] = {a_, b_};
  const auto give_up = killed + std::chrono::seconds(60);
  while (Clock::now() < give_up && (seen[0].first_ok_ms < 0 || seen[1].first_ok_ms < 0)) {
    for (int i = 0; i < 2; ++i) {
      if (seen[i].first_ok_ms >= 0) continue;
      const auto sent = Clock::now();
      ClientReply r = Http(instances[i]->port(), "GET", "/captcha/create");
      const int64_t at = std::chrono::duration_cast<milliseconds>(Clock::now() - killed).count();
      seen[i].longest_ms = std::max<int64_t>(
          seen[i].longest_ms,
          std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
      if (r.status == 200 && r.body.size() == 16 && Stored(replica, r.body).size() == 4) {
        seen[i].first_ok_ms = at;
        continue;
      }
      ++seen[i].failed;
      if (r.status == 0) ++seen[i].no_reply;
      if (r.status != 503 || r.body != "store unavailable") ++seen[i].not_503;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  watcher.join();

  ASSERT_GE(promoted_ms, 0) << "the sentinels promoted no replica";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "instance A" : "instance B");
    // Both come back by themselves once the replica is promoted; how soon
    // is printed below, not asserted (a loaded machine stretches it).
    EXPECT_GE(seen[i].first_ok_ms, 0) << "never issued again";
    EXPECT_GT(seen[i].failed, 0);
    EXPECT_EQ(seen[i].no_reply, 0);
    EXPECT_EQ(seen[i].not_503, 0);
    std::printf("instance %c: first stored captcha %lld ms after the kill (promotion seen at "
                "%lld ms), %d requests failed before, slowest reply %lld ms\n",
                i == 0 ? 'A' : 'B', static_cast<long long>(seen[i].first_ok_ms),
                static_cast<long long>(promoted_ms.load()), seen[i].failed,
                static_cast<long long>(seen[i].longest_ms));
  }
  // And through nginx, both instances in turn.
  for (int i = 0; i < 2; ++i) {
    ClientReply r = Http(front_port_, "GET", "/captcha/create");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Stored(replica, r.body).size(), 4u);
  }
}

// The per-client limits live in the store, so a client limited on one
// instance is limited on the other, before and after a failover.
TEST_F(FailoverTest, IssueLimitIsSharedBeforeAndAfterAFailover) {
  // The instances of this fixture run with the default limit of 60 issues
  // per client and minute.
  constexpr int kLimit = 60;
  auto exhaust = [&] {
    int issued = 0;
    for (int i = 0; i < kLimit; ++i) {
      issued += Http((i % 2 ? b_ : a_)->port(), "GET", "/captcha/create").status == 200;
    }
    return issued;
  };
  EXPECT_EQ(exhaust(), kLimit);
  EXPECT_EQ(Http(a_->port(), "GET", "/captcha/create").status, 429);
  EXPECT_EQ(Http(b_->port(), "GET", "/captcha/create").status, 429);

  const int old_master = group().first_master_port();
  group().Kill(old_master);
  ASSERT_NE(group().WaitForNewMaster(old_master, milliseconds(30000)), 0);
  // The counters written before the kill may or may not have reached the
  // replica; either way the limit holds across both instances afterwards.
  ClientReply r;
  Eventually([&] { return (r = Http(a_->port(), "GET", "/captcha/create")).status != 503; },
             std::chrono::seconds(60), milliseconds(25));
  int issued = r.status == 200;
  for (int i = 0; i < 2 * kLimit && issued < kLimit + 1; ++i) {
    issued += Http((i % 2 ? a_ : b_)->port(), "GET", "/captcha/create").status == 200;
  }
  EXPECT_LE(issued, kLimit);
  EXPECT_EQ(Http(a_->port(), "GET", "/captcha/create").status, 429);
  EXPECT_EQ(Http(b_->port(), "GET", "/captcha/create").status, 429);
}

}  // namespace
}  // namespace glyphgate::testing
