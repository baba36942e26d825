// The settings file scan and the integer reading of values.
// Properties: no crash; every stored key is made of name characters and
// trimmed, no key or value runs past its line; ParseInt agrees with an
// independent reading.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ' ' || c == '\t';
}

int64_t ReferenceParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const glyphgate::config::Map conf = glyphgate::config::ParseText(text);
  for (const auto& [key, value] : conf) {
    for (char c : key) {
      if (!IsNameChar(c)) std::abort();
    }
    if (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.back() == ' ' || key.back() == '\t')) {
      std::abort();
    }
    if (value.find('\n') != std::string::npos) std::abort();
    if (glyphgate::config::GetInt(conf, key) != ReferenceParseInt(value)) std::abort();
  }
  // Whole inputs as values, not only what the scan picks out.
  if (glyphgate::config::ParseInt(text) != ReferenceParseInt(text)) std::abort();
  return 0;
}
