// SocketLogWriter: sends every record, as one JSON object, to a log
// collector over UDP (one datagram per record) or TCP (the objects follow
// each other in the stream with no separator), from a worker thread of its
// own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/queue.h"
#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::logging {

class SocketLogWriter : public LogWriter {
 public:
  // Closes the queue and waits for the worker to send what was queued.
  ~SocketLogWriter() override;
  SocketLogWriter(const SocketLogWriter&) = delete;
  SocketLogWriter& operator=(const SocketLogWriter&) = delete;

  // Queues the record, blocking while the queue is full. Dropped after
  // Close, and once the worker has stopped after a failure.
  void LogWrite(RecordPtr record) override;
  // Closes the queue and returns at once; queued records are still sent,
  // then the worker ends (closing a TCP connection).
  void Close() override;

 private:
  friend std::shared_ptr<SocketLogWriter> NewSocketLogWriter(const std::string& proto,
                                                             const std::string& hostport);
  SocketLogWriter(int fd, std::string proto, std::string hostport, size_t capacity);
  void run();

  base::BoundedQueue<RecordPtr> queue_;
  int conn_;
  std::string proto_;
  std::string hostport_;
  std::atomic<bool> stopped_{false};
  std::thread worker_;
};

// Connects to `hostport` ("host:port", "[v6addr]:port") with the network
// kind `proto` ("udp", "tcp", or their "4"/"6" variants) and starts the
// worker. On failure writes "NewSocketLogWriter(%q): %s\n" to standard
// error and returns nullptr.
std::shared_ptr<SocketLogWriter> NewSocketLogWriter(const std::string& proto, const std::string& hostport);

// The wire form of one record:
// {"Level":4,"Created":"2024-03-05T14:07:09.12+01:00","Source":"...","Message":"..."}
// with no blanks; Created is RFC 3339 in the record's own zone with up to
// nine fraction digits (trailing zeros removed) and Z or the offset. Strings
// are JSON-escaped, with <, >, &, U+2028 and U+2029 as \u escapes and bytes
// that are not valid UTF-8 as \ufffd. Fails when the year is outside 0..9999.
base::Result<std::string> EncodeRecordJSON(const LogRecord& record);

// A JSON string literal for `s`, quotes included, escaped as above.
std::string JSONQuote(std::string_view s);

}  // namespace glyphgate::logging
