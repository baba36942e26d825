// The URL-safe base64 decoder of the return address.
// Properties: no crash; an error names an input byte within the input; a
// success has the length the input implies; any bytes encoded (with CR LF
// breaks) decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace {

std::string EncodeURLBase64(std::string_view in, size_t line_every) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  if (line_every == 0) return out;
  std::string broken;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && i % line_every == 0) broken += "\r\n";
    broken.push_back(out[i]);
  }
  return broken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = glyphgate::base::DecodeBase64Url(in);
  if (decoded.ok()) {
    size_t chars = 0, pads = 0;
    for (char c : in) {
      if (c == '\r' || c == '\n') continue;
      ++chars;
      if (c == '=') ++pads;
    }
    if (chars % 4 != 0 || decoded->size() != chars / 4 * 3 - pads) std::abort();
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& m = decoded.status().message();
    if (m.rfind(kPrefix, 0) != 0) std::abort();
    const std::string offset = m.substr(kPrefix.size());
    if (offset.empty() || offset.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (std::stoull(offset) > size) std::abort();
  }
  // The other way round: the input as plain bytes must survive encoding.
  const size_t line_every = size == 0 ? 0 : data[0] % 8 * 4;
  auto round = glyphgate::base::DecodeBase64Url(EncodeURLBase64(in, line_every));
  if (!round.ok() || *round != in) std::abort();
  return 0;
}
