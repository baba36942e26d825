// The per-client limits' cost beside the store's own commands, on one
// private redis-server over loopback: each pair is the same request with
// its limit off (the plain command) and on (the script, never refusing).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "server/limits.h"
#include "server/redis_pool.h"

namespace glyphgate::server {
namespace {

constexpr char kHash[] = "AaCcDdEeFfGgHhJj";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// redis-server on a free port for the whole run, stopped at exit.
class Redis {
 public:
  Redis() : port_(FreePort()) {
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--dir", "/tmp", "--logfile", "",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    RedisPoolOptions o;
    o.host = "127.0.0.1:" + port;
    o.max_active = 0;
    pool_ = std::make_shared<const RedisPool>(o);
    for (int i = 0; i < 200 && !pool_->Borrow().Command({"PING"}).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Redis() {
    // The server's own time per command, free of the client's and the
    // scheduler's noise.
    auto reply = pool_->Borrow().Command({"INFO", "commandstats"});
    const std::string stats = reply.ok() ? *reply : std::string();
    for (const char* name : {"get", "getdel", "set", "evalsha", "eval"}) {
      const std::string tag = std::string("cmdstat_") + name + ":";
      size_t at = stats.find(tag);
      if (at == std::string::npos) continue;
      size_t end = stats.find('\r', at);
      std::printf("redis %s\n", stats.substr(at, end - at).c_str());
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::shared_ptr<const RedisPool>& pool() const { return pool_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::shared_ptr<const RedisPool> pool_;
};

Redis& Server() {
  static Redis redis;
  return redis;
}

// Limits that never refuse (counts far beyond any run), or all off.
Limits& Make(bool on) {
  static Limits limited = [] {
    LimitOptions o;
    o.issue_per_minute = o.wrong_per_window = o.draws_per_captcha = int64_t{1} << 60;
    return Limits(o, Server().pool());
  }();
  static Limits plain = [] {
    LimitOptions o{0, 0, 0};
    o.pow_step_bits = 0;
    return Limits(o, Server().pool());
  }();
  return on ? limited : plain;
}

void BM_Get(benchmark::State& state) {
  Limits& limits = Make(state.range(0) != 0);
  (void)Server().pool()->Borrow().Command({"SET", kHash, "ab3d", "EX", "3600"});
  for (auto _ : state) benchmark::DoNotOptimize(limits.Draw(kHash));
}
BENCHMARK(BM_Get)->ArgName("limits")->Arg(0)->Arg(1);

// An unknown hash, as a guessing client posts: GETDEL alone, or the
// script that looks the captcha up (and finds none, so counts nothing).
void BM_CheckWrong(benchmark::State& state) {
  Limits& limits = Make(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(limits.Check("198.51.100.7", "ZZZZZZZZZZZZZZZZ", "x", [] { return -1; }));
  }
}
BENCHMARK(BM_CheckWrong)->ArgName("limits")->Arg(0)->Arg(1);

// Issuing: the store's SET alone, or the script that counts the issue,
// reckons the work and stores the answer.
void BM_Issue(benchmark::State& state) {
  Limits& limits = Make(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(limits.Issue("198.51.100.7", kHash, "ab3d", 60));
}
BENCHMARK(BM_Issue)->ArgName("limits")->Arg(0)->Arg(1);

}  // namespace
}  // namespace glyphgate::server

BENCHMARK_MAIN();
