#include "server/pow.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace glyphgate::server
