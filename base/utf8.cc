/*
 * Decodes one UTF-8 sequence with range checks on the lead byte and the second byte, and encodes a
 * code point by its size class; the length and cursor helpers are thin wrappers over the decoder.
 */
#include "base/utf8.h"

namespace glyphgate::base {

size_t DecodeUtf8(std::string_view s, char32_t* code_point) {
  *code_point = kReplacementChar;
  if (s.empty()) return 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t n;
  // The range the second byte must fall in: narrower than 80..BF after
  // E0 and F0 (overlong forms), ED (surrogates) and F4 (beyond U+10FFFF).
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so lead bytes start at C2; F5 and up, and
  // stray continuation bytes, fall to the ill-formed branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A truncated sequence counts as ill-formed and is not a request for more bytes.
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned b = byte(k);
    if (b < lo || b > hi) return 0;
    // Only the second byte gets the narrowed range; later continuation bytes take the full 80..BF.
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC: cp starts at 2, becomes (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *code_point = cp;
  return n;
}

size_t Utf8SequenceLength(std::string_view s) {
  char32_t ignored;
  return DecodeUtf8(s, &ignored);
}

char32_t NextRune(std::string_view s, size_t* i) {
  char32_t cp;
  const size_t n = DecodeUtf8(s.substr(*i), &cp);
  *i += n == 0 ? 1 : n;
  return cp;
}

void AppendUtf8(char32_t cp, std::string* out) {
  // Each branch covers the values its byte count can hold: up to 0x7F, 0x7FF, 0xFFFF, and beyond.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace glyphgate::base
