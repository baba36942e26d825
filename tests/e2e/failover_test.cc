// Two glyphgate instances behind nginx (round robin) on a Redis master with
// one replica and three sentinels, all started here on loopback: a captcha
// issued on one instance is answered on the other, and when the master is
// killed, both instances answer quickly through the failover and issue
// again once the replica is promoted, with no restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/sentinel_group.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/standin_waf.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Reply {
  int status = 0;  // 0: no complete reply within the time limit
  std::string location;
  std::string body;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:`port`; every
// wait is bounded by `limit`.
Reply Http(int port, const std::string& method, const std::string& target,
           const std::string& form = "", milliseconds limit = milliseconds(3000)) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\n";
    if (!form.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    }
    request += "\r\n" + form;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      const auto deadline = Clock::now() + limit;
      char buf[4096];
      ssize_t n;
      while (Clock::now() < deadline && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        raw.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(head_end + 4);
  std::smatch m;
  const std::string head = raw.substr(0, head_end);
  if (std::regex_search(head, m, std::regex("\r\n[Ll]ocation: *([^\r]*)"))) reply.location = m[1];
  return reply;
}

// nginx with the shipped server block, its proxy_pass pointed at an
// upstream of every instance (nginx's default balancing: round robin).
class Nginx {
 public:
  Nginx(int port, const std::vector<int>& upstreams) {
    std::string block =
        ReadFile(std::string(GLYPHGATE_SOURCE_DIR) + "/deploy/nginx/glyphgate.conf");
    block = std::regex_replace(block, std::regex("listen 80;"),
                               "listen 127.0.0.1:" + std::to_string(port) + ";");
    block = std::regex_replace(block, std::regex("http://127\\.0\\.0\\.1:8080"),
                               "http://glyphgate_instances");
    std::string upstream = "upstream glyphgate_instances {\n";
    for (int p : upstreams) upstream += "  server 127.0.0.1:" + std::to_string(p) + ";\n";
    upstream += "}\n";
    dir_.Write("server.conf", upstream + block);
    const std::string d = dir_.path().string();
    std::string conf = "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " +
                       d + "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n" +
                       " access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string(" ") + temp + "_temp_path " + d + "/" + temp + ";\n";
    }
    conf += " include " + d + "/server.conf;\n}\n";
    dir_.Write("nginx.conf", conf);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(),
              "-e", (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && Http(port, "GET", "/").status == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string ErrorLog() const { return dir_.Read("error.log"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

constexpr char kUser[] = "gate";
constexpr char kToken[] = "tok";
// base64url("http://example.com/back") with padding.
constexpr char kFrom[] = "aHR0cDovL2V4YW1wbGUuY29tL2JhY2s=";

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "apt-get install nginx-light";
    for (auto* instance : {&a_, &b_}) {
      ServiceOptions options;
      options.conf = {{"redis_sentinels", group_.sentinels()},
                      {"redis_timeout_ms", "300"},
                      {"base_url", "/captcha"},
                      {"redirect_sleep", "0"},
                      {"waf_undirect_api", waf_.url()},
                      {"waf_undirect_api_user", kUser},
                      {"waf_undirect_api_token", kToken}};
      *instance = std::make_unique<Service>(options);
      ASSERT_TRUE((*instance)->Start()) << (*instance)->Stderr();
    }
    front_port_ = FreePort();
    nginx_ = std::make_unique<Nginx>(front_port_, std::vector<int>{a_->port(), b_->port()});
  }

  // The answer stored under `hash` on the server at `port`; "" when none.
  static std::string Stored(int port, const std::string& hash) {
    try {
      return SentinelGroup::Cli(port, {"GET", hash});
    } catch (const std::runtime_error&) {
      return "";
    }
  }

  SentinelGroup group_;
  StandInWaf waf_{kUser, kToken};
  std::unique_ptr<Service> a_, b_;
  std::unique_ptr<Nginx> nginx_;
  int front_port_ = 0;
};

TEST_F(FailoverTest, CaptchaIssuedOnOneInstanceIsAnsweredOnTheOther) {
  const int master = group_.first_master_port();
  // Directly: issued by A, checked by B, and the other way round.
  for (auto [issuer, checker] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    Reply created = Http(issuer->port(), "GET", "/captcha/create");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string answer = Stored(master, created.body);
    ASSERT_EQ(answer.size(), 4u) << created.body;
    Reply checked = Http(checker->port(), "POST", "/captcha/check",
                         "hash=" + created.body + "&value=" + answer + "&from=" + kFrom);
    EXPECT_EQ(checked.status, 302);
    EXPECT_EQ(checked.location, "http://example.com/back");
  }
  EXPECT_EQ(waf_.released().size(), 2u);

  // Through nginx: consecutive requests go to alternate instances, and a
  // captcha checked on whichever instance nginx picks passes.
  waf_.Clear();
  for (int i = 0; i < 4; ++i) {
    Reply created = Http(front_port_, "GET", "/captcha/create");
    ASSERT_EQ(created.status, 200) << created.body << nginx_->ErrorLog();
    const std::string answer = Stored(master, created.body);
    ASSERT_EQ(answer.size(), 4u);
    Reply checked = Http(front_port_, "POST", "/captcha/check",
                         "hash=" + created.body + "&value=" + answer + "&from=" + kFrom);
    EXPECT_EQ(checked.status, 302);
  }
  EXPECT_EQ(waf_.released(), std::vector<std::string>(4, "127.0.0.1"));
}

// The master is killed under a steady trickle of visitors on both
// instances. Every request gets its answer quickly: a captcha, or 503
// "store unavailable" while no master is reachable. Once the sentinels have
// promoted the replica, both instances issue captchas again, stored on the
// new master.
TEST_F(FailoverTest, MasterKilledCostsAShortGapOfQuick503s) {
  const int old_master = group_.first_master_port();
  const int replica = group_.replica_ports()[0];
  for (auto* s : {a_.get(), b_.get()}) {
    ASSERT_EQ(Http(s->port(), "GET", "/captcha/create").status, 200);
  }

  std::atomic<int64_t> promoted_ms{-1};
  const auto killed = Clock::now();
  group_.Kill(old_master);
  std::thread watcher([&] {
    if (group_.WaitForNewMaster(old_master, milliseconds(30000)) != 0) {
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
  Service* instances[2] = {a_.get(), b_.get()};
  const auto give_up = killed + std::chrono::seconds(40);
  while (Clock::now() < give_up && (seen[0].first_ok_ms < 0 || seen[1].first_ok_ms < 0)) {
    for (int i = 0; i < 2; ++i) {
      if (seen[i].first_ok_ms >= 0) continue;
      const auto sent = Clock::now();
      Reply r = Http(instances[i]->port(), "GET", "/captcha/create");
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
    EXPECT_GE(seen[i].first_ok_ms, 0) << "never issued again";
    // Both come back within a bounded time of the promotion.
    EXPECT_LE(seen[i].first_ok_ms, promoted_ms + 5000);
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
    Reply r = Http(front_port_, "GET", "/captcha/create");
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

  const int old_master = group_.first_master_port();
  group_.Kill(old_master);
  ASSERT_NE(group_.WaitForNewMaster(old_master, milliseconds(30000)), 0);
  // The counters written before the kill may or may not have reached the
  // replica; either way the limit holds across both instances afterwards.
  Reply r;
  for (int i = 0; i < 200 && (r = Http(a_->port(), "GET", "/captcha/create")).status == 503; ++i) {
    std::this_thread::sleep_for(milliseconds(25));
  }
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
