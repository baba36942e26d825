// The console writer, the default loggers built on it, and the package-wide
// Global logger.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/queue.h"
#include "base/sink.h"
#include "logging/logger.h"

namespace glyphgate::logging {

// Prints each record as one line, "[MM/DD/YY HH:MM:SS] [LEVL] message\n"
// (time from the record's Created in its own zone; the source is not
// printed), from a worker thread of its own, one Write per line. Logging
// threads block only while its queue of LogBufferLength records is full.
// A failed write is ignored: the record counts as printed.
class ConsoleLogWriter : public LogWriter {
 public:
  // Starts the worker, printing to `sink` (which must not be null).
  explicit ConsoleLogWriter(std::shared_ptr<base::Sink> sink);
  // Closes the writer (draining it) if that has not been done.
  ~ConsoleLogWriter() override;

  ConsoleLogWriter(const ConsoleLogWriter&) = delete;
  ConsoleLogWriter& operator=(const ConsoleLogWriter&) = delete;

  // Refuses further records, waits until every accepted record has been
  // printed, then ends the worker. A second Close just waits for the same
  // drain and returns.
  void Close() override;
  // Queues the record (blocking while the queue is full); drops it silently
  // once Close has begun.
  void LogWrite(RecordPtr record) override;

 private:
  void run();

  std::shared_ptr<base::Sink> sink_;
  base::BoundedQueue<RecordPtr> rc;
  base::WaitGroup close_wg;  // records accepted and not yet printed
  std::mutex mu_;            // makes "test closing, count" one step w.r.t. Close
  bool closing = false;
  std::thread worker_;
};

// A console writer on the process's standard output (fd 1).
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter();
// A console writer on `sink`.
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<base::Sink> sink);

// A Logger whose one filter, "stdout", holds a new console writer at `level`.
Logger NewDefaultLogger(Level level);
// The same, with the console writer printing to `sink`.
Logger NewDefaultLogger(Level level, std::shared_ptr<base::Sink> sink);

// The package-wide logger: one "stdout" console filter at DEBUG, made before
// main runs. It is never destroyed, so its worker never has to be joined at
// process exit; records still queued when the process ends are lost unless
// Close() ran first.
Logger& Global();

// Closes Global (draining its writers) and no other logger; Global then drops
// every record.
void Close();

}  // namespace glyphgate::logging
