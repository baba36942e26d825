#include "server/redis_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/redis_server.h"
#include "tests/fixtures/scripted_peer.h"

namespace glyphgate::server {
namespace {

using testing::RedisServer;
using testing::ScriptedPeer;

// A pool of the test's own on `server` with the given settings.
std::shared_ptr<const RedisPool> UsePool(const RedisServer& server, const std::string& passwd = "",
                                         int64_t max_active = 120, int64_t max_idle = 20) {
  RedisPoolOptions o;
  o.host = server.address();
  o.password = passwd;
  o.max_idle = max_idle;
  o.max_active = max_active;
  return std::make_shared<const RedisPool>(o);
}

// The value under `key` through `pool`, as the store's scripts see it: ""
// when there is none.
base::StatusOr<std::string> PoolGet(const std::shared_ptr<const RedisPool>& pool,
                                    const std::string& key) {
  return pool->Borrow().Command({"GET", key});
}

// Stores `value` under `key` for a minute, as the issuing script does.
base::StatusOr<std::string> PoolSet(const std::shared_ptr<const RedisPool>& pool,
                                    const std::string& key, const std::string& value) {
  return pool->Borrow().Command({"SET", key, value, "EX", "60"});
}

RedisPoolOptions Options(const RedisServer& server, int64_t max_idle, int64_t max_active) {
  RedisPoolOptions o;
  o.host = server.address();
  o.max_idle = max_idle;
  o.max_active = max_active;
  return o;
}

TEST(RedisStore, SetGetRoundTripWithLifetime) {
  RedisServer server;
  auto pool = UsePool(server);
  const std::vector<std::string> values = {"abcd", "x", std::string("a\0\r\nb", 5), "验证"};
  for (const auto& value : values) {
    auto set = PoolSet(pool, "hashAAAAAAAAAAAA", value);
    ASSERT_TRUE(set.ok()) << set.status().message();
    EXPECT_EQ(set.value(), "OK");
    auto get = PoolGet(pool, "hashAAAAAAAAAAAA");
    ASSERT_TRUE(get.ok()) << get.status().message();
    EXPECT_EQ(get.value(), value);
    int ttl = std::stoi(server.Cli({"TTL", "hashAAAAAAAAAAAA"}));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 60);
  }
}

TEST(RedisStore, MissingOrEmptyKeyReadsEmptyWithoutError) {
  RedisServer server;
  auto pool = UsePool(server);
  for (const std::string key : {"never-set", ""}) {
    auto get = PoolGet(pool, key);
    EXPECT_TRUE(get.ok()) << key << ": " << get.status().message();
    EXPECT_EQ(get.value(), "");
  }
}

TEST(RedisStore, ErrorReplyIsTheServersText) {
  RedisServer server;
  auto pool = UsePool(server);
  server.Cli({"LPUSH", "list", "x"});
  auto get = PoolGet(pool, "list");
  EXPECT_FALSE(get.ok());
  EXPECT_EQ(get.status().message().rfind("WRONGTYPE", 0), 0u) << get.status().message();
  EXPECT_EQ(get.status().code(), base::Code::kFailedPrecondition);
  // NOSCRIPT has a code of its own: the limits send the script's body then.
  auto noscript = pool->Borrow().Command({"EVALSHA", std::string(40, '0'), "0"});
  EXPECT_EQ(noscript.status().code(), base::Code::kNotFound) << noscript.status().message();
  EXPECT_EQ(noscript.status().message().rfind("NOSCRIPT", 0), 0u) << noscript.status().message();
}

TEST(RedisStore, ServerDownThenBack) {
  RedisServer server;
  auto pool = UsePool(server);
  ASSERT_TRUE(PoolSet(pool, "k", "abcd").ok());  // leaves an idle connection behind

  server.Stop();
  auto set = PoolSet(pool, "k", "efgh");
  EXPECT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "Connection refused");
  auto get = PoolGet(pool, "k");
  EXPECT_FALSE(get.ok());
  EXPECT_EQ(pool->active_count(), 0);

  server.Start();  // empty again: nothing is saved
  set = PoolSet(pool, "k", "ijkl");
  ASSERT_TRUE(set.ok()) << set.status().message();
  get = PoolGet(pool, "k");
  ASSERT_TRUE(get.ok()) << get.status().message();
  EXPECT_EQ(get.value(), "ijkl");
}

TEST(RedisStore, Password) {
  RedisServer server("s3cret");
  struct Case {
    std::string passwd;
    std::string error_prefix;  // "" for success
  };
  for (const Case& c : {Case{"wrong", "WRONGPASS"}, Case{"", "NOAUTH"}, Case{"s3cret", ""}}) {
    auto pool = UsePool(server, c.passwd);
    auto set = PoolSet(pool, "k", "abcd");
    auto get = PoolGet(pool, "k");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(set.ok()) << set.status().message();
      EXPECT_EQ(get.value(), "abcd");
    } else {
      for (const auto* r : {&set, &get}) {
        EXPECT_FALSE(r->ok()) << c.passwd;
        EXPECT_EQ(r->status().message().rfind(c.error_prefix, 0), 0u) << r->status().message();
      }
    }
  }
}

