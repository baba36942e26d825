// Records per second through the log writers, queue and worker included:
// each iteration makes a writer, hands it a batch of records from the
// benchmark thread and closes it, which (for the console and file writers)
// returns once the last record is written.
//   console: lines to /dev/null, the cost of the queue and the line layout;
//   file:    the default pattern appended to a file under /tmp;
//   socket:  JSON datagrams to a UDP socket on 127.0.0.1 that nobody reads
//            (the kernel drops what overflows it; Close does not wait, so
//            the writer's destruction is timed too);
//   logger:  Logger::Info with a format and two values into a console
//            writer, the whole path of a logging call;
//   slow:    the logging thread's own time (the writer's close is not
//            timed) against a sink that takes 20 us a line, a disk slower
//            than the service logs: a full queue must cost the caller no
//            wait.
// "dropped" is the share of the records that a full queue (or a failed
// writer) dropped instead of writing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

#include "base/sink.h"
#include "logging/console.h"
#include "logging/file_writer.h"
#include "logging/socket_writer.h"

namespace {

namespace logging = glyphgate::logging;

constexpr int kBatch = 20000;

logging::RecordPtr Record() {
  auto r = std::make_shared<logging::LogRecord>();
  r->level = logging::kInfo;
  r->created = logging::Time::Now();
  r->source = "glyphgate::server::Check:62";
  r->message = "check hash 'a3f9c0de41b27f88' answer 'x7Kq2' from 203.0.113.9: wrong";
  return r;
}

// The same shared record for every call, as the logger hands one record to
// all its filters; what is timed is the writer, not the record's making.
void Feed(logging::LogWriter& w, const logging::RecordPtr& r) {
  for (int i = 0; i < kBatch; ++i) w.LogWrite(r);
}

// Sets the "dropped" counter: the share of the records given to writers
// that were dropped (`dropped`, the writers' counts summed).
void CountDrops(benchmark::State& state, uint64_t dropped, int64_t per_iteration = kBatch) {
  const double given = static_cast<double>(state.iterations() * per_iteration);
  state.counters["dropped"] = given > 0 ? static_cast<double>(dropped) / given : 0;
}

// The writer a factory made, or nullptr after skipping the benchmark.
template <class T>
std::shared_ptr<T> Take(glyphgate::base::StatusOr<std::shared_ptr<T>> made, benchmark::State& state) {
  if (made.ok()) return *std::move(made);
  state.SkipWithError("the writer could not be made");
  return nullptr;
}

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { ::close(fd_); }
  std::shared_ptr<glyphgate::base::Sink> sink() const {
    return std::make_shared<glyphgate::base::FdSink>(fd_);
  }

 private:
  int fd_;
};

void BM_ConsoleWriter(benchmark::State& state) {
  DevNull null;
  const logging::RecordPtr r = Record();
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto w = logging::NewConsoleLogWriter(null.sink());
    Feed(*w, r);
    w->Close();
    dropped += w->DroppedRecords();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  CountDrops(state, dropped);
}
BENCHMARK(BM_ConsoleWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileWriter(benchmark::State& state) {
  char dir[] = "/tmp/logging_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/bench.log";
  const logging::RecordPtr r = Record();
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto w = Take(logging::NewFileLogWriter(path, false), state);
    if (!w) break;
    Feed(*w, r);
    w->Close();
    dropped += w->DroppedRecords();
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  ::rmdir(dir);
  state.SetItemsProcessed(state.iterations() * kBatch);
  CountDrops(state, dropped);
}
BENCHMARK(BM_FileWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketWriterUDP(benchmark::State& state) {
  const int collector = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(collector, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(collector, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no UDP socket on 127.0.0.1");
    ::close(collector);
    return;
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const logging::RecordPtr r = Record();
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto w = Take(logging::NewSocketLogWriter("udp", endpoint), state);
    if (!w) break;
    Feed(*w, r);
    // Every drop a full queue makes is counted by now; a send to an unread
    // socket does not fail, so the worker adds none later.
    dropped += w->DroppedRecords();
    w.reset();  // Close does not wait; the destruction waits for the worker
  }
  ::close(collector);
  state.SetItemsProcessed(state.iterations() * kBatch);
  CountDrops(state, dropped);
}
BENCHMARK(BM_SocketWriterUDP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoggerInfoToConsole(benchmark::State& state) {
  DevNull null;
  uint64_t dropped = 0;
  for (auto _ : state) {
    logging::Logger logger = logging::NewDefaultLogger(logging::kInfo, null.sink());
    for (int i = 0; i < kBatch; ++i) logger.Info("check hash '%s' answer '%s': wrong", "a3f9c0de41b27f88", i);
    logger.Close();
    dropped += logger.DroppedRecords();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  CountDrops(state, dropped);
}
BENCHMARK(BM_LoggerInfoToConsole)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink as slow as a busy disk: 20 us a line.
class SlowSink : public glyphgate::base::Sink {
 public:
  glyphgate::base::Status Write(const void*, size_t) override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return glyphgate::base::Status::OK();
  }
};

void BM_CallerWithSlowSink(benchmark::State& state) {
  constexpr int kRecords = 4096;  // four queues' worth
  const logging::RecordPtr r = Record();
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto w = logging::NewConsoleLogWriter(std::make_shared<SlowSink>());
    for (int i = 0; i < kRecords; ++i) w->LogWrite(r);
    state.PauseTiming();
    w->Close();
    dropped += w->DroppedRecords();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  CountDrops(state, dropped, kRecords);
}
BENCHMARK(BM_CallerWithSlowSink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
