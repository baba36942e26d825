/*
 * Formats each record as one console line on the writer's own worker thread, reusing the time text
 * while records share a second and UTC offset. The constructor starts the worker once the sink is
 * set, and the destructor stops it first. The factories default to fd 1, and the default logger
 * holds one such writer under "stdout".
 */
#include "logging/console.h"

#include <string>
#include <utility>

#include "base/date.h"

namespace glyphgate::logging {

ConsoleLogWriter::ConsoleLogWriter(std::shared_ptr<base::Sink> sink, size_t queue_capacity)
    : AsyncLogWriter(CloseMode::kDrain, queue_capacity), sink_(std::move(sink)) {
  // Started only after sink_ is set, because the worker may call WriteRecord at once.
  StartWorker();
}

ConsoleLogWriter::~ConsoleLogWriter() { StopWorker(); }

base::Status ConsoleLogWriter::WriteRecord(const LogRecord& r) {
  const int64_t second = r.created.UnixSeconds();
  // The time text is rebuilt only when the second or the offset changes: two records in the same
  // second, say 1700000000.1 and 1700000000.9, share one DateStamp call.
  if (!last_second_ || *last_second_ != second || last_offset_ != r.created.utc_offset) {
    time_text_ = base::DateStamp(r.created.Calendar(), "MM/DD/YY hh:mm:ss");
    last_second_ = second;
    last_offset_ = r.created.utc_offset;
  }
  line_.clear();
  // The 16 extra bytes cover the seven bracket, space and newline characters plus a level name of
  // up to seven ("UNKNOWN").
  line_.reserve(time_text_.size() + r.message.size() + 16);
  line_ += '[';
  line_ += time_text_;
  line_ += "] [";
  line_ += LevelString(r.level);
  line_ += "] ";
  line_ += r.message;
  line_ += '\n';
  // A terminal that fails a write does not stop the console: the record
  // counts as printed.
  sink_->Write(line_.data(), line_.size()).IgnoreError();
  return base::Status::OK();
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter() {
  return NewConsoleLogWriter(std::make_shared<base::FdSink>(1));
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<base::Sink> sink,
                                                      size_t queue_capacity) {
  return std::make_shared<ConsoleLogWriter>(std::move(sink), queue_capacity);
}

Logger NewDefaultLogger(Level level) { return NewDefaultLogger(level, std::make_shared<base::FdSink>(1)); }

Logger NewDefaultLogger(Level level, std::shared_ptr<base::Sink> sink) {
  Logger logger;
  logger.AddFilter("stdout", level, NewConsoleLogWriter(std::move(sink)));
  return logger;
}

}  // namespace glyphgate::logging
