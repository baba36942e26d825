#include "logging/socket_writer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::logging {
namespace {

using ::testing::MatchesRegex;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t k20240305T140709Z = 1709647629;  // 2024-03-05 14:07:09 UTC

RecordPtr Rec(Level level, int64_t unix_nanos, int32_t offset, const std::string& source,
              const std::string& message) {
  auto r = std::make_shared<LogRecord>();
  r->level = level;
  r->created.unix_nanos = unix_nanos;
  r->created.utc_offset = offset;
  r->source = source;
  r->message = message;
  return r;
}

RecordPtr Rec(const std::string& message) { return Rec(kInfo, k20240305T140709Z * kSecond, 0, "f:1", message); }

// A new writer, or nullptr after a failed expectation.
std::shared_ptr<SocketLogWriter> Connect(const std::string& proto, const std::string& hostport,
                                         size_t queue_capacity = kLogBufferLength) {
  auto w = NewSocketLogWriter(proto, hostport, queue_capacity);
  EXPECT_TRUE(w.ok()) << w.status().message();
  return w.ok() ? *w : nullptr;
}

std::string Encoded(const RecordPtr& r) {
  auto e = EncodeRecordJSON(*r);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return e.ok() ? *e : "";
}

// A socket on 127.0.0.1 with an ephemeral port; reads give up after a
// while so that a broken writer fails the test instead of hanging it.
class Collector {
 public:
  explicit Collector(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    SafetyTimeout(fd_);
  }
  ~Collector() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // UDP: the next datagram.
  std::string Datagram() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<no datagram>" : std::string(buf, n);
  }
  // TCP: accepts the writer's connection.
  void Accept() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    ASSERT_GE(conn_, 0);
    SafetyTimeout(conn_);
  }
  // TCP: everything until the writer closes the connection.
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n < 0) return out + "<timeout>";
      if (n == 0) return out;
      out.append(buf, n);
    }
  }
  // TCP: drops the connection with a reset.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(conn_);
    conn_ = -1;
  }

 private:
  static void SafetyTimeout(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_;
  int conn_ = -1;
  int port_ = 0;
};

TEST(EncodeRecordJSONTest, WireFormat) {
  struct Case {
    RecordPtr record;
    std::string json;
  };
  const int64_t t = k20240305T140709Z * kSecond;
  const std::vector<Case> cases = {
      {Rec(kInfo, t, 0, "main:1", "a<b"),
       R"({"Level":4,"Created":"2024-03-05T14:07:09Z","Source":"main:1","Message":"a\u003cb"})"},
      // 14:07:09.120 local in a zone one hour east of UTC.
      {Rec(kError, t - 3600 * kSecond + 120000000, 3600, "", ""),
       R"({"Level":6,"Created":"2024-03-05T14:07:09.12+01:00","Source":"","Message":""})"},
      {Rec(kFinest, t + 1, -19800, "s", "m"),
       R"({"Level":0,"Created":"2024-03-05T08:37:09.000000001-05:30","Source":"s","Message":"m"})"},
      {Rec(kCritical, t + 999999999, 0, "s", "m"),
       R"({"Level":7,"Created":"2024-03-05T14:07:09.999999999Z","Source":"s","Message":"m"})"},
      {Rec(12, -kSecond / 2, 0, "s", "m"),
       R"({"Level":12,"Created":"1969-12-31T23:59:59.5Z","Source":"s","Message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.record), c.json);
}

TEST(JSONQuoteTest, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", R"("plain text")"},
      {"\"quoted\" back\\slash", R"("\"quoted\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u4e2d\u6587 \U0001F600", "\"caf\u00e9 \u4e2d\u6587 \U0001F600\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // truncated
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JSONQuote(in), out) << in;
}

TEST(SocketLogWriterTest, TCPRecordsBackToBack) {
  Collector collector(SOCK_STREAM);
  auto w = Connect("tcp", collector.endpoint());
  ASSERT_NE(w, nullptr);
  collector.Accept();
  RecordPtr a = Rec("first"), b = Rec("second {}");
  w->LogWrite(a);
  w->LogWrite(b);
  w->Close();
  EXPECT_EQ(collector.ReadToEnd(), Encoded(a) + Encoded(b));
}

TEST(SocketLogWriterTest, UDPOneDatagramPerRecord) {
  Collector collector(SOCK_DGRAM);
  auto w = Connect("udp", collector.endpoint());
  ASSERT_NE(w, nullptr);
  RecordPtr a = Rec("a<b"), b = Rec("two");
  w->LogWrite(a);
  w->LogWrite(b);
  EXPECT_EQ(collector.Datagram(), Encoded(a));
  EXPECT_EQ(collector.Datagram(), Encoded(b));
  EXPECT_EQ(Encoded(a).back(), '}');
}

TEST(SocketLogWriterTest, CloseReturnsWhileQueuedRecordsAreStillSent) {
  // Room for every record: a full queue would drop some (by design), and
  // this test is about what Close does with those it accepted.
  Collector collector(SOCK_STREAM);
  auto w = Connect("tcp", collector.endpoint(), 4096);
  ASSERT_NE(w, nullptr);
  collector.Accept();  // and read nothing until Close has returned
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    RecordPtr r = Rec("record " + std::to_string(i) + std::string(200, 'x'));
    expected += Encoded(r);
    w->LogWrite(r);
  }
  w->Close();
  w->LogWrite(Rec("after close"));  // dropped, neither blocks nor crashes
  EXPECT_EQ(collector.ReadToEnd(), expected);  // ends: the worker closed the connection
}

TEST(SocketLogWriterTest, ConnectFailuresGiveNoWriter) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string proto, hostport, error;
  };
  const std::vector<Case> cases = {
      {"tcp", refused, "dial tcp " + refused + ": connect: Connection refused"},
      {"carrier-pigeon", "127.0.0.1:9", "dial carrier-pigeon: unknown network carrier-pigeon"},
      {"udp", "127.0.0.1", "dial udp address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto w = NewSocketLogWriter(c.proto, c.hostport);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the caller prints
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().message(), "NewSocketLogWriter(\"" + c.hostport + "\"): " + c.error);
  }
}

// A collector that resets the connection stops the worker: one report, and
// logging threads go on without blocking although nothing empties the queue.
TEST(SocketLogWriterTest, StoppedWorkerDropsLaterRecords) {
  Collector collector(SOCK_STREAM);
  auto w = Connect("tcp", collector.endpoint());
  ASSERT_NE(w, nullptr);
  collector.Accept();
  collector.Reset();
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) w->LogWrite(Rec("x"));
    });
  }
  for (auto& t : threads) t.join();
  w->Close();
  // The kernel may take a first send or two before the reset shows; every
  // record after that is counted as lost, those the worker still held once
  // it gets to them (Close does not wait for it).
  EXPECT_TRUE(testing::Eventually([&] { return w->DroppedRecords() >= 5990; }, std::chrono::seconds(60)))
      << w->DroppedRecords();
  EXPECT_LE(w->DroppedRecords(), 6000u);
  w.reset();  // waits for the worker
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("SocketLogWriter\\(\"" + collector.endpoint() + "\"\\): write tcp " +
                           collector.endpoint() + ": (Connection reset by peer|Broken pipe)\n"));
}

}  // namespace
}  // namespace glyphgate::logging
