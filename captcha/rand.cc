#include "captcha/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/format.h"

namespace glyphgate::captcha {

namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Generator::Generator(uint64_t seed) {
  for (uint64_t& s : s_) s = SplitMix64(seed);
}

uint64_t Generator::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

uint64_t Generator::BelowU(uint64_t n) {
  if (n == 0) throw PreconditionError("captcha: draw below 0");
  // Lemire's multiply-and-reject: the high word of x * n is uniform once the
  // low word's biased band is rejected.
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

int64_t Generator::Below(int64_t n) {
  if (n < 1) throw PreconditionError(base::Sprintf("captcha: draw below %d", n));
  return static_cast<int64_t>(BelowU(static_cast<uint64_t>(n)));
}

double Generator::Fraction() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

int64_t Generator::NonNegative() { return static_cast<int64_t>(Next() >> 1); }

int64_t SharedGenerator::Below(int64_t n) {
  if (n < 1) throw PreconditionError(base::Sprintf("captcha: draw below %d", n));
  return static_cast<int64_t>(BelowU(static_cast<uint64_t>(n)));
}

uint64_t SharedGenerator::BelowU(uint64_t n) {
  std::lock_guard<DrawLock> lock(mu_);
  if (!script_.empty()) [[unlikely]] {
    const int64_t v = script_.front();
    script_.pop_front();
    if (v < 0 || static_cast<uint64_t>(v) >= n) {
      throw PreconditionError(base::Sprintf("captcha: scripted draw %d is not below %d", v,
                                            static_cast<int64_t>(n)));
    }
    return static_cast<uint64_t>(v);
  }
  return g_.BelowU(n);
}

double SharedGenerator::Fraction() {
  std::lock_guard<DrawLock> lock(mu_);
  return g_.Fraction();
}

int64_t SharedGenerator::NonNegative() {
  std::lock_guard<DrawLock> lock(mu_);
  return g_.NonNegative();
}

void SharedGenerator::Reseed(uint64_t seed) {
  std::lock_guard<DrawLock> lock(mu_);
  g_ = Generator(seed);
  script_.clear();
}

void SharedGenerator::Script(std::initializer_list<int64_t> values) {
  std::lock_guard<DrawLock> lock(mu_);
  script_.insert(script_.end(), values.begin(), values.end());
}

uint64_t ClockSeed() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Both shared generators live until the process ends (never destroyed, so a
// request thread still drawing at exit finds them intact).
SharedGenerator& PackageGenerator() {
  static SharedGenerator* r = new SharedGenerator(ClockSeed());
  return *r;
}

SharedGenerator& ProcessGenerator() {
  static SharedGenerator* g = new SharedGenerator(1);
  return *g;
}

namespace {
// Seed the package generator at package initialisation, as the clock reads
// then, rather than at its first draw.
[[maybe_unused]] const SharedGenerator& kPackageInit = PackageGenerator();
}  // namespace

int64_t DrawBelow(int64_t n) { return PackageGenerator().Below(n); }

int64_t ProcessDrawBelow(int64_t n) { return ProcessGenerator().Below(n); }

std::string RandText(int64_t num) {
  std::string out;
  if (num <= 0) return out;
  out.reserve(static_cast<size_t>(num));
  // Uniform over 53 positions from random bytes: keep bytes below 4 * 53 =
  // 212 and take them modulo 53; the rest are rejected.
  unsigned char buf[64];
  while (static_cast<int64_t>(out.size()) < num) {
    const ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    for (ssize_t i = 0; i < got && static_cast<int64_t>(out.size()) < num; ++i) {
      if (buf[i] < 4 * kAlphabetLength) out += kAlphabet[buf[i] % kAlphabetLength];
    }
  }
  return out;
}

double Random(int64_t min, int64_t max) {
  if (max <= min) throw PreconditionError(base::Sprintf("invalid range %d >= %d", min, max));
  SharedGenerator& p = ProcessGenerator();
  const double d = p.Fraction();
  // The span max - min always fits in 64 unsigned bits; sums are taken in 128
  // bits so that no bound overflows.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  if (max <= 0) {
    const __int128 k = static_cast<__int128>(p.BelowU(span));
    return -(static_cast<double>(k - max) + d);
  }
  if (min >= 0) {
    const __int128 k = static_cast<__int128>(p.BelowU(span));
    return static_cast<double>(k + min) + d;
  }
  if (p.NonNegative() % 2 == 0) {
    const int64_t k = p.Below(max);
    return static_cast<double>(k) + d;
  }
  const uint64_t k = p.BelowU(static_cast<uint64_t>(0) - static_cast<uint64_t>(min));
  return -(static_cast<double>(k) + d);
}

}  // namespace glyphgate::captcha
