/*
 * Implements the SplitMix64 generators, clock seeding, RandText and Random. Both generator classes
 * add kGamma to the state and mix the result. Bounded draws go through UniformBelow and fractions
 * through ToFraction, and a SharedGenerator's bounded draws first take any scripted value.
 * RandText reads kernel random bytes instead, and Random picks its branch by the signs of its
 * bounds.
 */
#include "captcha/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/status.h"

namespace glyphgate::captcha {

namespace {

constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

// SplitMix64's output function: a bijective mix of one state value.
inline uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Lemire's multiply-and-reject over any source of 64 random bits: the high
// word of x * n is uniform once the low word's biased band is rejected.
template <typename Next>
inline uint64_t UniformBelow(uint64_t n, Next next) {
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    // threshold is 2^64 mod n, computed in unsigned arithmetic as (2^64 - n) mod n; low words
    // below it are the surplus values. For n = 3 it is 1, so only a low word of 0 is redrawn.
    // Since threshold is under n, the modulo is skipped whenever low >= n.
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

// The top 53 bits times 2^-53 give at most (2^53 - 1) / 2^53, so the result never reaches 1.
inline double ToFraction(uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

}  // namespace

Generator::Generator(uint64_t seed) : state_(seed) {}

uint64_t Generator::Next() {
  state_ += kGamma;
  return Mix(state_);
}

uint64_t Generator::BelowU(uint64_t n) {
  if (n == 0) throw PreconditionError("captcha: draw below 0");
  return UniformBelow(n, [this] { return Next(); });
}

int64_t Generator::Below(int64_t n) {
  if (n < 1) throw PreconditionError(base::Sprintf("captcha: draw below %d", n));
  return static_cast<int64_t>(BelowU(static_cast<uint64_t>(n)));
}

double Generator::Fraction() { return ToFraction(Next()); }

int64_t Generator::NonNegative() { return static_cast<int64_t>(Next() >> 1); }

int64_t SharedGenerator::Below(int64_t n) {
  if (n < 1) throw PreconditionError(base::Sprintf("captcha: draw below %d", n));
  return static_cast<int64_t>(BelowU(static_cast<uint64_t>(n)));
}

uint64_t SharedGenerator::Next() {
  // fetch_add returns the old state; adding kGamma again gives the new state, the same value
  // Generator::Next mixes.
  return Mix(state_.fetch_add(kGamma, std::memory_order_relaxed) + kGamma);
}

bool SharedGenerator::TakeScripted(uint64_t n, uint64_t* v) {
  // A zero count returns before locking, so unscripted draws never take the mutex.
  if (scripted_.load(std::memory_order_acquire) == 0) [[likely]] return false;
  std::lock_guard<std::mutex> lock(script_mu_);
  if (script_.empty()) return false;
  const int64_t s = script_.front();
  script_.pop_front();
  scripted_.store(script_.size(), std::memory_order_release);
  // The entry is already popped when this throws, so the next draw takes the entry after it.
  if (s < 0 || static_cast<uint64_t>(s) >= n) {
    throw PreconditionError(base::Sprintf("captcha: scripted draw %d is not below %d", s,
                                          static_cast<int64_t>(n)));
  }
  *v = static_cast<uint64_t>(s);
  return true;
}

uint64_t SharedGenerator::BelowU(uint64_t n) {
  if (n == 0) throw PreconditionError("captcha: draw below 0");
  uint64_t v;
  if (TakeScripted(n, &v)) [[unlikely]] return v;
  return UniformBelow(n, [this] { return Next(); });
}

double SharedGenerator::Fraction() { return ToFraction(Next()); }

int64_t SharedGenerator::NonNegative() { return static_cast<int64_t>(Next() >> 1); }

uint64_t ClockSeed() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string RandText(int64_t num) {
  std::string out;
  if (num <= 0) return out;
  out.reserve(static_cast<size_t>(num));
  // Uniform over 53 positions from random bytes: keep bytes below 4 * 53 =
  // 212 and take them modulo 53; the rest are rejected.
  unsigned char buf[64];
  while (static_cast<int64_t>(out.size()) < num) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop repeats until num
    // characters are kept.
    const ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PreconditionError(base::ErrnoStatus("captcha: getrandom", errno).message());
    }
    for (ssize_t i = 0; i < got && static_cast<int64_t>(out.size()) < num; ++i) {
      if (buf[i] < 4 * kAlphabetLength) out += kAlphabet[buf[i] % kAlphabetLength];
    }
  }
  return out;
}

double Random(SharedGenerator& process, int64_t min, int64_t max) {
  if (max <= min) throw PreconditionError(base::Sprintf("invalid range %d >= %d", min, max));
  SharedGenerator& p = process;
  // The fraction is drawn before the bound (and, in the mixed case, before the side choice), which
  // fixes the order of draws on `process`.
  const double d = p.Fraction();
  // The span max - min always fits in 64 unsigned bits; sums are taken in 128
  // bits so that no bound overflows.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  if (max <= 0) {
    const __int128 k = static_cast<__int128>(p.BelowU(span));
    // This is max - k - d: for min -10 and max -2, span is 8, k is 0..7, and the result lies in
    // (-10, -2].
    return -(static_cast<double>(k - max) + d);
  }
  if (min >= 0) {
    const __int128 k = static_cast<__int128>(p.BelowU(span));
    // For min 40 and max 60, k is 0..19, and adding d gives [40, 60).
    return static_cast<double>(k + min) + d;
  }
  if (p.NonNegative() % 2 == 0) {
    const int64_t k = p.Below(max);
    return static_cast<double>(k) + d;
  }
  // 0 - min taken as unsigned gives |min|, even for the most negative int64.
  const uint64_t k = p.BelowU(static_cast<uint64_t>(0) - static_cast<uint64_t>(min));
  return -(static_cast<double>(k) + d);
}

}  // namespace glyphgate::captcha
