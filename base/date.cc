/*
 * Converts a time_t to calendar fields with the reentrant localtime_r and gmtime_r. It then writes
 * those fields by scanning the layout left to right: YYYY is matched before YY, then the
 * two-letter tokens, and any other byte is copied.
 */
#include "base/date.h"

#include <cstdio>

namespace glyphgate::base {

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  // The return value is ignored; if the conversion fails, tm stays zero-initialised.
  localtime_r(&t, &tm);
  return tm;
}

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

namespace {

void AppendTwoDigits(int v, std::string* out) {
  // Only the last two digits are written: 7 gives "07".
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(int year, std::string* out) {
  // Years 0 to 9999 are written as two pairs: 2026 gives "20" and "26", and 42 gives "00" and
  // "42".
  if (year >= 0 && year <= 9999) {
    AppendTwoDigits(year / 100, out);
    AppendTwoDigits(year % 100, out);
    return;
  }
  char buf[16];
  // Outside that range, %04d is used: -1 gives "-001" and 12345 gives "12345".
  std::snprintf(buf, sizeof buf, "%04d", year);
  out->append(buf);
}

}  // namespace

void AppendDateStamp(const std::tm& tm, std::string_view layout, std::string* out) {
  const int year = tm.tm_year + 1900;
  size_t i = 0;
  while (i < layout.size()) {
    const std::string_view rest = layout.substr(i);
    // Checked before YY, so "YYYY" is never read as two YY fields.
    if (rest.starts_with("YYYY")) {
      AppendYear(year, out);
      i += 4;
      continue;
    }
    int field = -1;
    if (rest.starts_with("YY")) {
      field = year % 100;
      // C++ % keeps the sign, so year -1 gives -1, which is corrected to 99.
      if (field < 0) field += 100;
    } else if (rest.starts_with("MM")) {
      field = tm.tm_mon + 1;
    } else if (rest.starts_with("DD")) {
      field = tm.tm_mday;
    } else if (rest.starts_with("hh")) {
      field = tm.tm_hour;
    } else if (rest.starts_with("mm")) {
      field = tm.tm_min;
    } else if (rest.starts_with("ss")) {
      field = tm.tm_sec;
    }
    if (field >= 0) {
      AppendTwoDigits(field, out);
      i += 2;
    } else {
      // A byte that starts no token is copied, such as "T", "/", or a lone "M".
      out->push_back(layout[i]);
      ++i;
    }
  }
}

std::string DateStamp(const std::tm& tm, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 4);
  AppendDateStamp(tm, layout, &out);
  return out;
}

}  // namespace glyphgate::base
