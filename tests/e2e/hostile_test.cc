// Hostile clients against the real binary, with small limits so that each
// row is quick. Every row checks what the attacker meets (a status, a
// close), that a normal visitor is still served afterwards, and that the
// service's resident memory stays bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/scripted_peer.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 40;
constexpr char kBase[] = "/captcha";
// How much the service may grow over its size after start-up.
constexpr long kRssSlackKiB = 32 * 1024;

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What a raw client saw: the bytes until the server closed (or the
// deadline), and whether it closed.
struct Seen {
  std::string reply;
  bool closed = false;
  size_t sent = 0;
};

// Drives one connection: `next(elapsed)` gives the bytes to send now ("" for
// none) while the server's bytes are read, until the server closes or
// `limit` passes. Sending stops at the first failure.
Seen Drive(int port, const std::function<std::string(Clock::duration)>& next,
           std::chrono::milliseconds limit) {
  Seen seen;
  int fd = ConnectLoopback(port);
  if (fd < 0) return seen;
  const auto start = Clock::now();
  bool can_send = true;
  char buf[16384];
  while (Clock::now() - start < limit) {
    if (can_send) {
      std::string out = next(Clock::now() - start);
      if (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) can_send = false;
        if (n > 0) seen.sent += static_cast<size_t>(n);
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      seen.closed = true;
      break;
    }
    seen.reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return seen;
}

// Sends `bytes` at once, then reads until the close.
Seen SendOnce(int port, const std::string& bytes, std::chrono::milliseconds limit = 60s) {
  bool sent = false;
  return Drive(
      port,
      [&](Clock::duration) {
        if (sent) return std::string();
        sent = true;
        return bytes;
      },
      limit);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class HostileTest : public E2eSuite<HostileTest> {
 public:
  static void SetUpTestSuite() {
    // A WAF that takes connections and never answers: a hung WAF.
    waf_ = new ScriptedPeer(
        ScriptedPeer::Http([](const std::string&) { return std::optional<std::string>(); }));
    E2eSuite::SetUpTestSuite();
    if (!stack().started()) return;
    ASSERT_TRUE(VisitorServed());
    // The service renders its voices in the background once it listens; a
    // recording in each voice waits for it, so the baseline is taken with
    // both voices in memory.
    for (const char* lang : {"en", "zh"}) {
      EXPECT_TRUE(Eventually(
          [&] {
            auto created = Client().Get(std::string(kBase) + "/create");
            if (!created || created->status != 200) return false;
            auto wav = Client().Get(std::string(kBase) + "/audio?hash=" + created->body + "&lang=" + lang);
            return wav && wav->status == 200;
          },
          120s, 100ms))
          << lang;
    }
    baseline_kib_ = RssKiB(service().pid());
  }
  static void TearDownTestSuite() {
    E2eSuite::TearDownTestSuite();
    delete waf_;
    waf_ = nullptr;
  }
  static E2eStackOptions StackOptions() {
    E2eStackOptions o{.waf = false};
    o.conf = {{"base_url", kBase},
              {"max_connections", std::to_string(kMaxConnections)},
              {"header_timeout_second", "1"},
              {"idle_timeout_second", "2"},
              {"write_timeout_second", "1"},
              {"waf_undirect_api", "http://" + waf_->address() + "/api/unredirect_ip"},
              {"waf_timeout_ms", "500"},
              {"redis_timeout_ms", "300"},
              {"redirect_sleep", "0"}};
    return o;
  }

 protected:
  void TearDown() override {
    // Every row: the service still serves a visitor, and has not grown.
    EXPECT_TRUE(service().Running());
    // Connections a row left behind may hold the cap for a moment.
    EXPECT_TRUE(Eventually([] { return VisitorServed(); }, 60s, 100ms));
    const long rss = RssKiB(service().pid());
    EXPECT_LT(rss, baseline_kib_ + kRssSlackKiB) << "after start-up: " << baseline_kib_ << " KiB";
  }

  static int port() { return service().port(); }
  static HttpClient Client() { return HttpClient("127.0.0.1", port()); }

  // A captcha issued and its image drawn.
  static bool VisitorServed() {
    auto created = Client().Get(std::string(kBase) + "/create");
    if (!created || created->status != 200 || created->body.size() != 16) return false;
    auto image = Client().Get(std::string(kBase) + "/get?hash=" + created->body);
    return image && image->status == 200 &&
           image->get_header_value("Content-Type") == "image/jpeg";
  }

  static std::string Request(const std::string& path, const std::string& extra = "") {
    return "GET " + std::string(kBase) + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  }

  inline static ScriptedPeer* waf_ = nullptr;
  inline static long baseline_kib_ = 0;
};

TEST_F(HostileTest, HeaderFlood) {
  // Header lines of 8 KB, without end: refused at the head's limit, and the
  // connection closes instead of growing the service.
  const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
  bool first = true;
  Seen seen = Drive(
      port(),
      [&](Clock::duration) {
        std::string out = first ? "GET / HTTP/1.1\r\nHost: x\r\n" + line : line;
        first = false;
        return out;
      },
      60s);
  EXPECT_TRUE(StartsWith(seen.reply, "HTTP/1.1 431 ")) << seen.reply.substr(0, 40);
  EXPECT_TRUE(seen.closed);
  EXPECT_LT(seen.sent, 1u << 20);
}

TEST_F(HostileTest, SlowDribble) {
  // One header line every 200 ms: the head's deadline (1 s) counts from its
  // first byte, not from the last line.
  int lines = 0;
  auto last = Clock::duration::zero();
  Seen seen = Drive(
      port(),
      [&](Clock::duration elapsed) {
        if (lines > 0 && elapsed - last < 200ms) return std::string();
        last = elapsed;
        return lines++ == 0 ? std::string("GET / HTTP/1.1\r\n") : "X-" + std::to_string(lines) + ": 1\r\n";
      },
      60s);
  EXPECT_TRUE(StartsWith(seen.reply, "HTTP/1.1 408 ")) << seen.reply.substr(0, 40);
  EXPECT_TRUE(seen.closed);
  // A deadline that restarted with every line would let the dribble run to
  // the end (300 lines); a loaded machine may stretch the 1 s by a lot.
  EXPECT_LT(lines, 100);
}

TEST_F(HostileTest, IdleFloodBeyondMaxConnections) {
  std::vector<int> fds;
  for (int i = 0; i < kMaxConnections + 20; ++i) fds.push_back(ConnectLoopback(port()));
  std::vector<bool> closed(fds.size(), false);
  auto closed_count = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) {
      pollfd p{fds[i], POLLIN, 0};
      char c;
      if (!closed[i] && ::poll(&p, 1, 0) == 1 && ::recv(fds[i], &c, 1, 0) == 0) closed[i] = true;
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  // The connections over the cap (the last 20 accepted) are closed at once,
  // the others when their head's deadline (1 s) passes. Without the cap all
  // would close by that deadline, the earliest first: so when the last 20
  // are closed, some of the first ones must still be open.
  EXPECT_TRUE(Eventually([&] { return closed_count(kMaxConnections, fds.size()) == 20; }))
      << closed_count(kMaxConnections, fds.size());
  EXPECT_LT(closed_count(0, kMaxConnections), size_t{kMaxConnections});
  EXPECT_TRUE(Eventually([&] { return closed_count(0, kMaxConnections) == size_t{kMaxConnections}; }));
  for (int fd : fds) ::close(fd);
}

TEST_F(HostileTest, HungWaf) {
  // A right answer whose release call never gets a reply: the visitor is
  // still sent on once the release has timed out, and others are served
  // meanwhile.
  auto created = Client().Get(std::string(kBase) + "/create");
  ASSERT_TRUE(created);
  const std::string hash = created->body;
  const std::string answer = redis().Cli({"get", hash});
  auto check = std::async(std::launch::async, [&] {
    HttpClient client = Client();
    client.set_timeout(60s);
    return client.Post(std::string(kBase) + "/check",
                         "hash=" + hash + "&value=" + answer + "&from=aHR0cDovL2EvYg%3D%3D",
                         "application/x-www-form-urlencoded");
  });
  EXPECT_TRUE(VisitorServed());
  auto res = check.get();
  ASSERT_TRUE(res) << "no reply while the WAF hangs";
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "http://a/b");
}

TEST_F(HostileTest, HungRedis) {
  redis().Pause();
  // Files need no store: served while the store hangs.
  auto file = Client().Get(std::string(kBase) + "/tpl/style.css");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  // Issuing fails like any store failure once the store's deadline passes.
  HttpClient client = Client();
  client.set_timeout(60s);
  auto created = client.Get(std::string(kBase) + "/create");
  redis().Resume();
  ASSERT_TRUE(created) << "no reply while the store hangs";
  EXPECT_EQ(created->status, 503);
  EXPECT_EQ(created->body, "store unavailable");
}

TEST_F(HostileTest, HeadAndBodyOverTheirLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"head", Request("/create", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"), "431"},
      {"declared body",
       "POST " + std::string(kBase) + "/check HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n",
       "413"},
      {"chunked body",
       "POST " + std::string(kBase) +
           "/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11000\r\n" +
           std::string(0x11000, 'a') + "\r\n0\r\n\r\n",
       "413"},
  };
  for (const auto& c : cases) {
    Seen seen = SendOnce(port(), c.bytes);
    EXPECT_TRUE(StartsWith(seen.reply, std::string("HTTP/1.1 ") + c.status + " "))
        << c.name << ": " << seen.reply.substr(0, 40);
    EXPECT_TRUE(seen.closed) << c.name;
  }
}

TEST_F(HostileTest, PipelinedRequests) {
  Seen seen = SendOnce(port(), Request("/tpl/style.css") + Request("/create") +
                                   Request("/nothing", "Connection: close\r\n"));
  EXPECT_TRUE(seen.closed);
  std::vector<std::string> statuses;
  for (size_t at = seen.reply.find("HTTP/1.1 "); at != std::string::npos;
       at = seen.reply.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(seen.reply.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404"})) << seen.reply;
}

TEST_F(HostileTest, MalformedRequestLines) {
  for (const std::string& bytes : std::vector<std::string>{
           "GARBAGE\r\n\r\n",
           "GET\r\n\r\n",
           "GET /captcha/create\r\n\r\n",
           "GET /captcha/create HTTP/1.1 extra\r\nHost: x\r\n\r\n",
           "GET /captcha/cre ate HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /captcha/create HTTP/9.9\r\nHost: x\r\n\r\n",
           std::string("GET /captcha/\0create HTTP/1.1\r\n\r\n", 33),
           "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03",
           "BREW /captcha/create HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    Seen seen = SendOnce(port(), bytes);
    EXPECT_TRUE(StartsWith(seen.reply, "HTTP/1.1 400 ")) << bytes << ": " << seen.reply.substr(0, 40);
    EXPECT_TRUE(seen.closed) << bytes;
  }
}

}  // namespace
}  // namespace glyphgate::testing
