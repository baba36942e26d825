// Record format patterns: a pattern is text in which "%" and the byte after
// it stand for a piece of the record:
//   %T  long time   "15:04:05 MST"      %t  short time  "15:04"
//   %D  long date   "2006/01/02"        %d  short date  "01/02/06"
//   %L  level name  %S  source          %M  message
// Any other byte after "%" is dropped with it; a trailing "%" writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace glyphgate::logging {

// The date and time pieces of one second, shared by every formatting call
// of a Pattern for that second. Never changed once made.
struct FormatPieces {
  int64_t last_update_seconds = 0;  // seconds since the epoch these pieces are for
  int32_t utc_offset = 0;         // and the zone they were made in
  std::string zone;
  std::string short_time;  // %t
  std::string short_date;  // %d
  std::string long_time;   // %T
  std::string long_date;   // %D
};

// A record pattern with the date and time pieces of the last second it
// formatted: records come in bursts within one second, and the pieces cost
// more than the rest of a line. Format is safe from any number of threads:
// the pieces are computed at most once per change of second and zone, and
// replaced whole. A copy starts with the original's pieces and then keeps
// its own.
class Pattern {
 public:
  explicit Pattern(std::string text);
  Pattern(const Pattern& other);
  Pattern& operator=(const Pattern& other);

  const std::string& text() const { return text_; }

  // `record` formatted after this pattern, followed by a line feed. An
  // absent record gives "<nil>"; an empty pattern gives "".
  std::string Format(const LogRecord* record) const;
  std::string Format(const RecordPtr& record) const { return Format(record.get()); }

  // The pieces kept now (nullptr before the first record was formatted).
  std::shared_ptr<const FormatPieces> CachedPieces() const;

 private:
  std::string text_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const FormatPieces> pieces_;  // guarded by mu_
};

// `record` formatted after `pattern` as Pattern::Format does, with pieces
// made for this one call: for lines as rare as a file's header and trailer.
std::string FormatLogRecord(std::string_view pattern, const LogRecord* record);
std::string FormatLogRecord(std::string_view pattern, const RecordPtr& record);

}  // namespace glyphgate::logging
