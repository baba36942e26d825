// The store pool with Sentinel: finding the master, following a failover,
// and the discovery that runs once for many threads. Each test starts its
// own master, replica and three sentinels on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server/redis_pool.h"
#include "tests/fixtures/redis_server.h"
#include "tests/fixtures/scripted_peer.h"
#include "tests/fixtures/sentinel_group.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScriptedPeer;
using testing::SentinelGroup;

using std::chrono::milliseconds;

std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

RedisPoolOptions SentinelOptions(const std::vector<std::string>& sentinels,
                                 const std::string& name = "mymaster") {
  RedisPoolOptions o;
  o.sentinels = sentinels;
  o.sentinel_master = name;
  o.timeout = milliseconds(300);
  return o;
}

std::vector<std::string> Addresses(const SentinelGroup& group) {
  std::vector<std::string> out;
  for (int port : group.sentinel_ports()) out.push_back(Local(port));
  return out;
}

// A failover the sentinels are told to make: the old master lives on as a
// replica and refuses writes with READONLY. The pool's idle connection still
// leads there; the next write finds the new master and succeeds in the same
// call, and the connection to the old master is closed.
TEST(SentinelPoolTest, WriteAfterAFailoverGoesToTheNewMasterInOneCall) {
  SentinelGroup group;
  const int old_master = group.first_master_port();
  RedisPool pool(SentinelOptions(Addresses(group)));
  ASSERT_TRUE(pool.Borrow().Command({"SET", "before", "1"}).ok());
  EXPECT_EQ(pool.master(), Local(old_master));
  EXPECT_EQ(pool.idle_count(), 1);

  ASSERT_EQ(SentinelGroup::Cli(group.sentinel_ports()[0], {"SENTINEL", "FAILOVER", "mymaster"}),
            "OK");
  const int new_master = group.WaitForNewMaster(old_master, milliseconds(20000));
  ASSERT_NE(new_master, 0);
  // The sentinels would turn the old master into a replica once they next
  // look at it (seconds later); do it for them now.
  ASSERT_EQ(SentinelGroup::Cli(old_master, {"REPLICAOF", "127.0.0.1", std::to_string(new_master)}),
            "OK");
  ASSERT_THAT(SentinelGroup::Cli(old_master, {"SET", "x", "1"}), StartsWith("READONLY"));

  auto r = pool.Borrow().Command({"SET", "after", "2"});
  EXPECT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(pool.master(), Local(new_master));
  EXPECT_EQ(SentinelGroup::Cli(new_master, {"GET", "after"}), "2");
  EXPECT_EQ(pool.active_count(), 1);
  EXPECT_EQ(pool.idle_count(), 1);
}

// The master dies without a word. Until the sentinels promote the replica,
// every command fails, each within a few timeouts (never a hang); after the
// promotion, commands succeed again on the same pool.
TEST(SentinelPoolTest, KilledMasterFailsQuicklyThenTheReplicaTakesOver) {
  SentinelGroup group;
  const int old_master = group.first_master_port();
  RedisPool pool(SentinelOptions(Addresses(group)));
  ASSERT_TRUE(pool.Borrow().Command({"SET", "k", "v"}).ok());

  group.Kill(old_master);
  int failures = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  base::StatusOr<std::string> r = std::string();
  while (std::chrono::steady_clock::now() < give_up) {
    // Each command ends by itself, failed or not: the test only guards
    // against a hang, with a wait far beyond the pool's few 300 ms waits.
    auto call = std::async(std::launch::async,
                           [&pool] { return pool.Borrow().Command({"SET", "k", "w"}); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a command waited on the lost master without a deadline";
    r = call.get();
    if (r.ok()) break;
    ++failures;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_GT(failures, 0);
  const int new_master = group.WaitForNewMaster(old_master, milliseconds(10000));
  EXPECT_EQ(new_master, group.replica_ports()[0]);
  EXPECT_EQ(pool.master(), Local(new_master));
  EXPECT_EQ(SentinelGroup::Cli(new_master, {"GET", "k"}), "w");
}

// Many threads need the master at once: one of them asks the sentinel (a
// slow one here), the others wait for its answer.
TEST(SentinelPoolTest, OneDiscoveryServesThreadsThatNeedItAtOnce) {
  testing::RedisServer master;
  const std::string port = std::to_string(master.port());
  ScriptedPeer sentinel([&port](const std::string& got) -> std::optional<std::string> {
    if (got.find("get-master-addr-by-name") == std::string::npos) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(100));
    return "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
  });
  RedisPool pool(SentinelOptions({sentinel.address()}));
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (pool.Borrow().Command({"PING"}).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
  EXPECT_EQ(sentinel.connections(), 1);
}

// A sentinel can name a server that no longer is the master (it has not
// seen a failover yet): the pool believes only ROLE, and asks the next one.
TEST(SentinelPoolTest, ANamedServerThatIsNoMasterIsPassedOver) {
  SentinelGroup group;
  const std::string replica = std::to_string(group.replica_ports()[0]);
  ScriptedPeer stale([&replica](const std::string& got) -> std::optional<std::string> {
    if (got.find("get-master-addr-by-name") == std::string::npos) return std::nullopt;
    return "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(replica.size()) + "\r\n" + replica +
           "\r\n";
  });
  std::vector<std::string> sentinels = {stale.address()};
  for (const auto& s : Addresses(group)) sentinels.push_back(s);
  RedisPool pool(SentinelOptions(sentinels));
  auto r = pool.Borrow().Command({"SET", "k", "v"});
  EXPECT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(stale.connections(), 1);
  EXPECT_EQ(pool.master(), Local(group.first_master_port()));
}

TEST(SentinelPoolTest, NoMasterToBeFoundIsAnError) {
  SentinelGroup group;
  const int nobody = testing::FreePort();
  struct Case {
    std::string name;
    std::vector<std::string> sentinels;
    std::string master_name;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no sentinel answers", {Local(nobody)}, "mymaster",
            "redis: no master \"mymaster\" found: sentinel " + Local(nobody) +
                ": Connection refused"},
           {"unknown name", {Addresses(group)[0]}, "other",
            "redis: no master \"other\" found: sentinel " + Addresses(group)[0] +
                ": knows no master \"other\""},
       }) {
    SCOPED_TRACE(c.name);
    RedisPool pool(SentinelOptions(c.sentinels, c.master_name));
    auto r = pool.Borrow().Command({"PING"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
    EXPECT_EQ(pool.master(), "");
    EXPECT_EQ(pool.active_count(), 0);
  }
}

}  // namespace
}  // namespace glyphgate::server
