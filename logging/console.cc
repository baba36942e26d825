#include "logging/console.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "logging/drops.h"

namespace glyphgate::logging {

namespace {

size_t QueueCapacity() {
  int64_t n = LogBufferLength.load();
  return n < 1 ? 1 : static_cast<size_t>(n);
}

const char* LevelName(Level level) {
  if (level < 0 || level >= static_cast<Level>(levelStrings.size())) return "UNKNOWN";
  return levelStrings[static_cast<size_t>(level)];
}

// "MM/DD/YY HH:MM:SS" of `t` in its own zone.
std::string TimeText(const Time& t) {
  std::tm tm = t.Calendar();
  char buf[64];
  int year = (tm.tm_year + 1900) % 100;
  if (year < 0) year += 100;
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                year, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

ConsoleLogWriter::ConsoleLogWriter(std::shared_ptr<base::Sink> sink)
    : sink_(std::move(sink)), rc(QueueCapacity()) {
  worker_ = std::thread([this] { run(); });
}

ConsoleLogWriter::~ConsoleLogWriter() { Close(); }

void ConsoleLogWriter::LogWrite(RecordPtr record) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing) {
      CountDropped();
      return;
    }
    close_wg.Add(1);
  }
  // The queue is closed only after close_wg reaches zero, which needs this
  // record to be queued and printed first: the push cannot be refused.
  rc.Push(std::move(record));
}

void ConsoleLogWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing = true;
  }
  close_wg.Wait();
  rc.Close();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void ConsoleLogWriter::run() {
  std::optional<int64_t> last_second;
  int32_t last_offset = 0;
  std::string time_text;
  std::string line;
  while (std::optional<RecordPtr> next = rc.Pop()) {
    const LogRecord& r = **next;
    const int64_t second = r.Created.UnixSeconds();
    if (!last_second || *last_second != second || last_offset != r.Created.utc_offset) {
      time_text = TimeText(r.Created);
      last_second = second;
      last_offset = r.Created.utc_offset;
    }
    line.clear();
    line.reserve(time_text.size() + r.Message.size() + 16);
    line += '[';
    line += time_text;
    line += "] [";
    line += LevelName(r.Level);
    line += "] ";
    line += r.Message;
    line += '\n';
    (void)sink_->Write(line.data(), line.size());
    next->reset();  // release the record before counting it printed
    close_wg.Done();
  }
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter() {
  return NewConsoleLogWriter(std::make_shared<base::FdSink>(1));
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<base::Sink> sink) {
  return std::make_shared<ConsoleLogWriter>(std::move(sink));
}

Logger NewDefaultLogger(Level level) {
  auto writer = NewConsoleLogWriter();
  Logger logger;
  logger.AddFilter("stdout", level, std::move(writer));
  return logger;
}

Logger NewDefaultLogger(Level level, std::shared_ptr<base::Sink> sink) {
  auto writer = NewConsoleLogWriter(std::move(sink));
  Logger logger;
  logger.AddFilter("stdout", level, std::move(writer));
  return logger;
}

Logger& Global() {
  // Deliberately never destroyed: no static destructor joins its worker at
  // exit, and threads still logging during exit find it intact.
  static Logger* global = new Logger(NewDefaultLogger(DEBUG));
  return *global;
}

void Close() { Global().Close(); }

namespace {
// Makes Global (and its worker) exist before main runs.
[[maybe_unused]] Logger& global_at_startup = Global();
}  // namespace

}  // namespace glyphgate::logging
