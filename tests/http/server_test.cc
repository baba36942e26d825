// The HTTP core's limits and deadlines, through a LocalServer and raw
// sockets: what a client meets at each limit, and that the server goes on
// serving others.
#include "http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/form.h"
#include "http/head.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/local_server.h"
#include "tests/fixtures/wait.h"
#include "tests/fixtures/read_request.h"

namespace glyphgate::http {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::RawExchange;
using testing::ReadOutcome;
using testing::ReadRequestFrom;

// A server with an inline "/echo" (the method, path and body) and a small
// limit set.
void EchoRoutes(Server& s) {
  // The method, path and body are joined by single spaces, so a GET with no body ends in a
  // trailing space ("GET /echo "). The pipelining test expects exactly that.
  s.router().Exact("/echo", {"echo", [](const Request& req, Response& res) {
                               res.body = req.method + " " + req.path + " " + req.body;
                             }});
}

// The short timers keep the timeout tests quick, and a single I/O thread serves all connections.
ServerOptions Small() {
  ServerOptions o;
  // The cap of 8 is what IdleConnectionsAndTheConnectionCap opens ten connections against.
  o.limits.max_connections = 8;
  // The 300 ms header and idle deadlines close idle sockets and turn unfinished requests into 408
  // in the tests below.
  o.limits.header_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  o.limits.write_timeout = 300ms;
  o.io_threads = 1;
  o.drain_limit = 2s;
  return o;
}

// Small, with time limits no busy machine reaches: for tests whose
// requests must not be cut off by a header or idle timer while a loaded
// machine schedules the client late.
ServerOptions Patient() {
  // Starting from Small keeps the connection cap, the thread count and the drain limit; only the
  // three timers grow.
  ServerOptions o = Small();
  o.limits.header_timeout = 30s;
  o.limits.idle_timeout = 30s;
  o.limits.write_timeout = 30s;
  return o;
}

// Whether the peer closes `fd` before `limit` passes (reading and dropping
// whatever comes first).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  // There is one deadline for the whole wait. Each pass polls only for the time still left, so a
  // peer that keeps sending cannot stretch the wait past limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 at the deadline and -1 on error, and both count as still open. With a limit
    // of 0 this is a single check that does not block.
    if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) return false;
    // recv returns 0 on an orderly close and a negative value on a reset or other error; both
    // count as closed. Data that arrives is dropped and the loop polls again.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Through the server's own reads, over bytes in memory.
TEST(ReadRequestTest, Table) {
  struct Case {
    std::string bytes;
    ReadOutcome::Kind kind;
    int status;
  };
  // The status is 0 unless the outcome is kRefused. Per the cases, a head or body that is not yet
  // complete asks for more bytes. A malformed line, an unsupported version, a bad header name or
  // byte, a NUL in the target and a duplicate Content-Length are refused with 400. A head that is
  // too large gets 431, and a declared or chunked body over kMaxBodyBytes gets 413.
  const Case cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", ReadOutcome::Kind::kComplete, 0},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ReadOutcome::Kind::kComplete, 0},
      {"GET / HTTP/1.1\r\nHost: h\r\n", ReadOutcome::Kind::kNeedMore, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", ReadOutcome::Kind::kNeedMore, 0},
      {"GARBAGE\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET /a b HTTP/1.1\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/1.2\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/2.0\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", ReadOutcome::Kind::kRefused, 400},
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), ReadOutcome::Kind::kRefused, 400},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", ReadOutcome::Kind::kRefused, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       ReadOutcome::Kind::kRefused, 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       ReadOutcome::Kind::kRefused, 431},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       ReadOutcome::Kind::kRefused, 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(kMaxBodyBytes + 1, 'a') + "\r\n0\r\n\r\n",
       ReadOutcome::Kind::kRefused, 413},
  };
  for (const auto& c : cases) {
    ReadOutcome out = ReadRequestFrom(c.bytes);
    EXPECT_EQ(out.kind, c.kind) << c.bytes.substr(0, 60);
    EXPECT_EQ(out.status, c.status) << c.bytes.substr(0, 60);
  }
  // The target keeps its escapes, while path decodes the valid ones (%2F becomes /) and keeps %zz.
  // The header name matches in any case.
  ReadOutcome out = ReadRequestFrom(
      "POST /a%2Fb%zz?q=%41 HTTP/1.1\r\nhOsT: h\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n");
  ASSERT_EQ(out.kind, ReadOutcome::Kind::kComplete);
  EXPECT_EQ(out.request.method, "POST");
  EXPECT_EQ(out.request.target, "/a%2Fb%zz?q=%41");
  EXPECT_EQ(out.request.path, "/a/b%zz");  // a malformed escape stays
  EXPECT_EQ(out.request.query(), "q=%41");
  EXPECT_EQ(out.request.get_header_value("Host"), "h");
  EXPECT_EQ(out.request.body, "ok");
  // consumed is 31 bytes of request line, plus 9 and 19 of headers, plus 2 for the blank line and
  // 2 of body: 63, stopping where the next GET begins.
  EXPECT_EQ(out.consumed, 63u);  // the pipelined request after it is left alone
}

