#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace glyphgate::base {
namespace {

TEST(DecodeUtf8, WellFormedAndIllFormed) {
  struct Case {
    std::string in;
    size_t len;  // 0: ill-formed
    char32_t cp;
  };
  const Case cases[] = {
      {"", 0, kReplacementChar},
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"é!", 2, 0xE9},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"生", 3, 0x751F},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // just below the surrogates
      {"\xEE\x80\x80", 3, 0xE000},  // just above them
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"🙂", 4, 0x1F642},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      // Overlong forms of '/', of U+07FF and of U+FFFF.
      {"\xC0\xAF", 0, kReplacementChar},
      {"\xC1\xBF", 0, kReplacementChar},
      {"\xE0\x9F\xBF", 0, kReplacementChar},
      {"\xF0\x8F\xBF\xBF", 0, kReplacementChar},
      // Surrogates, high and low.
      {"\xED\xA0\x80", 0, kReplacementChar},
      {"\xED\xBF\xBF", 0, kReplacementChar},
      // Beyond U+10FFFF, and leads that never start a sequence.
      {"\xF4\x90\x80\x80", 0, kReplacementChar},
      {"\xF5\x80\x80\x80", 0, kReplacementChar},
      {"\xFF", 0, kReplacementChar},
      // A lone continuation byte; truncated sequences; a bad third byte.
      {"\x80", 0, kReplacementChar},
      {"\xE7\x94", 0, kReplacementChar},
      {"\xF0\x9F\x99", 0, kReplacementChar},
      {"\xE7\x94\x41", 0, kReplacementChar},
      {"\xE7\x41\x9F", 0, kReplacementChar},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.in, &cp), c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(uint32_t{cp}, uint32_t{c.cp}) << testing::PrintToString(c.in);
    EXPECT_EQ(Utf8SequenceLength(c.in), c.len) << testing::PrintToString(c.in);
  }
}

// A reader moves one byte past an ill-formed one, so the newline after a
// broken sequence is still seen as a newline.
TEST(NextRune, ResynchronisesAfterABadByte) {
  const std::string s = "a\xE7\x94\n生\xC0";
  std::vector<uint32_t> got;
  for (size_t i = 0; i < s.size();) got.push_back(NextRune(s, &i));
  EXPECT_EQ(got, (std::vector<uint32_t>{'a', kReplacementChar, kReplacementChar, '\n', 0x751F, kReplacementChar}));
}

TEST(AppendUtf8, RoundTripsAtEveryLengthBoundary) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x751Fu}) {
    std::string s;
    AppendUtf8(cp, &s);
    char32_t back = 0;
    EXPECT_EQ(DecodeUtf8(s, &back), s.size()) << std::hex << uint32_t{cp};
    EXPECT_EQ(uint32_t{back}, uint32_t{cp});
  }
}

}  // namespace
}  // namespace glyphgate::base
