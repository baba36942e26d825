// UTF-8: decoding one sequence at a time, and encoding a code point.
//
// Well-formed means RFC 3629: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no truncated sequence. Everything that
// reads client text decides what to do with an ill-formed byte (escape it,
// replace it, refuse it); these functions only say where one is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace glyphgate::base {

// U+FFFD, what a reader shows in place of an ill-formed byte.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the sequence at the start of `s`. On a well-formed one, sets
// *code_point and returns its length, 1 to 4. On an ill-formed one, or an
// empty `s`, sets *code_point to kReplacementChar and returns 0.
size_t DecodeUtf8(std::string_view s, char32_t* code_point);

// Length of the well-formed sequence at the start of `s` (1 for ASCII), or
// 0 when there is none.
size_t Utf8SequenceLength(std::string_view s);

// Decodes the character at s[*i] and moves *i past it. An ill-formed byte
// reads as kReplacementChar and moves *i by one, so a reader resynchronises
// at the next byte. Requires *i < s.size().
char32_t NextRune(std::string_view s, size_t* i);

// Appends the UTF-8 form of `code_point` (1 to 4 bytes) to `*out`. The code
// point is not checked: a surrogate is encoded as it is, and the caller
// keeps values at or below U+10FFFF.
void AppendUtf8(char32_t code_point, std::string* out);

}  // namespace glyphgate::base
