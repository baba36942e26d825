#include "server/pow.h"

#include <gtest/gtest.h>

#include <argon2.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace glyphgate::server {
namespace {

// The first nonce from 0 up with `bits` of work, by brute force through the
// C++ digest alone (independent of VerifyPow's bit masks).
std::string Solve(const std::string& hash, int bits) {
  for (uint64_t n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    const base::Sha256Digest d = base::Sha256Of(hash + ":" + nonce);
    int zeros = 0;
    for (uint8_t b : d) {
      if (b == 0) {
        zeros += 8;
        continue;
      }
      while ((b & 0x80) == 0) {
        ++zeros;
        b = static_cast<uint8_t>(b << 1);
      }
      break;
    }
    if (zeros >= bits) return nonce;
  }
}

// The number of leading zero bits of SHA-256(hash:nonce).
int LeadingZeros(const std::string& hash, const std::string& nonce) {
  const base::Sha256Digest d = base::Sha256Of(hash + ":" + nonce);
  int zeros = 0;
  for (uint8_t b : d) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((b >> bit) & 1) return zeros;
      ++zeros;
    }
  }
  return zeros;
}

// A nonce with exactly `bits` leading zeros passes at every difficulty up
// to `bits` and fails at bits + 1, for difficulties inside a byte and on
// byte boundaries.
TEST(PowTest, DifficultyBoundaries) {
  const std::string hash = "AbCdEfGhIjKlMnOp";
  for (int bits : {1, 7, 8, 9, 12, 16}) {
    std::string nonce = Solve(hash, bits);
    const int have = LeadingZeros(hash, nonce);
    SCOPED_TRACE("bits " + std::to_string(bits) + " nonce " + nonce);
    EXPECT_TRUE(VerifyPow(hash, nonce, have));
    EXPECT_TRUE(VerifyPow(hash, nonce, bits));
    EXPECT_FALSE(VerifyPow(hash, nonce, have + 1));
    // The work is bound to the hash: another hash takes the nonce only as
    // far as its own digest goes.
    const std::string other = "AbCdEfGhIjKlMnOq";
    EXPECT_EQ(VerifyPow(other, nonce, have), LeadingZeros(other, nonce) >= have);
  }
}

TEST(PowTest, RejectsMalformedInput) {
  const std::string hash = "AbCdEfGhIjKlMnOp";
  const std::string good = Solve(hash, 8);
  ASSERT_TRUE(VerifyPow(hash, good, 8));
  struct Case {
    std::string nonce;
    bool well_formed;
  };
  const Case cases[] = {
      {"", false},
      {"0", true},
      {"12345678901234567890", true},
      {"123456789012345678901", false},  // 21 digits
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"1 ", false},
      {"0x1f", false},
      {"1e3", false},
      {std::string("1\0", 2), false},
      {"١", false},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PowNonceWellFormed(c.nonce), c.well_formed) << c.nonce;
    if (!c.well_formed) {
      EXPECT_FALSE(VerifyPow(hash, c.nonce, 1)) << c.nonce;
    }
  }
  // A good nonce with blanks or a sign around it is not the same proof.
  EXPECT_FALSE(VerifyPow(hash, good + " ", 8));
  EXPECT_FALSE(VerifyPow(hash, "+" + good, 8));
  EXPECT_FALSE(VerifyPow(std::string(kMaxPowHashLength + 1, 'a'), "1", 1));
  EXPECT_FALSE(VerifyPow(hash, good, 257));
}

TEST(PowTest, OffAcceptsAnything) {
  EXPECT_TRUE(VerifyPow("h", "", 0));
  EXPECT_TRUE(VerifyPow("h", "not a number", 0));
}

TEST(PowTest, DifficultyRange) {
  EXPECT_TRUE(CheckPowDifficulty(0).ok());
  EXPECT_TRUE(CheckPowDifficulty(kMaxPowDifficulty).ok());
  EXPECT_FALSE(CheckPowDifficulty(-1).ok());
  EXPECT_FALSE(CheckPowDifficulty(kMaxPowDifficulty + 1).ok());
}

// The page's solver (deploy/tpl/pow.js, run by node) against this verifier:
// each nonce it finds passes, is the first that does, and its SHA-256 agrees
// with the C++ one, for hashes of one and two blocks.
TEST(PowTest, PageSolverAgreesWithVerifier) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  const std::string long_hash(40, 'z');  // hash:nonce takes two blocks
  const std::vector<std::pair<std::string, int>> cases = {
      {"AbCdEfGhIjKlMnOp", 1}, {"AbCdEfGhIjKlMnOp", 8}, {"qRsTuVwXyZ012346", 13},
      {"0000000000000000", 17}, {long_hash, 10}, {"", 5}};
  std::string cmd = std::string("node '") + GLYPHGATE_SOURCE_DIR + "/tests/server/pow_solve.js' '" +
                    GLYPHGATE_SOURCE_DIR + "/deploy/tpl/pow.js'";
  for (const auto& [hash, bits] : cases) cmd += " '" + hash + ":" + std::to_string(bits) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;

  std::istringstream lines(out);
  for (const auto& [hash, bits] : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    std::istringstream fields(line);
    std::string got_hash, nonce, digest;
    int got_bits = 0;
    if (!hash.empty()) fields >> got_hash;
    fields >> got_bits >> nonce >> digest;
    SCOPED_TRACE(line);
    EXPECT_EQ(got_hash, hash);
    EXPECT_EQ(got_bits, bits);
    EXPECT_TRUE(VerifyPow(hash, nonce, bits));
    EXPECT_EQ(nonce, Solve(hash, bits));
    EXPECT_EQ(digest, base::Sha256Hex(base::Sha256Of(hash + ":" + nonce)));
  }
}

