// printf-style formatting with the system's directives and default textual
// forms:
//   %s  text unchanged, an error by its message, a byte list as the text it
//       spells; an absent value prints "%!s(<nil>)"
//   %d  integer in decimal; flags and width as in "%02d", "%04d"
//   %v  the default textual form (DefaultText)
//   %q  double-quoted text with backslash escapes
//   %%  a percent sign
// A directive without a value prints "%!<verb>(MISSING)"; values left over
// print "%!(EXTRA ...)"; a value of the wrong kind prints "%!<verb>(kind=v)".
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/value.h"

namespace glyphgate::base {

// Fills `format` from `args`, in order.
std::string Format(std::string_view format, std::span<const Value> args);
inline std::string Format(std::string_view format, std::initializer_list<Value> args) {
  return Format(format, std::span<const Value>(args.begin(), args.size()));
}

// Convenience: Sprintf("a %s b %d", x, 3).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, std::span<const Value>());
  } else {
    const Value values[] = {Value(args)...};
    return Format(format, std::span<const Value>(values, sizeof...(A)));
  }
}

// The default textual form ("%v"): a text unchanged, an integer in decimal,
// an error by its message, a record as "{a b c}", a list as "[a b]" (a byte
// list shows decimal values), an absent value as "<nil>".
std::string DefaultText(const Value& v);

// Double-quoted text: a backslash before '"' and '\\', escape sequences for
// control and non-printable characters, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

}  // namespace glyphgate::base
