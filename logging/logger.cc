/*
 * Turns logging calls into shared LogRecord objects and hands each one to every filter whose level
 * it reaches. Level names, a local-time Time value and a call-site string cut from the compiler's
 * function signature fill each record. A Logger keeps its filters in a table keyed by name.
 * Replacing, closing or loading filters retires entries and adds their writers' drop counts to a
 * running total, so DroppedRecords still counts records lost by writers no longer held. Log,
 * LogFormatted and LogProduced first test Admits, so no record is built that no filter would take.
 */
#include "logging/logger.h"

#include <time.h>

#include <iterator>
#include <tuple>
#include <utility>

#include "base/date.h"
#include "logging/xml_config.h"

namespace glyphgate::logging {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

const std::array<const char*, 8> kLevelStrings = {"FNST", "FINE", "DEBG", "TRAC",
                                                 "INFO", "WARN", "EROR", "CRIT"};

std::string LevelString(Level level) {
  // A negative level or one past the table yields "UNKNOWN" rather than an out-of-range read.
  if (level < 0 || level >= static_cast<Level>(kLevelStrings.size())) return "UNKNOWN";
  return kLevelStrings[static_cast<size_t>(level)];
}

base::StatusOr<Level> LevelFromWord(std::string_view word, WordCase word_case) {
  static constexpr std::string_view kWords[] = {"FINEST", "FINE",    "DEBUG", "TRACE",
                                                "INFO",   "WARNING", "ERROR", "CRITICAL"};
  // Keeps the word table and the four-letter code table the same length, so a level index means
  // the same in both.
  static_assert(std::size(kWords) == std::tuple_size_v<decltype(kLevelStrings)>);
  for (size_t level = 0; level < std::size(kWords); ++level) {
    const std::string_view want = kWords[level];
    if (word.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; i < want.size() && same; ++i) {
      // Every letter in kWords is an uppercase A to Z, so shifting it gives the lowercase form; a
      // word must match wholly in one case, so "Debug" matches neither.
      const char c = word_case == WordCase::kLower ? static_cast<char>(want[i] - 'A' + 'a') : want[i];
      same = word[i] == c;
    }
    if (same) return static_cast<Level>(level);
  }
  return base::Status::InvalidArgument("unknown level \"" + std::string(word) + "\"");
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds since the epoch; Local then finds the zone and offset that apply at that instant.
  return Local(static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec);
}

Time Time::Local(int64_t unix_nanos) {
  Time t;
  t.unix_nanos = unix_nanos;
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  std::tm tm{};
  // If localtime_r fails, the offset stays 0 and the zone is named "UTC".
  if (localtime_r(&secs, &tm) != nullptr) {
    t.utc_offset = static_cast<int32_t>(tm.tm_gmtoff);
    t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  } else {
    t.zone = "UTC";
  }
  return t;
}

std::tm Time::Calendar() const {
  // Shifting the seconds by the offset and breaking them down as UTC gives local wall time without
  // asking the time zone again: offset 3600 at unix second 0 gives 01:00:00.
  std::tm tm = base::UtcCalendar(static_cast<time_t>(UnixSeconds() + utc_offset));
  // -1 marks daylight saving as unknown, since only the offset is kept.
  tm.tm_isdst = -1;
  tm.tm_gmtoff = utc_offset;
  tm.tm_zone = zone.c_str();
  return tm;
}

// ---------------------------------------------------------------------------
// Call site.

namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The index just past the bracket that closes the one at `i`, or the end.
size_t SkipBalanced(std::string_view s, size_t i, char open, char close) {
  // Counts nesting depth, so "(a(b))c" scanned from 0 returns 6; an unclosed bracket runs to the
  // end.
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == open) {
      ++depth;
    } else if (s[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// The qualified name inside a compiler's pretty function signature:
//   "void ns::C::m(int) const"                 -> "ns::C::m"
//   "T ns::f(T) [with T = int]"                -> "ns::f"
//   "ns::f(int)::<lambda(int)>"                -> "ns::f::<lambda>"
//   "bool ns::C::operator<(const ns::C&) const" -> "ns::C::operator<"
std::string QualifiedName(std::string_view s) {
  // Drops the template argument list a signature may end with.
  if (size_t with = s.rfind(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  std::string out;
  bool in_qualifiers = false;  // after a parameter list: " const", " &&", ...
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // A "::" ends a parameter list's qualifiers, so in "ns::f(int)::<lambda(int)>" scanning goes
    // on after "(int)".
    if (s.compare(i, 2, "::") == 0) {
      out += "::";
      in_qualifiers = false;
      i += 2;
      continue;
    }
    if (in_qualifiers) {
      ++i;
      continue;
    }
    // In "void ns::C::m(int) const", the space after "void" clears it, the parameter list is
    // skipped and " const" is ignored, leaving "ns::C::m".
    if (c == ' ') {  // what came before was the return type
      out.clear();
      ++i;
      continue;
    }
    if (c == '(') {  // the parameter list
      i = SkipBalanced(s, i, '(', ')');
      in_qualifiers = true;
      continue;
    }
    if (c == '<') {
      size_t end = SkipBalanced(s, i, '<', '>');
      // Lambda parameters are left out; other template arguments are copied verbatim.
      if (s.compare(i, 7, "<lambda") == 0) {
        out += "<lambda>";
      } else {
        out.append(s.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {  // "{anonymous}"
      size_t end = SkipBalanced(s, i, c, c == '{' ? '}' : ']');
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    // Taken as the keyword only when it is not part of a longer identifier such as "myoperator" or
    // "operators".
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentChar(s[i - 1])) &&
        (i + 8 >= s.size() || !IsIdentChar(s[i + 8]))) {
      out += "operator";
      i += 8;
      // "operator()" keeps its own parentheses; otherwise the '(' branch would treat them as the
      // parameter list.
      if (s.compare(i, 2, "()") == 0) {
        out += "()";
        i += 2;
      } else if (i < s.size() && s[i] == ' ') {
        // Conversion, new or delete: up to the parameter list.
        size_t end = i;
        int depth = 0;
        // Copies up to the first '(' outside angle brackets, so "operator std::map<int, int>()"
        // keeps its spaces and template.
        while (end < s.size() && !(depth == 0 && s[end] == '(')) {
          if (s[end] == '<') ++depth;
          if (s[end] == '>') --depth;
          ++end;
        }
        out.append(s.substr(i, end - i));
        i = end;
      } else {
        while (i < s.size() && s[i] != '(' && s[i] != ' ' && !IsIdentChar(s[i])) out += s[i++];
      }
      continue;
    }
    out += c;
    ++i;
  }
  // When nothing usable is left, the text (with any " [with ...]" cut) is returned as it is.
  if (out.empty() || out.starts_with("::")) return std::string(s);
  return out;
}

}  // namespace

std::string CallSite(const std::source_location& loc) {
  const char* fn = loc.function_name();
  if ((fn == nullptr || *fn == '\0') && loc.line() == 0) return "";
  std::string site = QualifiedName(fn != nullptr ? fn : "");
  site += ':';
  site += std::to_string(loc.line());
  return site;
}

// ---------------------------------------------------------------------------
// Logger.

Logger::Logger() : table_(std::make_shared<Table>()) {}

Logger& Logger::AddFilter(const std::string& name, Level level, std::shared_ptr<LogWriter> writer) {
  // Only a different writer under the same name retires the old entry, keeping its drop count;
  // re-adding the same writer just updates the level.
  if (auto it = table_->filters.find(name); it != table_->filters.end() && it->second.writer != writer) {
    Retire(it);
  }
  table_->filters[name] = Filter{level, std::move(writer)};
  return *this;
}

void Logger::Retire(std::map<std::string, Filter>::iterator it) {
  if (it->second.writer) {
    // Moves the writer's drops into retired_dropped before the entry goes, so the logger's total
    // never falls.
    table_->retired_dropped.fetch_add(it->second.writer->DroppedRecords(), std::memory_order_relaxed);
  }
  table_->filters.erase(it);
}

void Logger::Close() {
  auto& filters = table_->filters;
  while (!filters.empty()) {
    auto it = filters.begin();
    // Each writer is closed before its count is taken, so records it drops while closing are
    // included; entries without a writer are only erased.
    if (it->second.writer) it->second.Close();
    Retire(it);
  }
}

uint64_t Logger::DroppedRecords() const {
  uint64_t n = table_->retired_dropped.load(std::memory_order_relaxed);
  for (const auto& [name, filter] : table_->filters) {
    if (filter.writer) n += filter.writer->DroppedRecords();
  }
  return n;
}

base::Status Logger::LoadConfiguration(const std::string& filename, std::vector<std::string>* warnings) {
  // Existing filters are closed first. A filter that fails to build returns its error and leaves
  // the filters added before it in place.
  Close();
  base::StatusOr<XmlLoggerConfig> config = ReadXmlLoggerConfig(filename);
  if (!config.ok()) return config.status();
  for (const XmlFilter& xf : config->filters) {
    base::StatusOr<Filter> built = XmlToFilter(filename, xf, warnings);
    if (!built.ok()) return built.status();
    if (built->writer) AddFilter(xf.tag, built->level, built->writer);  // none: disabled
  }
  return base::Status::OK();
}

bool Logger::Admits(Level level) const {
  for (const auto& [name, filter] : table_->filters) {
    // One filter at or below the level suffices; this test does not check whether the filter has a
    // writer.
    if (filter.level <= level) return true;
  }
  return false;
}

size_t Logger::size() const { return table_->filters.size(); }

const Filter* Logger::Find(const std::string& name) const {
  auto it = table_->filters.find(name);
  // The pointer stays valid until that entry is replaced or removed.
  return it == table_->filters.end() ? nullptr : &it->second;
}

void Logger::Dispatch(const RecordPtr& record) const {
  for (const auto& [name, filter] : table_->filters) {
    // Every matching writer gets the same shared record, not a copy.
    if (filter.level <= record->level && filter.writer) filter.LogWrite(record);
  }
}

void Logger::Log(Level level, std::string_view source, std::string_view message) {
  if (!Admits(level)) return;
  auto record = std::make_shared<LogRecord>();
  record->level = level;
  record->created = Time::Now();
  record->source = source;
  record->message = message;
  Dispatch(record);
}

void Logger::LogFormatted(Level level, std::string_view format, std::span<const base::Value> args,
                     const std::source_location& loc) {
  if (!Admits(level)) return;
  // LevelOpImpl calls LogFormattedAdmitted directly for text and value first arguments, so no
  // level test happens on that path; producers go through LogProduced, which tests.
  LogFormattedAdmitted(level, format, args, loc);
}

void Logger::LogFormattedAdmitted(Level level, std::string_view format,
                          std::span<const base::Value> args, const std::source_location& loc) {
  auto record = std::make_shared<LogRecord>();
  record->level = level;
  record->source = CallSite(loc);
  if (args.empty()) {
    // With no arguments the text is taken literally, so a '%' in it is never read as a directive.
    record->message = format;
  } else {
    record->message = base::Format(format, args);
  }
  // The time is taken after formatting, unlike Log, which sets it before the source and message.
  record->created = Time::Now();
  Dispatch(record);
}

void Logger::LogProduced(Level level, const Producer& producer, const std::source_location& loc) {
  if (!Admits(level)) return;
  auto record = std::make_shared<LogRecord>();
  record->level = level;
  record->source = CallSite(loc);
  record->created = Time::Now();
  // The producer runs only for an admitted level; an empty one leaves the message empty.
  if (producer) record->message = producer();
  Dispatch(record);
}

namespace {

// The default textual form of `x` followed by one " %v" per further value.
std::string ValueFormat(const base::Value& x, size_t n) {
  // A value 5 followed by two more arguments gives the format "5 %v %v".
  std::string format = base::DefaultText(x);
  format.reserve(format.size() + 3 * n);
  for (size_t i = 0; i < n; ++i) format += " %v";
  return format;
}

}  // namespace

void Logger::LevelOpImpl(Level level, const FirstArg& x, std::span<const base::Value> args) {
  switch (x.kind()) {
    case FirstArg::Kind::kText:
      LogFormattedAdmitted(level, x.text(), args, x.location());
      break;
    case FirstArg::Kind::kProducer:
      LogProduced(level, x.producer(), x.location());
      break;
    case FirstArg::Kind::kValue:
      LogFormattedAdmitted(level, ValueFormat(x.value(), args.size()), args, x.location());
      break;
  }
}

LoggedError Logger::ErrorOpImpl(Level level, const FirstArg& x,
                                std::span<const base::Value> args) {
  // The message is built whatever the level, because the returned LoggedError carries it.
  std::string message;
  switch (x.kind()) {
    case FirstArg::Kind::kText:
      message = base::Format(x.text(), args);
      break;
    case FirstArg::Kind::kProducer:
      if (x.producer()) message = x.producer()();
      break;
    case FirstArg::Kind::kValue:
      message = base::Format(ValueFormat(x.value(), args.size()), args);
      break;
  }
  // Passed with no arguments, so the finished message is used verbatim and not formatted a second
  // time.
  LogFormatted(level, message, {}, x.location());
  return LoggedError(std::move(message));
}

}  // namespace glyphgate::logging
