/*
 * Table tests for Format, which renders a printf-like format against a span of Value, and for
 * Sprintf, which converts plain C++ arguments to Value first. A mismatch is written into the
 * output instead of failing the call: a missing argument, an extra one, a verb of the wrong type
 * and a trailing lone % each leave a marked %!… text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace glyphgate::base {
namespace {

// One row holds the format, its arguments already wrapped as Value, and the exact text expected.
struct Case {
  const char* format;
  std::vector<Value> args;
  const char* want;
};

TEST(FormatTest, Directives) {
  const Case cases[] = {
      {"%s", {"abc"}, "abc"},
      {"%s", {Value::Error("boom")}, "boom"},
      {"%s", {Value::ByteList("hi")}, "hi"},
      {"%s", {Value()}, "%!s(<nil>)"},
      {"%s", {Status::OK()}, "%!s(<nil>)"},
      {"%d", {42}, "42"},
      {"%d", {-7}, "-7"},
      {"%02d", {5}, "05"},
      {"%02d", {123}, "123"},
      {"%04d", {7}, "0007"},
      {"%04d", {-7}, "-007"},
      {"%v", {"x"}, "x"},
      {"%v", {Value::ByteList("hi")}, "[104 105]"},
      {"%v", {Value::MakeRecord({"a", "b", "", ""})}, "{a b  }"},
      {"%v", {std::vector<std::string>{"a.oldlog", "b.oldlog"}}, "[a.oldlog b.oldlog]"},
      {"%v", {std::vector<std::string>{}}, "[]"},
      {"%v", {Value()}, "<nil>"},
      {"%v", {true}, "true"},
      {"%v", {Value::Error("e")}, "e"},
      {"%q", {"a\"b\\c\n"}, "\"a\\\"b\\\\c\\n\""},
      {"%q", {"é\x01"}, "\"é\\x01\""},
      {"%q", {std::string("\xff")}, "\"\\xff\""},
      {"100%%", {}, "100%"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"%s", {"a", 3}, "a%!(EXTRA int=3)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"base64 %s failed: %s", {"", Value()}, "base64  failed: %!s(<nil>)"},
      {"tail %", {}, "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, std::span<const Value>(c.args)), c.want) << c.format;
  }
}

TEST(FormatTest, SprintfConvertsArguments) {
  EXPECT_EQ(Sprintf("%s:%d", std::string("f"), 12), "f:12");
  EXPECT_EQ(Sprintf("plain"), "plain");
  // Both 64-bit extremes print in full, so neither a signed nor an unsigned value is narrowed or
  // wrapped on its way into Value.
  EXPECT_EQ(Sprintf("%v %v", int64_t{-1}, uint64_t{18446744073709551615u}), "-1 18446744073709551615");
}

}  // namespace
}  // namespace glyphgate::base
