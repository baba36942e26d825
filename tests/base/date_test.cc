/*
 * Checks that DateStamp expands the YYYY, YY, MM, DD, hh, mm and ss tokens of a layout from a
 * std::tm and copies other characters through.
 */
#include "base/date.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(DateStamp, Layouts) {
  std::tm tm = UtcCalendar(1136214245);  // 2006-01-02 15:04:05 UTC
  struct Case {
    int year;  // tm_year + 1900
    std::string layout;
    std::string want;
  };
  const Case cases[] = {
      {2006, "YYYY/MM/DD hh:mm:ss", "2006/01/02 15:04:05"},
      {2006, "MM/DD/YY hh:mm:ss", "01/02/06 15:04:05"},
      {2006, "YYYYMMDD-hh:mm:ss", "20060102-15:04:05"},
      {2006, "YYYY-MM-DDThh:mm:ss", "2006-01-02T15:04:05"},
      {2006, "hh:mm Z", "15:04 Z"},
      {42, "YYYY YY", "0042 42"},
      {12345, "YYYY YY", "12345 45"},
      {-1, "YYYY YY", "-001 99"},
  };
  for (const Case& c : cases) {
    // Only the year changes between cases. YYYY is four wide with the sign counted, and YY stays
    // two non-negative digits, so year -1 gives "-001 99".
    tm.tm_year = c.year - 1900;
    EXPECT_EQ(DateStamp(tm, c.layout), c.want) << c.layout;
  }
}

}  // namespace
}  // namespace glyphgate::base
