#include "logging/pattern.h"

#include <ctime>
#include <mutex>

#include "base/date.h"

namespace glyphgate::logging {

namespace {

// The process-wide cache: the current record, taken and replaced whole under
// a lock (std::atomic<std::shared_ptr> in this standard library orders its
// load too weakly for the thread sanitizer). Never destroyed: writer threads
// may still format while the process exits.
struct FormatCache {
  std::mutex mu;
  std::shared_ptr<const FormatPieces> current;

  std::shared_ptr<const FormatPieces> Load() {
    std::lock_guard<std::mutex> lock(mu);
    return current;
  }
  // The replaced record, if this was its last holder, is freed outside the lock.
  void Store(std::shared_ptr<const FormatPieces> c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      current.swap(c);
    }
  }
};

FormatCache& GlobalFormatCache() {
  static auto* cache = new FormatCache();
  return *cache;
}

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

}  // namespace

std::shared_ptr<const FormatPieces> CurrentFormatCache() { return GlobalFormatCache().Load(); }

std::string FormatLogRecord(std::string_view pattern, const LogRecord* record) {
  if (record == nullptr) return "<nil>";
  if (pattern.empty()) return "";

  const Time& created = record->created;
  const int64_t second = created.UnixSeconds();
  std::shared_ptr<const FormatPieces> cache = GlobalFormatCache().Load();
  if (cache == nullptr || cache->last_update_seconds != second ||
      cache->utc_offset != created.utc_offset || cache->zone != created.zone) {
    cache = MakePieces(created);
    GlobalFormatCache().Store(cache);
  }

  std::string out;
  out.reserve(64);
  size_t pct = pattern.find('%');
  out.append(pattern.substr(0, pct));
  while (pct != std::string_view::npos) {
    const size_t start = pct + 1;
    pct = pattern.find('%', start);
    const std::string_view piece =
        pattern.substr(start, pct == std::string_view::npos ? std::string_view::npos : pct - start);
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'T': out += cache->long_time; break;
      case 't': out += cache->short_time; break;
      case 'D': out += cache->long_date; break;
      case 'd': out += cache->short_date; break;
      case 'L': out += LevelString(record->level); break;
      case 'S': out += record->source; break;
      case 'M': out += record->message; break;
      default: break;  // not a directive: dropped
    }
    out.append(piece.substr(1));
  }
  out += '\n';
  return out;
}

std::string FormatLogRecord(std::string_view pattern, const RecordPtr& record) {
  return FormatLogRecord(pattern, record.get());
}

}  // namespace glyphgate::logging