TEST(RedisStore, RefusedPasswordOpensNothing) {
  RedisServer server("s3cret");
  RedisPoolOptions o = Options(server, 20, 0);
  o.password = "wrong";
  RedisPool pool(o);
  RedisPool::Conn conn = pool.Borrow();
  EXPECT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message().rfind("WRONGPASS", 0), 0u) << conn.status().message();
  EXPECT_EQ(pool.active_count(), 0);
}

TEST(RedisPoolTest, ExhaustedAtOnceWhenMaxActiveReached) {
  RedisServer server;
  auto pool = UsePool(server, "", 1);
  {
    RedisPool::Conn held = pool->Borrow();
    ASSERT_TRUE(held.ok()) << held.status().message();

    RedisPool::Conn second = pool->Borrow();
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(), "redis: connection pool exhausted");
    EXPECT_EQ(second.Command({"PING"}).status().message(), "redis: connection pool exhausted");

    auto set = PoolSet(pool, "k", "abcd");
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(set.status().message(), "redis: connection pool exhausted");
  }
  // Handed back: usable again.
  EXPECT_TRUE(PoolSet(pool, "k", "abcd").ok());
  EXPECT_EQ(pool->active_count(), 1);
}

TEST(RedisPoolTest, ExhaustedWhileAnotherThreadHoldsTheConnection) {
  RedisServer server;
  RedisPool pool(Options(server, 20, 1));
  std::promise<void> borrowed, done;
  std::thread holder([&] {
    RedisPool::Conn conn = pool.Borrow();
    borrowed.set_value();
    done.get_future().wait();
  });
  borrowed.get_future().wait();
  RedisPool::Conn conn = pool.Borrow();
  EXPECT_EQ(conn.status().message(), "redis: connection pool exhausted");
  done.set_value();
  holder.join();
  EXPECT_TRUE(pool.Borrow().ok());
}

TEST(RedisPoolTest, IdleConnectionsKilledByTheServerAreReplaced) {
  RedisServer server;
  RedisPool pool(Options(server, 20, 0));
  {
    RedisPool::Conn a = pool.Borrow();
    RedisPool::Conn b = pool.Borrow();
    ASSERT_TRUE(a.Command({"PING"}).ok());
    ASSERT_TRUE(b.Command({"PING"}).ok());
  }
  ASSERT_EQ(pool.idle_count(), 2);
  ASSERT_EQ(server.Cli({"CLIENT", "KILL", "TYPE", "normal"}), "2");

  RedisPool::Conn conn = pool.Borrow();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto r = conn.Command({"set", "k", "v"});
  EXPECT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(pool.active_count(), 1);
  EXPECT_EQ(pool.idle_count(), 0);
  conn.Release();

  // A command that consumes its key runs once, on the replacement.
  ASSERT_EQ(server.Cli({"CLIENT", "KILL", "TYPE", "normal"}), "1");
  conn = pool.Borrow();
  r = conn.Command({"getdel", "k"});
  EXPECT_EQ(r.value(), "v") << r.status().message();
  bool nil = false;
  r = conn.Command({"get", "k"}, &nil);
  EXPECT_TRUE(r.ok() && nil);
  EXPECT_EQ(pool.active_count(), 1);
}

TEST(RedisPoolTest, BrokenConnectionIsClosedOnHandBackErrorReplyIsNot) {
  RedisServer server;
  RedisPool pool(Options(server, 20, 0));
  {
    RedisPool::Conn conn = pool.Borrow();
    auto r = conn.Command({"NOSUCHCOMMAND"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().rfind("ERR unknown command", 0), 0u) << r.status().message();
  }
  EXPECT_EQ(pool.idle_count(), 1);
  {
    // The link breaks after the idle connection passed its PING test: the
    // caller sees the failure, and the connection is not kept.
    RedisPool::Conn conn = pool.Borrow();
    ASSERT_TRUE(conn.Command({"PING"}).ok());
    ASSERT_EQ(server.Cli({"CLIENT", "KILL", "TYPE", "normal"}), "1");
    auto r = conn.Command({"PING"});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.status().message().empty());
  }
  EXPECT_EQ(pool.idle_count(), 0);
  EXPECT_EQ(pool.active_count(), 0);
}

