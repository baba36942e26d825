/*
 * Turns log records into text lines after a pattern. Format takes the date and time strings for a
 * record's second from the pieces a Pattern keeps under its mutex. When Fits finds that the
 * second, offset or zone changed, it remakes them through MakePieces and swaps the new set in
 * whole. Expand then walks the pattern's directives. FormatLogRecord makes a fresh set for each
 * call and leaves any Pattern untouched.
 */
#include "logging/pattern.h"

#include <ctime>
#include <mutex>
#include <utility>

#include "base/date.h"

namespace glyphgate::logging {

namespace {

// Every string is built from the calendar of the record's own zone, and %T ends with a space and
// the zone's abbreviation.
std::shared_ptr<const FormatPieces> MakePieces(const Time& t) {
  auto c = std::make_shared<FormatPieces>();
  c->last_update_seconds = t.UnixSeconds();
  c->utc_offset = t.utc_offset;
  c->zone = t.zone;
  const std::tm tm = t.Calendar();
  c->short_time = base::DateStamp(tm, "hh:mm");
  c->short_date = base::DateStamp(tm, "MM/DD/YY");
  c->long_time = base::DateStamp(tm, "hh:mm:ss ");
  c->long_time += t.zone;
  c->long_date = base::DateStamp(tm, "YYYY/MM/DD");
  return c;
}

bool Fits(const FormatPieces* pieces, const Time& t) {
  return pieces != nullptr && pieces->last_update_seconds == t.UnixSeconds() &&
         pieces->utc_offset == t.utc_offset && pieces->zone == t.zone;
}

// `record` (not null) after `pattern` (not empty) with the pieces of its second.
std::string Expand(std::string_view pattern, const LogRecord& record, const FormatPieces& pieces) {
  std::string out;
  out.reserve(64);
  // Text before the first "%" is copied as it is. Each later piece runs from the byte after one
  // "%" to the next; its first byte picks the field and the rest is copied. For "[%L] %M" the
  // pieces are "L] " and "M", giving "[INFO] hi\n".
  size_t pct = pattern.find('%');
  out.append(pattern.substr(0, pct));
  while (pct != std::string_view::npos) {
    const size_t start = pct + 1;
    pct = pattern.find('%', start);
    const std::string_view piece =
        pattern.substr(start, pct == std::string_view::npos ? std::string_view::npos : pct - start);
    // An empty piece comes from "%%" or a trailing "%" and writes nothing.
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'T': out += pieces.long_time; break;
      case 't': out += pieces.short_time; break;
      case 'D': out += pieces.long_date; break;
      case 'd': out += pieces.short_date; break;
      case 'L': out += LevelString(record.level); break;
      case 'S': out += record.source; break;
      case 'M': out += record.message; break;
      default: break;  // not a directive: dropped
    }
    out.append(piece.substr(1));
  }
  out += '\n';
  return out;
}

}  // namespace

Pattern::Pattern(std::string text) : text_(std::move(text)) {}

Pattern::Pattern(const Pattern& other) : text_(other.text_), pieces_(other.CachedPieces()) {}

Pattern& Pattern::operator=(const Pattern& other) {
  if (this == &other) return *this;
  // The other's pieces are read before this pattern's lock is taken, so the two mutexes are never
  // held at once.
  std::shared_ptr<const FormatPieces> pieces = other.CachedPieces();
  std::lock_guard<std::mutex> lock(mu_);
  text_ = other.text_;
  pieces_.swap(pieces);
  return *this;
}

std::shared_ptr<const FormatPieces> Pattern::CachedPieces() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pieces_;
}

std::string Pattern::Format(const LogRecord* record) const {
  if (record == nullptr) return "<nil>";
  if (text_.empty()) return "";
  std::shared_ptr<const FormatPieces> pieces = CachedPieces();
  if (!Fits(pieces.get(), record->created)) {
    pieces = MakePieces(record->created);
    std::shared_ptr<const FormatPieces> replaced = pieces;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pieces_.swap(replaced);
    }
    // `replaced`, if this was its last holder, is freed here, outside the lock.
  }
  return Expand(text_, *record, *pieces);
}

std::string FormatLogRecord(std::string_view pattern, const LogRecord* record) {
  if (record == nullptr) return "<nil>";
  if (pattern.empty()) return "";
  return Expand(pattern, *record, *MakePieces(record->created));
}

std::string FormatLogRecord(std::string_view pattern, const RecordPtr& record) {
  return FormatLogRecord(pattern, record.get());
}

}  // namespace glyphgate::logging
