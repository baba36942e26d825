// The console writer and the default loggers built on it. The package keeps
// no logger of its own: whoever logs to the console makes one and owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sink.h"
#include "logging/async_writer.h"
#include "logging/logger.h"

namespace glyphgate::logging {

// Prints each record as one line, "[MM/DD/YY HH:MM:SS] [LEVL] message\n"
// (time from the record's Created in its own zone; the source is not
// printed), from a worker thread of its own, one Write per line. Logging
// threads never wait for it: a record that finds its queue full is dropped
// and counted.
// A failed write is ignored: the record counts as printed. Close drains:
// it returns once every accepted record has been printed.
class ConsoleLogWriter final : public AsyncLogWriter {
 public:
  // Starts the worker, printing to `sink` (which must not be null), with a
  // queue of `queue_capacity` records.
  explicit ConsoleLogWriter(std::shared_ptr<base::Sink> sink, size_t queue_capacity = kLogBufferLength);
  ~ConsoleLogWriter() override;

 private:
  base::Status WriteRecord(const LogRecord& record) override;

  std::shared_ptr<base::Sink> sink_;
  // The worker's own: the second of the last record printed, and its text.
  std::optional<int64_t> last_second_;
  int32_t last_offset_ = 0;
  std::string time_text_;
  std::string line_;
};

// A console writer on the process's standard output (fd 1).
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter();
// A console writer on `sink`, with a queue of `queue_capacity` records.
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<base::Sink> sink,
                                                      size_t queue_capacity = kLogBufferLength);

// A Logger whose one filter, "stdout", holds a new console writer at `level`.
Logger NewDefaultLogger(Level level);
// The same, with the console writer printing to `sink`.
Logger NewDefaultLogger(Level level, std::shared_ptr<base::Sink> sink);

}  // namespace glyphgate::logging