TEST(MultipartTest, FieldsFilesAndMalformedBodies) {
  // The boundary parameter is quoted here, and the parts are still found under b-1, so the quotes
  // are removed before matching.
  const std::string type = "multipart/form-data; boundary=\"b-1\"";
  // The preamble and the epilogue are ignored, and the CRLF before each delimiter is not part of
  // the content. A lowercase header name is accepted, and the filename's escaped quotes and its
  // semicolon are unescaped. Content that begins with the boundary text stays data.
  const std::string body =
      "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\ntwo\r\n"
      "--b-1\r\ncontent-disposition: form-data; name=\"f\"; filename=\"x;\\\"y\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n--b-1 is not a delimiter here\r\n--b-1--\r\nepilogue";
  auto parts = ParseMultipart(type, body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "one\r\ntwo");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[1].name, "f");
  EXPECT_EQ(parts[1].filename, "x;\"y\".txt");
  EXPECT_EQ(parts[1].content, "--b-1 is not a delimiter here");
  // Each of these yields no parts at all: a body with no closing delimiter, a body with no
  // delimiter, a type without a boundary, and a type that is not multipart/form-data.
  for (const auto& [t, b] : std::vector<std::pair<std::string, std::string>>{
           {type, "--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
           {type, "no delimiter at all"},
           {"multipart/form-data", body},   // no boundary
           {"text/plain; boundary=b-1", body},
       }) {
    EXPECT_TRUE(ParseMultipart(t, b).empty()) << t << " | " << b;
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  LocalServer server(EchoRoutes, Small());
  // All four requests go out in one write, so the server reads them from one buffer. The last
  // request asks for Connection: close, so the connection ends after the fourth reply.
  std::string reply = server.Raw(
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // These are the expected bodies in reply order. The HEAD entry is empty because no body is sent
  // for it, and the unknown path gets the 404 text.
  const std::string want[] = {"GET /echo ", "POST /echo body", "", "404 page not found\n"};
  size_t pos = 0;
  for (const auto& body : want) {
    size_t head_end = reply.find("\r\n\r\n", pos);
    ASSERT_NE(head_end, std::string::npos) << reply;
    std::string head = reply.substr(pos, head_end - pos);
    size_t len_at = head.find("Content-Length: ");
    ASSERT_NE(len_at, std::string::npos) << head;
    // 16 is the length of "Content-Length: ", so stoul starts at the digits and stops at the CR.
    size_t len = std::stoul(head.substr(len_at + 16));
    pos = head_end + 4;
    // An entry with an expected body moves pos past that many bytes. The empty HEAD entry moves
    // nothing, because its Content-Length of 11 (the length of "HEAD /echo ") is announced but no
    // body follows.
    if (head.find("HEAD") == std::string::npos && !body.empty()) {
      EXPECT_EQ(reply.substr(pos, len), body);
      pos += len;
    } else if (body.empty()) {
      EXPECT_EQ(len, 11u);  // "HEAD /echo ", not sent
    }
  }
  // Every byte of the reply is accounted for, so no extra or repeated reply followed the four.
  EXPECT_EQ(pos, reply.size());
}

TEST(ServerTest, LimitsOnTheRequest) {
  LocalServer server(EchoRoutes, Small());
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // Each case opens a fresh connection through RawExchange with up to 5 s to wait. With Small's
  // 300 ms header deadline, the two unfinished requests get their 408 well within that time. Every
  // refusal must also announce Connection: close.
  const Case cases[] = {
      {"head too large", "GET /echo HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"many header lines",
       "GET /echo HTTP/1.1\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 4000; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
         return lines;
       }() + "\r\n",
       "HTTP/1.1 431 "},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", "HTTP/1.1 413 "},
      {"malformed", "GET /echo HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown method", "BREW /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"version", "GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
      {"head never ends", "GET /echo HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"body never ends", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408 "},
  };
  for (const auto& c : cases) {
    std::string reply = RawExchange(server.port(), c.request, 5s);
    // rfind with position 0 returns 0 only when the reply starts with the status line.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.name << ": " << reply.substr(0, 40);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
  }
  // A body of exactly kMaxBodyBytes is accepted. The echo reply is "POST /echo " (11 bytes) plus
  // the body.
  auto res = server.Client().Post("/echo", std::string(kMaxBodyBytes, 'b'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 11 + kMaxBodyBytes);
}

TEST(ServerTest, IdleConnectionsAndTheConnectionCap) {
  {
    // Two over the cap of 8 are closed; the others, far from their idle
    // time here, stay open. Then the server takes new connections again.
    ServerOptions o = Small();
    // The chained assignment sets both deadlines to 600 s, so no timer closes the eight accepted
    // sockets during the test.
    o.limits.header_timeout = o.limits.idle_timeout = 600s;
    LocalServer server(EchoRoutes, o);
    std::vector<int> fds;
    // These only connect and send nothing, so the server sees ten connections and no requests.
    for (int i = 0; i < 10; ++i) fds.push_back(testing::ConnectLoopback(server.port()));
    std::vector<bool> closed(fds.size(), false);
    auto count_closed = [&] {
      // Each socket gets a check that does not wait. Once a socket is seen closed it stays counted
      // on later calls.
      for (size_t i = 0; i < fds.size(); ++i) closed[i] = closed[i] || ClosedWithin(fds[i], 0ms);
      return std::count(closed.begin(), closed.end(), true);
    };
    // The test waits for at least two closed sockets, then checks for exactly two: the pair over
    // the cap, and none of the eight kept.
    EXPECT_TRUE(testing::Eventually([&] { return count_closed() >= 2; }, 60s));
    EXPECT_EQ(count_closed(), 2);
    for (int fd : fds) ::close(fd);
    // After all ten are closed by the client, the server's count must reach zero before the new
    // request, so the cap is known to be free again.
    EXPECT_TRUE(testing::Eventually([&] { return server.server().connections() == 0; }, 60s));
    auto res = server.Client().Get("/echo");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Idle connections are closed once their time is up.
  LocalServer server(EchoRoutes, Small());
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(testing::ConnectLoopback(server.port()));
  int closed = 0;
  // With Small's 300 ms idle time, each socket should close long before the 60 s limit; the sum
  // counts how many did.
  for (int fd : fds) closed += ClosedWithin(fd, 60s) ? 1 : 0;
  EXPECT_EQ(closed, 3);
  for (int fd : fds) ::close(fd);
}

TEST(ServerTest, AClientThatDoesNotReadIsDropped) {
  std::atomic<bool> answered{false};
  LocalServer server(
      [&answered](Server& s) {
        s.router().Exact("/big", {"big", [&answered](const Request&, Response& res) {
                                    // 32 << 20 bytes is far more than the small receive buffer set
                                    // below can take while the client reads nothing, so the write
                                    // stalls.
                                    res.body.assign(32 << 20, 'x');
                                    answered = true;
                                  }});
      },
      Small());
  int fd = testing::ConnectLoopback(server.port());
  // The client never reads, so the server's write of the large reply cannot finish.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Once the reply is being written (the connection is counted), the
  // writing deadline drops it.
  ASSERT_TRUE(testing::Eventually([&] { return answered.load(); }, 60s));
  // The count reaches zero only when the 300 ms write deadline drops the stalled connection.
  EXPECT_TRUE(testing::Eventually([&] { return server.server().connections() == 0; }, 60s));
  ::close(fd);
}

// A pool of one thread and no queue room: while its thread is taken, the
// next request gets 503 with Retry-After at once; an inline route and a
// delayed reply hold no pool thread.
TEST(ServerTest, AFullPoolAnswers503AndADelayedReplyHoldsNoThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> later_ran{false};
  LocalServer server(
      [&](Server& s) {
        // The pool pointer is the third field of both routes below, so /block and /later run on
        // its one thread. /echo, added without a pool, runs inline.
        BlockingPool* pool = s.AddPool("one", 1, 0);
        s.router().Exact("/block", {"block",
                                    [&](const Request&, Response& res) {
                                      entered = true;
                                      std::unique_lock<std::mutex> lock(mu);
                                      // The handler holds the pool's only thread until the test
                                      // sets release under mu and notifies.
                                      cv.wait(lock, [&] { return release; });
                                      res.body = "done";
                                    },
                                    pool});
        s.router().Exact("/later", {"later",
                                    [&](const Request&, Response& res) {
                                      // The handler returns at once and leaves the 2 s wait to its
                                      // reply, so the pool thread is free for /block while
                                      // /later's reply is still pending.
                                      res.delay = 2s;
                                      res.body = "later";
                                      later_ran = true;
                                    },
                                    pool});
        EchoRoutes(s);
      },
      Patient());
  // With no queue room a job is taken only while the pool's thread waits
  // for one, and on a loaded machine that thread may not be waiting yet
  // (just started, or still on its way back from the last job): a request
  // refused with 503 for that reason is sent again.
  auto send_until = [&](const char* target, std::atomic<bool>& ran) {
    std::future<testing::ClientResult> reply;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          if (ran) return true;
          if (!reply.valid() || reply.wait_for(0s) == std::future_status::ready) {
            reply = std::async(std::launch::async, [&] { return server.Client().Get(target); });
          }
          return ran.load();
        },
        60s, 1ms));
    // The future of the request that reached the handler is returned.
    return reply;
  };
  auto later = send_until("/later", later_ran);
  // The delayed reply is still waiting, but its thread takes the next job.
  auto blocked = send_until("/block", entered);
  ASSERT_TRUE(later_ran && entered);
  // The only thread is held by /block and there is no queue room, so this request is refused at
  // once.
  auto refused = server.Client().Get("/block");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  // The inline route is still served while the pool is full.
  auto inline_route = server.Client().Get("/echo");
  ASSERT_TRUE(inline_route);
  EXPECT_EQ(inline_route->status, 200);
  {
    // release is set under the mutex so the waiting handler cannot miss the change between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once released, the held request finishes with its body.
  auto done = blocked.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
  auto res = later.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "later");
}

TEST(ServerTest, StopFinishesRequestsInFlightAndRefusesNewOnes) {
  std::atomic<bool> entered{false};
  auto server = std::make_unique<LocalServer>(
      [&entered](Server& s) {
        // Two threads and room for four queued jobs, enough that the single /slow request is taken
        // at once.
        BlockingPool* pool = s.AddPool("p", 2, 4);
        s.router().Exact("/slow", {"slow",
                                   [&entered](const Request&, Response& res) {
                                     entered = true;
                                     std::this_thread::sleep_for(300ms);
                                     res.body = "finished";
                                   },
                                   pool});
      },
      Small());
  const int port = server->port();
  // An open connection that sends nothing; Stop must close it.
  int idle = testing::ConnectLoopback(port);
  auto slow = std::async(std::launch::async, [port] {
    return testing::HttpClient("127.0.0.1", port).Get("/slow");
  });
  // Stop is called only after the handler has started, so the request is in flight during the
  // stop.
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }, 60s, 1ms));
  // While the handler sleeps its 300 ms, the reply still completes, the idle socket is closed and
  // the port refuses new connections.
  server->server().Stop();
  auto res = slow.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "finished");
  EXPECT_TRUE(ClosedWithin(idle, 60s));
  ::close(idle);
  // ConnectLoopback gives -1 here because the connect fails once nothing listens on the port.
  EXPECT_EQ(testing::ConnectLoopback(port), -1);
}

}  // namespace
}  // namespace glyphgate::http
