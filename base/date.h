// Date stamps: the calendar fields of a moment, written by a layout.
//
// Each log writer and the standard logger stamp lines in their own form
// ("2006/01/02 15:04:05", "01/02/06", "20060102-15:04:05",
// "2006-01-02T15:04:05"); the forms are the system's own and stay as they
// are, so they are spelled as layouts and written by one function.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace glyphgate::base {

// The calendar fields of `t` in the process's local zone, or in UTC.
std::tm LocalCalendar(std::time_t t);
std::tm UtcCalendar(std::time_t t);

// Appends `tm` written by `layout` to `*out`. In the layout,
//   YYYY  the year, at least four digits ("%04d": 0042, 2026, -001)
//   YY    the year's last two digits, 00 to 99 (also for years before 0)
//   MM    the month 01-12       DD  the day 01-31
//   hh    the hour 00-23        mm  the minute 00-59    ss  the second 00-60
// and every other byte is copied as it is.
void AppendDateStamp(const std::tm& tm, std::string_view layout, std::string* out);
std::string DateStamp(const std::tm& tm, std::string_view layout);

}  // namespace glyphgate::base
