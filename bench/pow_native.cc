// A bot's proof-of-work solver, for comparing with the page's
// (bench/pow_compare.sh): every core searches its share of the nonces, with
// SHA-256 on the CPU's SHA extensions where it has them (a portable C++
// SHA-256 otherwise) and Argon2id with libargon2, one evaluation per thread.
// Not a benchmark of the service: the service only checks proofs.
//
//   pow_native <algorithm>:<bits>:<memoryKib>:<hash> ...
// prints one JSON object per puzzle on a line: nonce, ms, tries, threads.
#include <argon2.h>
#include <immintrin.h>

#include <atomic>
#include <charconv>
#include <string_view>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "server/pow.h"

namespace {

using glyphgate::server::PowAlgorithm;

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t kH0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One compression of a 64-byte block with the SHA extensions: four rounds
// per step, the message schedule in the sha256msg instructions.
__attribute__((target("sha,sse4.1,ssse3"))) void BlockShaNi(uint32_t state[8], const uint8_t* block) {
  const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
  const __m128i abef = s0, cdgh = s1;
  __m128i msg[4];
  for (int i = 0; i < 4; ++i) {
    msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), kSwap);
  }
  for (int r = 0; r < 16; ++r) {
    if (r >= 4) {
      // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
      __m128i& x0 = msg[r % 4];
      const __m128i x1 = msg[(r + 1) % 4], x2 = msg[(r + 2) % 4], x3 = msg[(r + 3) % 4];
      x0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
    }
    __m128i wk = _mm_add_epi32(msg[r % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * r)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, wk);
    wk = _mm_shuffle_epi32(wk, 0x0E);
    s0 = _mm_sha256rnds2_epu32(s0, s1, wk);
  }
  s0 = _mm_add_epi32(s0, abef);
  s1 = _mm_add_epi32(s1, cdgh);
  tmp = _mm_shuffle_epi32(s0, 0x1B);   // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);    // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0); // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);    // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

bool HaveShaNi() { return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1"); }

// SHA-256 of a message of up to 55 bytes (one block): the first word of
// the digest, the one the leading zero bits are counted in.
uint32_t FirstWord(std::string_view msg, bool sha_ni) {
  if (!sha_ni || msg.size() > 55) {
    const auto d = glyphgate::base::Sha256Of(std::string(msg));
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  }
  uint8_t block[64] = {};
  std::memcpy(block, msg.data(), msg.size());
  block[msg.size()] = 0x80;
  const uint64_t bits = msg.size() * 8;
  for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
  uint32_t state[8];
  std::memcpy(state, kH0, sizeof state);
  BlockShaNi(state, block);
  return state[0];
}

// The SHA extensions agree with the portable SHA-256, or are not used.
bool ShaNiAgrees() {
  for (const char* m : {"", "abc", "AbCdEfGhIjKlMnOp:123456789", "0123456789012345678901234567890123456789012345678901234"}) {
    if (FirstWord(m, true) != FirstWord(m, false)) return false;
  }
  return true;
}

struct Result {
  uint64_t nonce = 0, tries = 0;
  double ms = 0;
};

Result Solve(PowAlgorithm algorithm, int bits, int memory_kib, const std::string& hash, int threads,
             bool sha_ni) {
  std::atomic<bool> found{false};
  std::atomic<uint64_t> tries{0}, nonce{UINT64_MAX};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t mine = 0;
      const std::string salt = std::string(glyphgate::server::kArgon2SaltPrefix) + hash;
      // hash ":" nonce, rewritten in place: no allocation per try.
      char msg[128];
      std::memcpy(msg, hash.data(), hash.size());
      msg[hash.size()] = ':';
      char* const digits = msg + hash.size() + 1;
      for (uint64_t n = t; !found.load(std::memory_order_relaxed); n += threads) {
        char* const end = std::to_chars(digits, msg + sizeof msg, n).ptr;
        const std::string_view text(digits, static_cast<size_t>(end - digits));
        ++mine;
        bool ok;
        if (algorithm == PowAlgorithm::kSha256) {
          ok = bits == 0 || (FirstWord(std::string_view(msg, static_cast<size_t>(end - msg)), sha_ni) >>
                             (32 - bits)) == 0;
        } else {
          uint8_t d[32];
          argon2id_hash_raw(glyphgate::server::kArgon2Passes, memory_kib, 1, text.data(), text.size(),
                            salt.data(), salt.size(), d, sizeof d);
          int z = 0;
          for (uint8_t b : d) {
            if (b) { z += __builtin_clz(b) - 24; break; }
            z += 8;
          }
          ok = z >= bits;
        }
        if (ok) {
          uint64_t expected = UINT64_MAX;
          nonce.compare_exchange_strong(expected, n);
          found = true;
        }
      }
      tries += mine;
    });
  }
  for (auto& th : pool) th.join();
  Result r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.nonce = nonce;
  r.tries = tries;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const bool sha_ni = HaveShaNi() && ShaNiAgrees();
  std::fprintf(stderr, "pow_native: %d threads, SHA-256 on %s\n", threads,
               sha_ni ? "the SHA extensions" : "portable C++");
  for (int i = 1; i < argc; ++i) {
    char algorithm[16];
    int bits = 0, memory_kib = 0;
    char hash[80];
    if (std::sscanf(argv[i], "%15[^:]:%d:%d:%79s", algorithm, &bits, &memory_kib, hash) != 4) {
      std::fprintf(stderr, "pow_native: bad puzzle %s\n", argv[i]);
      return 2;
    }
    auto a = glyphgate::server::ParsePowAlgorithm(algorithm);
    if (!a.ok() || bits > 32) return 2;
    const Result r = Solve(*a, bits, memory_kib, hash, threads, sha_ni);
    // The proof is one the server takes.
    const glyphgate::server::PowOptions options{.algorithm = *a, .bits = bits, .memory_kib = memory_kib};
    const bool verified = glyphgate::server::PowProvenBits(options, hash, std::to_string(r.nonce)) >= bits;
    std::printf("{\"algorithm\":\"%s\",\"bits\":%d,\"memoryKib\":%d,\"hash\":\"%s\",\"nonce\":\"%llu\","
                "\"ms\":%.3f,\"tries\":%llu,\"threads\":%d,\"verified\":%s}\n",
                algorithm, bits, memory_kib, hash, static_cast<unsigned long long>(r.nonce), r.ms,
                static_cast<unsigned long long>(r.tries), threads, verified ? "true" : "false");
  }
  return 0;
}
