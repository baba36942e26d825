// The optional proof of work posted with an answer: the page's script finds a
// nonce, a decimal number written as text, whose digest with the captcha's
// hash starts with a number of zero bits, and posts it as the form field
// `pow` (the solvers are deploy/tpl/pow.js and, for Argon2id, its workers
// deploy/tpl/pow_worker.js). The digest is either
//  - sha256: SHA-256(hash + ":" + nonce), cheap everywhere, so a native
//    solver on many cores or a GPU outruns a page by far; or
//  - argon2id: Argon2id (version 0x13, one lane, kArgon2Passes passes,
//    pow_memory_kib KiB, 32 bytes) of the password nonce with the salt
//    kArgon2SaltPrefix + hash. Memory-hard: the page's WebAssembly comes
//    within a small factor of native code, and a GPU gains little.
// The check costs one digest; the answer is compared only when it passes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"

namespace glyphgate::server {

// The longest nonce taken: 20 digits hold any 64-bit counter, far beyond what
// a browser tries even at the highest difficulty.
inline constexpr size_t kMaxPowNonceLength = 20;
// The longest hash hashed; issued hashes are 16 characters.
inline constexpr size_t kMaxPowHashLength = 64;
// The highest difficulty a setting may ask for: every bit doubles the
// visitor's expected work, and at 30 bits a phone would take minutes.
inline constexpr int kMaxPowDifficulty = 30;

// OK for a difficulty from 0 (off) to kMaxPowDifficulty; otherwise an error
// naming the value and the range, for start-up to stop on.
base::Status CheckPowDifficulty(int difficulty);

// Whether `nonce` has the form the solver posts: 1 to kMaxPowNonceLength
// ASCII digits, nothing else (no sign, no blanks).
bool PowNonceWellFormed(std::string_view nonce);

// Whether `nonce` is a proof of `difficulty` bits of work for `hash`. True
// for a difficulty of 0 or less (the check is off). False for a nonce that
// is not well formed, a hash longer than kMaxPowHashLength, or a difficulty
// above 256. For inputs of the same lengths the check takes the same steps
// whatever the digest holds: the digest's leading bits are gathered without
// an early exit, so its time tells a client nothing about how close a wrong
// nonce came.
bool VerifyPow(std::string_view hash, std::string_view nonce, int difficulty);

// The puzzle's hash function (the setting pow_algorithm).
enum class PowAlgorithm { kSha256, kArgon2id };

// "sha256" or "argon2id"; anything else is an error naming the setting.
base::StatusOr<PowAlgorithm> ParsePowAlgorithm(std::string_view text);
std::string_view PowAlgorithmName(PowAlgorithm algorithm);

// The most work a client's captchas may come to ask for when its counts
// raise it (the default of limit_pow_max_bits): a few seconds of a phone's
// time under `algorithm`.
int DefaultPowMaxBits(PowAlgorithm algorithm);

// The proof of work the settings ask of every captcha.
struct PowOptions {
  PowAlgorithm algorithm = PowAlgorithm::kSha256;
  int bits = 0;           // pow_difficulty: leading zero bits; 0 asks for none
  int memory_kib = 4096;  // pow_memory_kib: memory of one Argon2id evaluation
};

// The work `nonce` proves for `hash`: the number of leading zero bits of
// its digest under `options`' algorithm, from 0 to 256. -1 when the nonce
// is not well formed (PowNonceWellFormed) or the hash is longer than
// kMaxPowHashLength, so a missing proof proves less than any demand of 0
// bits or more. Costs one digest: one SHA-256, or one Argon2id evaluation.
int PowProvenBits(const PowOptions& options, std::string_view hash, std::string_view nonce);

// Argon2id's passes over its memory. The page's worker (pow_worker.js) has
// the same number; the page and server agree only when both change. Chosen
// from measurements (bench/README.md): every evaluation in the page pays a
// fixed set-up (hash-wasm instantiates its WebAssembly anew), which a few
// passes make small beside the work, so the page comes within ~2-3x of
// native code; more passes cost the server's check as much as a bot's try.
inline constexpr int kArgon2Passes = 6;
// The salt is this prefix and the captcha's hash: work done for one
// captcha proves nothing for another, and Argon2 wants 8 bytes of salt at
// least, which the prefix alone gives.
inline constexpr std::string_view kArgon2SaltPrefix = "glyphgate:";

// The bits asked of every captcha when pow_difficulty is left empty: none
// with sha256 (a page's SHA-256 buys little against native code), and for
// argon2id about a second or two of a person's wait in a browser on two
// cores (bench/README.md).
int DefaultPowDifficulty(PowAlgorithm algorithm);

}  // namespace glyphgate::server