TEST(RedisPoolTest, IdleLimitClosesTheLongestIdle) {
  RedisServer server;
  RedisPool pool(Options(server, 2, 0));
  std::vector<std::string> ids;
  {
    std::vector<RedisPool::Conn> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(pool.Borrow());
      ids.push_back(conns.back().Command({"CLIENT", "ID"}).value());
    }
    for (auto& c : conns) c.Release();  // released in order: ids[0] idles longest
  }
  EXPECT_EQ(pool.idle_count(), 2);
  EXPECT_EQ(pool.active_count(), 2);
  RedisPool::Conn x = pool.Borrow();
  RedisPool::Conn y = pool.Borrow();
  std::set<std::string> kept = {x.Command({"CLIENT", "ID"}).value(),
                                y.Command({"CLIENT", "ID"}).value()};
  EXPECT_EQ(kept, (std::set<std::string>{ids[1], ids[2]}));
}

TEST(RedisPoolTest, ZeroIdleKeepsNothing) {
  RedisServer server;
  RedisPool pool(Options(server, 0, 0));
  EXPECT_TRUE(pool.Borrow().Command({"PING"}).ok());
  EXPECT_EQ(pool.idle_count(), 0);
  EXPECT_EQ(pool.active_count(), 0);
}

TEST(RedisPoolTest, ConcurrentUseKeepsTheBookkeeping) {
  RedisServer server;
  RedisPool pool(Options(server, 3, 4));
  std::atomic<int> exhausted{0}, other_errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        RedisPool::Conn conn = pool.Borrow();
        auto r = conn.Command({"SET", "k" + std::to_string(t), std::to_string(i)});
        if (r.ok()) continue;
        if (r.status().message() == "redis: connection pool exhausted") {
          ++exhausted;
        } else {
          ++other_errors;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other_errors, 0);
  EXPECT_LE(pool.idle_count(), 3);
  EXPECT_EQ(pool.active_count(), pool.idle_count());
}

TEST(RedisPoolTest, BadAddressIsAnError) {
  for (const std::string host : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:99999"}) {
    RedisPoolOptions o;
    o.host = host;
    RedisPool pool(o);
    RedisPool::Conn conn = pool.Borrow();
    EXPECT_FALSE(conn.ok()) << host;
    EXPECT_EQ(pool.active_count(), 0);
  }
}

// A listener whose accept queue is full: one more connect to it hangs in
// the handshake, as one to a host that drops packets would.
class FullBacklog {
 public:
  FullBacklog() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FullBacklog() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// Every wait on the server has the deadline: a connect that never completes,
// a server that accepts and never answers, and a real server that stalls.
// The command fails like any store error, and its connection is closed, so
// a reply that comes late can never answer a later command.
TEST(RedisPoolTest, EveryWaitEndsAtTheTimeout) {
  RedisServer server;
  ScriptedPeer silent([](const std::string&) { return std::nullopt; });
  FullBacklog full;
  struct Case {
    std::string name;
    std::string host;
    std::function<void()> before;
  };
  std::shared_ptr<const RedisPool> pool;  // the last case's: the stalled server's
  for (const Case& c : std::vector<Case>{
           {"connect", full.address(), [] {}},
           {"silent server", silent.address(), [] {}},
           {"stalled server", server.address(),
            [&server] { server.Cli({"CLIENT", "PAUSE", "700", "ALL"}); }},
       }) {
    SCOPED_TRACE(c.name);
    RedisPoolOptions o;
    o.host = c.host;
    o.timeout = std::chrono::milliseconds(200);
    pool = std::make_shared<const RedisPool>(o);
    c.before();
    auto set = PoolSet(pool, "k", "abcd");
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(set.status().message(), "redis: timed out after 200 ms");
    EXPECT_EQ(pool->active_count(), 0);
  }
  // Once the stalled server goes on, fresh connections get their own replies.
  ASSERT_TRUE(server.WaitUntilAnswering());
  server.Cli({"SET", "k2", "v2"});
  auto get = PoolGet(pool, "k2");
  EXPECT_TRUE(get.ok()) << get.status().message();
  EXPECT_EQ(get.value(), "v2");
}

// A stalled server costs a command one wait, not one per idle connection:
// the PING test that runs out of time ends the command.
TEST(RedisPoolTest, StalledServerCostsOneWaitNotOnePerIdleConnection) {
  RedisServer server;
  RedisPoolOptions o = Options(server, 20, 0);
  o.timeout = std::chrono::milliseconds(200);
  RedisPool pool(o);
  {
    std::vector<RedisPool::Conn> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(pool.Borrow());
      ASSERT_TRUE(conns.back().Command({"PING"}).ok());
    }
  }
  ASSERT_EQ(pool.idle_count(), 4);
  server.Cli({"CLIENT", "PAUSE", "500", "ALL"});
  auto r = pool.Borrow().Command({"GET", "k"});
  EXPECT_EQ(r.status().message(), "redis: timed out after 200 ms");
  EXPECT_EQ(pool.idle_count(), 3);
  EXPECT_EQ(pool.active_count(), 3);
}

}  // namespace
}  // namespace glyphgate::server
