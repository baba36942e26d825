// The logging core: levels, records, the writer interface, named filters and
// the Logger that turns one logging call into one shared record and hands it
// to every filter whose level admits it.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "base/value.h"

namespace glyphgate::logging {

// Severity; higher is more severe. TRACE ranks above DEBUG.
using Level = int64_t;
inline constexpr Level kFinest = 0;
inline constexpr Level kFine = 1;
inline constexpr Level kDebug = 2;
inline constexpr Level kTrace = 3;
inline constexpr Level kInfo = 4;
inline constexpr Level kWarning = 5;
inline constexpr Level kError = 6;
inline constexpr Level kCritical = 7;

// Four-letter names indexed by level value.
extern const std::array<const char*, 8> kLevelStrings;

// The four-letter name for 0..7, "UNKNOWN" for any other value: the one
// spelling of a level wherever a record is printed.
std::string LevelString(Level level);

// How a level's word is written where it is read: "FINEST", "FINE", "DEBUG",
// "TRACE", "INFO", "WARNING", "ERROR", "CRITICAL" in an XML configuration,
// the same words in lower case in the service's settings.
enum class WordCase { kUpper, kLower };

// The level whose word is exactly `word` in that case; kInvalidArgument
// for any other text (another case, blanks, abbreviations).
base::StatusOr<Level> LevelFromWord(std::string_view word, WordCase word_case);

// A point in time with the zone it was taken in.
struct Time {
  int64_t unix_nanos = 0;   // nanoseconds since the Unix epoch
  int32_t utc_offset = 0;   // seconds east of UTC
  std::string zone;         // the zone's abbreviation, e.g. "UTC", "CET"

  // Now, in the process's local zone.
  static Time Now();
  // `unix_nanos` seen in the process's local zone.
  static Time Local(int64_t unix_nanos);
  // Seconds since the epoch, rounded down, so that an instant before 1970
  // keeps a second of its own (-0.5 s is in second -1, not in second 0).
  int64_t UnixSeconds() const {
    return unix_nanos / 1000000000 - (unix_nanos % 1000000000 < 0 ? 1 : 0);
  }
  // Calendar fields (year, month, day, hour, ...) in this time's own zone.
  // The result's tm_zone points into `zone`: read it while this Time lives
  // unchanged.
  std::tm Calendar() const;
};

// One logging event, made once per call and shared, unchanged, by every
// writer that receives it.
struct LogRecord {
  logging::Level level = kFinest;
  Time created;
  std::string source;   // "function:line", or the text handed to Log
  std::string message;
};
using RecordPtr = std::shared_ptr<const LogRecord>;

// Capacity, in records, of a writer's queue unless its maker names another.
inline constexpr size_t kLogBufferLength = 1024;

// The writer interface. LogWrite may queue the record and return before it
// is written; it does not wait for room (a full queue drops the record and
// counts it). Close stops the writer; what it waits for is each writer's own.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(RecordPtr record) = 0;
  // Records this writer was given and did not write: one that found the
  // queue full (the output is slower than the logging threads), one given
  // after a failure stopped the worker (file unwritable, log server gone) or
  // after Close, and the one whose own write failed. Logging never waits on
  // a slow or broken writer, so this count is the only trace of what was
  // lost; the service's metrics read it at scrape time. Never decreases; a
  // writer that cannot lose records keeps the default.
  virtual uint64_t DroppedRecords() const { return 0; }
};

// A minimum level paired with a writer it owns.
struct Filter {
  logging::Level level = kFinest;
  std::shared_ptr<LogWriter> writer;

  void LogWrite(RecordPtr record) const { writer->LogWrite(std::move(record)); }
  void Close() const { writer->Close(); }
};

// What Warn, Error and Critical return: an error whose text is the message
// they built, admitted or not. It is a base::Status in every way but one: it
// may be dropped without a warning, since logging the message was the
// call's point and handing it on is the rarer use.
class LoggedError : public base::Status {
 public:
  explicit LoggedError(std::string message) : base::Status(base::Code::kUnknown, std::move(message)) {}
};

// A message producer: called at most once, only when a filter admits.
using Producer = std::function<std::string()>;

// The first argument of a level operation: a text (a format), a message
// producer, or any other value. It also captures the caller's location.
class FirstArg {
 public:
  enum class Kind { kText, kProducer, kValue };

