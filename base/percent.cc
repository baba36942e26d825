/*
 * Percent-encodes bytes outside a caller-given set and decodes %XX escapes, strictly or leniently;
 * both decoders share HexDigitValue and IsPercentEscapeAt.
 */
#include "base/percent.h"

#include "base/format.h"

namespace glyphgate::base {

void AppendPercentEscape(unsigned char byte, std::string* out, HexCase hex_case) {
  const char* hex = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out->push_back('%');
  // High nibble first: byte 0x2F gives "%2F" or "%2f".
  out->push_back(hex[byte >> 4]);
  out->push_back(hex[byte & 15]);
}

void AppendPercentEncoded(std::string_view s, const ByteSet& keep, std::string* out, HexCase hex_case) {
  out->reserve(out->size() + s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep.contains(c)) {
      out->push_back(ch);
    } else {
      AppendPercentEscape(c, out, hex_case);
    }
  }
}

std::string PercentEncode(std::string_view s, const ByteSet& keep, HexCase hex_case) {
  std::string out;
  AppendPercentEncoded(s, keep, &out, hex_case);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPercentEscapeAt(std::string_view s, size_t i) {
  // The test i + 2 < size requires both digit bytes to exist, so a '%' in either of the last two
  // places is never an escape.
  return i + 2 < s.size() && s[i] == '%' && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0;
}

StatusOr<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!IsPercentEscapeAt(s, i)) {
        // Quote receives up to three bytes, fewer at the end: "%4" at the end of s is reported as
        // "%4" in quotes.
        return Status::InvalidArgument("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      // Skipping the two digits means a decoded byte is never decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // For example "100%" and "%zz" come back unchanged, while "%41" becomes "A".
    if (IsPercentEscapeAt(s, i)) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace glyphgate::base