// The output of a command, with its exit status.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

// Argon2id of the nonce with the salt "glyphgate:" + hash, straight from
// libargon2 with the parameters written out here, in hexadecimal.
std::string Argon2Hex(const std::string& hash, const std::string& nonce, int memory_kib) {
  const std::string salt = "glyphgate:" + hash;
  uint8_t out[32];
  if (argon2id_hash_raw(6, memory_kib, 1, nonce.data(), nonce.size(), salt.data(), salt.size(), out,
                        sizeof out) != ARGON2_OK) {
    return "error";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : out) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The leading zero bits of a digest written in hexadecimal.
int HexLeadingZeros(const std::string& hex) {
  int zeros = 0;
  for (char h : hex) {
    const int v = h <= '9' ? h - '0' : h - 'a' + 10;
    if (v != 0) return zeros + __builtin_clz(static_cast<unsigned>(v)) - 28;
    zeros += 4;
  }
  return zeros;
}

PowOptions Argon2(int bits, int memory_kib) {
  return {.algorithm = PowAlgorithm::kArgon2id, .bits = bits, .memory_kib = memory_kib};
}

// The page's Argon2id workers (pow_worker.js with hash-wasm, run by node)
// against the server: every nonce a worker finds proves its bits to
// PowProvenBits, is the first of the worker's share of nonces that does, and
// its digest is libargon2's for the parameters and salt written out above.
TEST(PowTest, PageArgon2idWorkerAgreesWithServer) {
  const std::string dir = GLYPHGATE_SOURCE_DIR;
  const std::string hash_wasm = dir + "/deploy/tpl-deps/node_modules/hash-wasm/dist/argon2.umd.min.js";
  ASSERT_EQ(std::system(("test -f '" + hash_wasm + "'").c_str()), 0)
      << "run `npm ci` in deploy/tpl-deps (scripts/setup.sh build does)";
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node not installed";
  struct Case {
    std::string hash;
    int bits, memory_kib, start, stride;
  };
  const Case cases[] = {
      {"AbCdEfGhIjKlMnOp", 1, 64, 0, 1},   {"AbCdEfGhIjKlMnOp", 4, 64, 0, 1},
      {"qRsTuVwXyZ012346", 3, 64, 1, 3},   {"qRsTuVwXyZ012346", 3, 64, 2, 3},
      {"0000000000000000", 2, 4096, 0, 2}, {"", 2, 8, 0, 1},
      {std::string(kMaxPowHashLength, 'z'), 3, 256, 0, 1}};
  std::string cmd = "node '" + dir + "/tests/server/pow_argon2_solve.js' '" + dir +
                    "/deploy/tpl/pow_worker.js' '" + hash_wasm + "'";
  for (const Case& c : cases) {
    cmd += " '" + c.hash + ":" + std::to_string(c.bits) + ":" + std::to_string(c.memory_kib) + ":" +
           std::to_string(c.start) + ":" + std::to_string(c.stride) + "'";
  }
  const auto [status, out] = RunCommand(cmd + " 2>&1");
  ASSERT_EQ(status, 0) << out;

  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string hash, nonce, digest;
    int bits = 0, memory_kib = 0, start = 0, stride = 0;
    fields >> hash >> bits >> memory_kib >> start >> stride >> nonce >> digest;
    EXPECT_EQ(hash, c.hash.empty() ? "-" : c.hash);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(digest, Argon2Hex(c.hash, nonce, c.memory_kib));
    const PowOptions options = Argon2(c.bits, c.memory_kib);
    EXPECT_GE(PowProvenBits(options, c.hash, nonce), c.bits);
    const uint64_t n = std::stoull(nonce);
    EXPECT_EQ(n % c.stride, static_cast<uint64_t>(c.start));
    for (uint64_t earlier = c.start; earlier < n; earlier += c.stride) {
      EXPECT_LT(PowProvenBits(options, c.hash, std::to_string(earlier)), c.bits) << earlier;
    }
  }
}

// A proof is bound to its captcha, its memory and its algorithm, and
// malformed nonces prove nothing.
TEST(PowTest, Argon2idProofIsBoundToItsPuzzle) {
  const std::string hash = "AbCdEfGhIjKlMnOp";
  const PowOptions options = Argon2(6, 64);
  std::string nonce;
  int have = 0;
  for (uint64_t n = 0; have < 6; ++n) {
    nonce = std::to_string(n);
    have = PowProvenBits(options, hash, nonce);
  }
  // The count is the digest's own, byte boundaries included; another
  // captcha's digest gives its own count.
  EXPECT_EQ(have, HexLeadingZeros(Argon2Hex(hash, nonce, 64)));
  const std::string other = "AbCdEfGhIjKlMnOq";
  EXPECT_EQ(PowProvenBits(options, other, nonce), HexLeadingZeros(Argon2Hex(other, nonce, 64)));
  // Other memory, the other algorithm: another digest, which has a 1 in 2^6
  // chance of as many zeros (these have fewer).
  EXPECT_LT(PowProvenBits(Argon2(6, 128), hash, nonce), 6);
  EXPECT_LT(PowProvenBits({.algorithm = PowAlgorithm::kSha256}, hash, nonce), 6);
  for (const std::string& bad : std::vector<std::string>{"", nonce + " ", "+" + nonce, "0x1f",
                                std::string(kMaxPowNonceLength + 1, '1')}) {
    EXPECT_EQ(PowProvenBits(options, hash, bad), -1) << bad;
  }
  EXPECT_EQ(PowProvenBits(options, std::string(kMaxPowHashLength + 1, 'a'), nonce), -1);
}

}  // namespace
}  // namespace glyphgate::server
