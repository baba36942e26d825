/*
 * Encodes and decodes RFC 4648 URL-safe base64 with padding. The decoder reads four-character
 * quanta through a 256-entry reverse map and skips CR and LF. It accepts padding only in the final
 * quantum, with nothing but line breaks after it.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace glyphgate::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // 0xff marks every byte outside the alphabet; alphabet values run 0 to 63, so there is no clash.
  for (auto& v : m) v = 0xff;
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Status Corrupt(size_t at) {
  return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64Url(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // Up to three bytes are packed into 24 bits, and missing bytes count as zero.
    uint32_t n = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size()) n |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // For example, a single byte "a" encodes as two characters followed by "==".
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

StatusOr<std::string> DecodeBase64Url(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    int n = 0;  // characters of this quantum read so far
    while (n < 4) {
      if (si == src.size()) {
        // Input that ends between quanta is complete; this is also how "" decodes to "".
        if (n == 0) return out;  // a clean end between quanta
        return Corrupt(si - n);  // missing padding
      }
      const char c = src[si++];
      const uint8_t v = kDecodeMap[static_cast<uint8_t>(c)];
      if (v != 0xff) {
        q[n++] = v;
        continue;
      }
      if (IsNewline(c)) continue;
      // Padding: only after two or three characters.
      if (c != '=' || n < 2) return Corrupt(si - 1);
      // After two characters, a second '=' must follow; line breaks between the two are allowed.
      if (n == 2) {
        // "==" is needed; the first "=" is read.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // After the padding only line breaks may follow.
      if (si < src.size()) return Corrupt(si);  // data after the padding
      break;
    }
    // Slots not read stay 0. For example, "YQ==" gives 0x610000, whose top byte is 'a'.
    const uint32_t bits =
        (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    out.push_back(static_cast<char>(bits >> 16));
    // Two characters give one byte, three give two, and four give three.
    if (n >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (n >= 4) out.push_back(static_cast<char>(bits & 0xff));
    if (n < 4) return out;  // the padded quantum ends the data
  }
}

}  // namespace glyphgate::base
