#include "server/pow.h"

#include <argon2.h>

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

base::StatusOr<PowAlgorithm> ParsePowAlgorithm(std::string_view text) {
  if (text == "sha256") return PowAlgorithm::kSha256;
  if (text == "argon2id") return PowAlgorithm::kArgon2id;
  return base::Status::InvalidArgument("pow_algorithm \"" + std::string(text) +
                                       "\" is not one of sha256, argon2id");
}

std::string_view PowAlgorithmName(PowAlgorithm algorithm) {
  return algorithm == PowAlgorithm::kArgon2id ? "argon2id" : "sha256";
}

int DefaultPowMaxBits(PowAlgorithm algorithm) {
  // 2^22 SHA-256 digests take a phone's browser a few seconds. 2^10
  // Argon2id evaluations at the default memory take a desktop browser about
  // two minutes: the most a person behind a busy address is asked to wait.
  return algorithm == PowAlgorithm::kArgon2id ? 10 : 22;
}

namespace {

int LeadingZeroBits(const uint8_t* digest, size_t size) {
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    if (digest[i] == 0) {
      bits += 8;
      continue;
    }
    return bits + __builtin_clz(static_cast<unsigned>(digest[i])) - 24;
  }
  return bits;
}

}  // namespace

int PowProvenBits(const PowOptions& options, std::string_view hash, std::string_view nonce) {
  if (hash.size() > kMaxPowHashLength || !PowNonceWellFormed(nonce)) return -1;
  switch (options.algorithm) {
    case PowAlgorithm::kSha256: {
      base::Sha256 h;
      h.Update(hash);
      h.Update(":");
      h.Update(nonce);
      const base::Sha256Digest digest = h.Final();
      return LeadingZeroBits(digest.data(), digest.size());
    }
    case PowAlgorithm::kArgon2id: {
      std::string salt(kArgon2SaltPrefix);
      salt.append(hash);
      uint8_t digest[32];
      // One lane: a page's worker runs one evaluation per thread, and so
      // does the check. A failure (no memory) proves nothing.
      const int rc = argon2id_hash_raw(kArgon2Passes, static_cast<uint32_t>(options.memory_kib),
                                       /*parallelism=*/1, nonce.data(), nonce.size(), salt.data(),
                                       salt.size(), digest, sizeof digest);
      if (rc != ARGON2_OK) return -1;
      return LeadingZeroBits(digest, sizeof digest);
    }
  }
  return -1;
}

int DefaultPowDifficulty(PowAlgorithm algorithm) {
  return algorithm == PowAlgorithm::kArgon2id ? 4 : 0;
}

}  // namespace glyphgate::server