  // The text is viewed, not copied: it lives until the end of the logging
  // call's full expression. A null pointer or nullptr is the absent value.
  template <class T>
  FirstArg(const T& x, std::source_location loc = std::source_location::current())
      : loc_(loc) {
    if constexpr (std::is_null_pointer_v<T>) {
      kind_ = Kind::kValue;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      if constexpr (std::is_pointer_v<T>) {
        if (x == nullptr) {
          kind_ = Kind::kValue;
          return;
        }
      }
      kind_ = Kind::kText;
      text_ = std::string_view(x);
    } else if constexpr (std::is_invocable_r_v<std::string, const T&>) {
      kind_ = Kind::kProducer;
      producer_ = Producer(x);
    } else {
      kind_ = Kind::kValue;
      value_ = base::Value(x);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  const Producer& producer() const { return producer_; }
  const base::Value& value() const { return value_; }
  const std::source_location& location() const { return loc_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  Producer producer_;
  base::Value value_;
  std::source_location loc_;
};

// A format text that also captures the caller's location (for Logf).
struct FormatArg {
  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  FormatArg(const T& t, std::source_location l = std::source_location::current())
      : text(std::string_view(t)), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A table from filter name to Filter. A Logger is a handle: copies share
// the table. The table has no lock: AddFilter, Close and LoadConfiguration
// must not run while other threads log through the same logger (or read
// its DroppedRecords).
class Logger {
 public:
  Logger();

  // Stores a filter under `name`, replacing any filter of that name (the
  // replaced filter's writer is not closed). Returns this logger.
  Logger& AddFilter(const std::string& name, Level level, std::shared_ptr<LogWriter> writer);

  // Closes every filter's writer (each Close blocks until that writer has
  // drained) and empties the table.
  void Close();

  // Closes this logger, then fills it from an XML configuration file (see
  // logging/xml_config.h). Warnings (unknown properties) are appended to
  // `warnings`, one line each without a line feed, and do not stop the load.
  // The first faulty filter stops it: the error's text is every line to
  // print about it, joined by line feeds, and the filters stored before it
  // stay in place, their writers running; whether to close them (writing
  // trailers) or to end the process as they are is the caller's choice.
  base::Status LoadConfiguration(const std::string& filename, std::vector<std::string>* warnings);

  // Dispatches a record with `source` and `message` taken verbatim.
  void Log(Level level, std::string_view source, std::string_view message);
  // `format` filled with `args` (unchanged when there are none).
  template <class... A>
  void Logf(Level level, FormatArg format, const A&... args) {
    if (!Admits(level)) return;
    const base::Value values[sizeof...(A) + 1] = {base::Value(args)...};
    LogFormattedAdmitted(level, format.text, std::span<const base::Value>(values, sizeof...(A)), format.loc);
  }

  template <class... A> void Finest(FirstArg x, const A&... a) { LevelOp(kFinest, x, a...); }
  template <class... A> void Fine(FirstArg x, const A&... a) { LevelOp(kFine, x, a...); }
  template <class... A> void Debug(FirstArg x, const A&... a) { LevelOp(kDebug, x, a...); }
  template <class... A> void Trace(FirstArg x, const A&... a) { LevelOp(kTrace, x, a...); }
  template <class... A> void Info(FirstArg x, const A&... a) { LevelOp(kInfo, x, a...); }
  // These three build the message first, always through the formatter, and
  // return an error value whose text is the message, admitted or not.
  template <class... A> LoggedError Warn(FirstArg x, const A&... a) { return ErrorOp(kWarning, x, a...); }
  template <class... A> LoggedError Error(FirstArg x, const A&... a) { return ErrorOp(kError, x, a...); }
  template <class... A> LoggedError Critical(FirstArg x, const A&... a) { return ErrorOp(kCritical, x, a...); }


  // True when some filter's level is at or below `level`.
  bool Admits(Level level) const;
  // Number of filters, and the filter stored under a name (nullptr if none).
  size_t size() const;
  const Filter* Find(const std::string& name) const;

  // Records this logger's writers dropped (LogWriter::DroppedRecords): those of the
  // writers in the table, plus what each writer had dropped when Close,
  // LoadConfiguration or AddFilter took it out of the table. Never
  // decreases, so it can back a counter metric.
  uint64_t DroppedRecords() const;

  // The dispatch behind every public operation but Log: admission test,
  // call site, message (formatted only when `args` is not empty), time,
  // one record, every admitting filter.
  void LogFormatted(Level level, std::string_view format, std::span<const base::Value> args,
               const std::source_location& loc);
  // Like LogFormatted, but the message comes from `producer`, called once after
  // the time stamp and only when some filter admits.
  void LogProduced(Level level, const Producer& producer, const std::source_location& loc);

 private:
  template <class... A>
  void LevelOp(Level level, const FirstArg& x, const A&... a) {
    if (!Admits(level)) return;
    const base::Value values[sizeof...(A) + 1] = {base::Value(a)...};
    LevelOpImpl(level, x, std::span<const base::Value>(values, sizeof...(A)));
  }
  template <class... A>
  LoggedError ErrorOp(Level level, const FirstArg& x, const A&... a) {
    const base::Value values[sizeof...(A) + 1] = {base::Value(a)...};
    return ErrorOpImpl(level, x, std::span<const base::Value>(values, sizeof...(A)));
  }
  void LevelOpImpl(Level level, const FirstArg& x, std::span<const base::Value> args);
  LoggedError ErrorOpImpl(Level level, const FirstArg& x, std::span<const base::Value> args);
  void Dispatch(const RecordPtr& record) const;
  // LogFormatted after a successful admission test.
  void LogFormattedAdmitted(Level level, std::string_view format, std::span<const base::Value> args,
                    const std::source_location& loc);

  // Removes the filter at `it` from the table, keeping its writer's count.
  void Retire(std::map<std::string, Filter>::iterator it);

  struct Table {
    std::map<std::string, Filter> filters;
    std::atomic<uint64_t> retired_dropped{0};
  };
  std::shared_ptr<Table> table_;
};

// "function:line" for a call site: the function's qualified name without
// return type or parameters, then a colon and the line.
std::string CallSite(const std::source_location& loc);

}  // namespace glyphgate::logging
