#include "server/pow.h"

#include <string>

#include "base/format.h"
#include "base/sha256.h"

namespace glyphgate::server {

base::Status CheckPowDifficulty(int difficulty) {
  if (difficulty >= 0 && difficulty <= kMaxPowDifficulty) return base::Status::OK();
  return base::Status::InvalidArgument(base::Sprintf("pow_difficulty %d is out of range: 0 (off) to %d bits",
                                           difficulty, kMaxPowDifficulty));
}

bool PowNonceWellFormed(std::string_view nonce) {
  if (nonce.empty() || nonce.size() > kMaxPowNonceLength) return false;
  for (char c : nonce) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool VerifyPow(std::string_view hash, std::string_view nonce, int difficulty) {
  if (difficulty <= 0) return true;
  if (difficulty > 256 || hash.size() > kMaxPowHashLength || !PowNonceWellFormed(nonce)) {
    return false;
  }
  base::Sha256 h;
  h.Update(hash);
  h.Update(":");
  h.Update(nonce);
  const base::Sha256Digest digest = h.Final();
  unsigned seen = 0;
  for (int i = 0; i < 32; ++i) {
    // The bits of this byte that must be zero: all 8 for whole bytes of the
    // difficulty, the top (difficulty mod 8) for the byte where it ends,
    // none after it.
    int bits = difficulty - 8 * i;
    bits = bits < 0 ? 0 : (bits > 8 ? 8 : bits);
    const unsigned mask = (0xFF00u >> bits) & 0xFFu;
    seen |= digest[static_cast<size_t>(i)] & mask;
  }
  return seen == 0;
}

}  // namespace glyphgate::server
