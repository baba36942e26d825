/*
 * Makes text fit on one log line. Backslash, tab, CR and LF get short escapes, and other ASCII
 * controls and DEL become hex escapes. A well-formed multi-byte sequence is copied as it is,
 * except C1 controls and U+2028 and U+2029, which are hex-escaped byte by byte. A byte for which
 * Utf8SequenceLength returns 0 is hex-escaped alone, and scanning goes on from the next byte.
 */
#include "base/escape.h"

#include <cstdint>

#include "base/utf8.h"

namespace glyphgate::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string* out, uint8_t b) {
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

// True for the multi-byte characters a reader may take as a line break or
// a control: C1 (U+0080..U+009F) and U+2028, U+2029.
bool IsUnsafeSequence(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(seq[i]); };
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  if (seq.size() == 3) return b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
  return false;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // The backslash is doubled so that escapes written here stay unambiguous.
        case '\\': out += "\\\\"; break;
        default:
          // For example, ESC (0x1B) becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            AppendHexByte(&out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text.substr(i));
    // Only this one byte is escaped; the next byte is examined afresh.
    if (len == 0) {
      AppendHexByte(&out, c);
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    if (IsUnsafeSequence(seq)) {
      // For example, U+2028 becomes \xe2\x80\xa8.
      for (char ch : seq) AppendHexByte(&out, static_cast<uint8_t>(ch));
    } else {
      out.append(seq);
    }
    i += len;
  }
  return out;
}

}  // namespace glyphgate::base
