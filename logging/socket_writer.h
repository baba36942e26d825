// SocketLogWriter: sends every record, as one JSON object, to a log
// collector over UDP (one datagram per record) or TCP (the objects follow
// each other in the stream with no separator), from a worker thread of its
// own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "logging/async_writer.h"
#include "logging/logger.h"

namespace glyphgate::logging {

// Close returns at once: records already queued are still sent, then the
// worker ends (closing a TCP connection). After an encoding or send failure
// the worker reports it once on standard error, closes a TCP connection and
// drops every later record; it never reconnects.
class SocketLogWriter final : public AsyncLogWriter {
 public:
  // Waits for the worker to send what was queued.
  ~SocketLogWriter() override;

 private:
  friend base::StatusOr<std::shared_ptr<SocketLogWriter>> NewSocketLogWriter(const std::string& proto,
                                                                             const std::string& hostport,
                                                                             size_t queue_capacity);
  SocketLogWriter(int fd, std::string proto, std::string hostport, size_t queue_capacity);

  base::Status WriteRecord(const LogRecord& record) override;
  void Failed(const base::Status& error) override;  // report, close TCP
  void Finished() override;                         // close TCP
  void CloseTCP();

  int conn_;
  std::string proto_;
  std::string hostport_;
};

// Connects to `hostport` ("host:port", "[v6addr]:port") with the network
// kind `proto` ("udp", "tcp", or their "4"/"6" variants) and starts the
// worker, with a queue of `queue_capacity` records. On failure the error
// reads "NewSocketLogWriter(%q): %s" with `hostport` and the connect error.
base::StatusOr<std::shared_ptr<SocketLogWriter>> NewSocketLogWriter(const std::string& proto,
                                                                    const std::string& hostport,
                                                                    size_t queue_capacity = kLogBufferLength);

// The wire form of one record:
// {"Level":4,"Created":"2024-03-05T14:07:09.12+01:00","Source":"...","Message":"..."}
// with no blanks; Created is RFC 3339 in the record's own zone with up to
// nine fraction digits (trailing zeros removed) and Z or the offset. Strings
// are JSON-escaped, with <, >, &, U+2028 and U+2029 as \u escapes and bytes
// that are not valid UTF-8 as \ufffd. Fails when the year is outside 0..9999.
base::StatusOr<std::string> EncodeRecordJSON(const LogRecord& record);

// A JSON string literal for `s`, quotes included, escaped as above.
std::string JSONQuote(std::string_view s);

}  // namespace glyphgate::logging
