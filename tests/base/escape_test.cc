#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(EscapeLogText, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "aGVsbG8="},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      // A forged record: stays on the line it came on.
      {"x\n[12/17/26 14:07:09] [INFO] released",
       "x\\n[12/17/26 14:07:09] [INFO] released"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      // The backslash is escaped, so the escapes above cannot be faked.
      {"\\x0a \\n", "\\\\x0a \\\\n"},
      {"/\\evil.com", "/\\\\evil.com"},
      // Valid UTF-8 stays: Chinese, accents, emoji.
      {"生成验证码 café 🙂", "生成验证码 café 🙂"},
      // C1 controls (NEL) and the Unicode line/paragraph separators.
      {"a\xC2\x85" "b", "a\\xc2\\x85b"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"\xC2\xA0", "\xC2\xA0"},  // no-break space is printable
      // Bytes that are not UTF-8: lone continuation, overlong "/", a
      // surrogate, a truncated sequence at the end, beyond U+10FFFF.
      {"\x80", "\\x80"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"ok\xE7\x94", "ok\\xe7\\x94"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // A broken sequence does not swallow the newline after it.
      {"\xE7\n", "\\xe7\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLogText(c.in), c.want) << c.want;
  }
}

TEST(EscapeLogText, EveryByteLeavesNoControlInTheLine) {
  for (int b = 0; b < 256; ++b) {
    const std::string out = EscapeLogText(std::string(1, static_cast<char>(b)));
    for (unsigned char ch : out) {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace glyphgate::base
