// The image package's random sources and its two randomness operations,
// RandText and Random.
//
// Three kinds of generator are in use:
//   - the package generator `r`, seeded from the clock (nanoseconds since the
//     Unix epoch) when the package is first used; every draw of the canvas,
//     colour, line and glyph operations that names no other generator;
//   - per-call generators, seeded from the clock at the start of a call
//     (DrawTextNoise), owned by that call alone;
//   - the process-wide generator, seeded with 1 and never reseeded: Random and
//     the service's choice of line count and line kind.
// The two shared generators are locked for one draw at a time and never
// between draws, so concurrent renderings interleave their draws.
//
// All three are xoshiro256** (seed expanded with splitmix64). A draw below n
// is unbiased (multiply-and-reject); a fraction is 53 random bits in [0, 1).
#pragma once

#include <atomic>
#include <pthread.h>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace glyphgate::captcha {

// Raised for a broken precondition of the package (a draw below a bound under
// 1, an empty range, a canvas too small, an empty text or font list). Callers
// must not make such calls; it is never caught to carry on.
class PreconditionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A seedable, unlocked generator (xoshiro256**). Not shared between threads.
class Generator {
 public:
  explicit Generator(uint64_t seed);

  // 64 uniform random bits.
  uint64_t Next();
  // A uniform integer in 0 .. n-1. Throws PreconditionError when n < 1.
  int64_t Below(int64_t n);
  // A uniform integer in 0 .. n-1 for any n >= 1 (n = 0 throws).
  uint64_t BelowU(uint64_t n);
  // A uniform real number in [0, 1).
  double Fraction();
  // A uniform non-negative integer (63 random bits).
  int64_t NonNegative();

 private:
  uint64_t s_[4];
};

// The lock of one draw: glibc's adaptive mutex. It is held for a few
// nanoseconds, so a waiter first spins briefly; past that it sleeps until
// the holder wakes it. (A pure spin-and-yield lock was a little cheaper
// uncontended, but a holder preempted mid-draw left every waiter burning its
// time slices: p99 latency of /get under load went from ~11 ms to 40-450 ms.)
class DrawLock {
 public:
  DrawLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~DrawLock() { pthread_mutex_destroy(&mu_); }
  DrawLock(const DrawLock&) = delete;
  DrawLock& operator=(const DrawLock&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// A generator shared by all threads: each draw takes the lock once.
class SharedGenerator {
 public:
  explicit SharedGenerator(uint64_t seed) : g_(seed) {}

  int64_t Below(int64_t n);
  uint64_t BelowU(uint64_t n);
  double Fraction();
  int64_t NonNegative();

  // Test hooks. Reseed restarts the sequence from `seed`. Script makes the
  // next draws below n return `values` in order (each must be below its n,
  // else PreconditionError); the generator's own sequence resumes after them.
  void Reseed(uint64_t seed);
  void Script(std::initializer_list<int64_t> values);

 private:
  DrawLock mu_;
  Generator g_;
  std::deque<int64_t> script_;
};

// The package generator `r`, made and clock-seeded on first use.
SharedGenerator& PackageGenerator();
// The process-wide generator, seed 1.
SharedGenerator& ProcessGenerator();

// A draw below n from the package generator `r` (n >= 1, else throws).
int64_t DrawBelow(int64_t n);
// A draw below n from the process-wide generator (n >= 1, else throws); the
// service's GetRandLine and Rand take theirs from here.
int64_t ProcessDrawBelow(int64_t n);

// The clock as nanoseconds since the Unix epoch: the seed of the package
// generator and of per-call generators.
uint64_t ClockSeed();

// The captcha alphabet: 53 characters, 52 distinct ("t" stands twice).
inline constexpr char kAlphabet[] = "AaCcDdEeFfGgHhJjKkLMmNnPpQqRrSsTtUuVvWwXxYtZ012346789";
inline constexpr int kAlphabetLength = sizeof(kAlphabet) - 1;

// `num` characters, each uniform over the 53 alphabet positions; "" when
// num <= 0. The characters come from the operating system's cryptographic
// generator (getrandom), so an issued hash does not reveal the answer drawn
// after it; the package generator is not touched. Throws std::system_error
// only if the kernel refuses randomness.
std::string RandText(int64_t num);

// A real number from the process-wide generator:
//   min >= 0:        in [min, max)
//   max <= 0:        in (min, max]
//   min < 0 < max:   in [0, max) or (min, 0], each side with probability 1/2.
// Throws PreconditionError "invalid range <min> >= <max>" when max <= min,
// drawing nothing.
double Random(int64_t min, int64_t max);

}  // namespace glyphgate::captcha
