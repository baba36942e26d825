// Percent-encoding (RFC 3986, section 2.1) and decoding.
//
// Each place that writes a URL keeps a different set of bytes as they are:
// a query value keeps only the unreserved characters, a path also keeps '/'
// and the sub-delimiters, a header value keeps everything printable. So the
// encoder takes the set of kept bytes from its caller; every other byte
// becomes "%XX". The ready-made sets below are the ones URLs are built from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::base {

// A set of byte values, usable at compile time.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of `chars`.
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) Add(static_cast<unsigned char>(c));
  }
  // The bytes from `lo` to `hi`, both included.
  static constexpr ByteSet Range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned c = lo; c <= hi; ++c) s.Add(static_cast<unsigned char>(c));
    return s;
  }

  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

  constexpr ByteSet operator|(const ByteSet& o) const {
    ByteSet s;
    for (int i = 0; i < 4; ++i) s.bits_[i] = bits_[i] | o.bits_[i];
    return s;
  }
  // Every byte not in this set.
  constexpr ByteSet operator~() const {
    ByteSet s;
    for (int i = 0; i < 4; ++i) s.bits_[i] = ~bits_[i];
    return s;
  }

 private:
  constexpr void Add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }

  uint64_t bits_[4] = {0, 0, 0, 0};
};

// A-Z a-z 0-9 - . _ ~
inline constexpr ByteSet kUrlUnreserved =
    ByteSet::Range('A', 'Z') | ByteSet::Range('a', 'z') | ByteSet::Range('0', '9') | ByteSet("-._~");
// ! $ & ' ( ) * + , ; =
inline constexpr ByteSet kUrlSubDelims = ByteSet("!$&'()*+,;=");
// : / ? # [ ] @
inline constexpr ByteSet kUrlGenDelims = ByteSet(":/?#[]@");
// The C0 controls and DEL.
inline constexpr ByteSet kAsciiControls = ByteSet::Range(0x00, 0x1F) | ByteSet("\x7F");

// The digits of an escape: "%2F" or "%2f".
enum class HexCase { kUpper, kLower };

// Appends `s` to `*out` with every byte outside `keep` written as "%XX".
// '%' itself is encoded unless `keep` holds it.
void AppendPercentEncoded(std::string_view s, const ByteSet& keep, std::string* out,
                          HexCase hex_case = HexCase::kUpper);
std::string PercentEncode(std::string_view s, const ByteSet& keep, HexCase hex_case = HexCase::kUpper);

// Appends the one escape "%XX" for `byte`.
void AppendPercentEscape(unsigned char byte, std::string* out, HexCase hex_case = HexCase::kUpper);

// The value of the hex digit `c` (either case), or -1.
int HexDigitValue(char c);

// True when s[i] is a '%' followed by two hex digits.
bool IsPercentEscapeAt(std::string_view s, size_t i);

// What a '+' stands for: itself (paths) or a blank (form bodies and
// queries, application/x-www-form-urlencoded).
enum class Plus { kKeep, kSpace };

// Decodes every "%XX". A '%' not followed by two hex digits is an
// InvalidArgument error, "invalid URL escape" and the (at most three) bytes
// of the bad escape, Go-quoted.
StatusOr<std::string> PercentDecode(std::string_view s, Plus plus = Plus::kKeep);

// Decodes every "%XX" and keeps a '%' that starts no valid escape as it
// is, as a server reading a request path does; '+' is kept.
std::string PercentDecodeLenient(std::string_view s);

}  // namespace glyphgate::base
