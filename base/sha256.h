// SHA-256 (FIPS 180-4), written here so that the proof-of-work check needs no
// crypto library. Not for secrets: nothing is wiped and nothing is
// constant-time beyond what the algorithm itself does (it has no
// data-dependent branches or table look-ups).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace glyphgate::base {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental hasher: Update any number of times, then Final once.
class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything passed to Update. The hasher is spent after it.
  Sha256Digest Final();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes passed to Update
};

// The digest of `s` in one call.
Sha256Digest Sha256Of(std::string_view s);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& d);

}  // namespace glyphgate::base
