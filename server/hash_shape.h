// IsCaptchaHash: whether a client's text can be an issued captcha's hash.
//
// Issued hashes are RandText(kHashLength): 16 characters of the captcha
// alphabet. The store holds other keys too (the limits' counters, and
// whatever else shares the Redis server), so a client's hash is used as a
// key only when it has exactly that shape; any other text is an unknown
// hash without a round trip to the store. Every key the service keeps for
// itself holds a ':' (outside the alphabet), so no shaped hash reaches it.
#pragma once

#include <array>
#include <string_view>

#include "captcha/rand.h"

namespace glyphgate::server {

inline constexpr size_t kHashLength = 16;

namespace internal {
inline constexpr std::array<bool, 256> kInAlphabet = [] {
  std::array<bool, 256> in{};
  for (int i = 0; i < captcha::kAlphabetLength; ++i) {
    in[static_cast<unsigned char>(captcha::kAlphabet[i])] = true;
  }
  return in;
}();
}  // namespace internal

// True when `hash` is kHashLength characters, each from captcha::kAlphabet.
constexpr bool IsCaptchaHash(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  for (char c : hash) {
    if (!internal::kInAlphabet[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace glyphgate::server
