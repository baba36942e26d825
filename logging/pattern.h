// Record format patterns: a pattern is text in which "%" and the byte after
// it stand for a piece of the record:
//   %T  long time   "15:04:05 MST"      %t  short time  "15:04"
//   %D  long date   "2006/01/02"        %d  short date  "01/02/06"
//   %L  level name  %S  source          %M  message
// Any other byte after "%" is dropped with it; a trailing "%" writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace glyphgate::logging {

// The date and time pieces of one second, shared by every formatting call
// for that second. Never changed once published.
struct FormatPieces {
  int64_t last_update_seconds = 0;  // seconds since the epoch these pieces are for
  int32_t utc_offset = 0;         // and the zone they were made in
  std::string zone;
  std::string short_time;  // %t
  std::string short_date;  // %d
  std::string long_time;   // %T
  std::string long_date;   // %D
};

// `record` formatted after `pattern`, followed by a line feed. An absent
// record gives "<nil>"; an empty pattern gives "". Safe to call from any
// number of threads: the date and time pieces are computed at most once per
// change of second and published atomically.
std::string FormatLogRecord(std::string_view pattern, const LogRecord* record);
std::string FormatLogRecord(std::string_view pattern, const RecordPtr& record);

// The cache record currently published (nullptr before the first record was
// formatted).
std::shared_ptr<const FormatPieces> CurrentFormatCache();

}  // namespace glyphgate::logging
