// The image package's random sources and its two randomness operations,
// RandText and Random.
//
// Three kinds of generator are in use:
//   - the package generator `r`, one per Painter (captcha/painter.h), seeded
//     from the clock (nanoseconds since the Unix epoch) when the painter is
//     made; every draw of the canvas, colour, line and glyph operations that
//     names no other generator;
//   - per-call generators, seeded from the clock at the start of a call
//     (DrawTextNoise), owned by that call alone;
//   - the process-wide generator, also one per Painter, seeded with 1 unless
//     the painter is given a seed, and never reseeded: Random and the
//     service's choice of line count and line kind. "Process-wide" is its
//     historical name: the service makes one painter, so it is one sequence
//     for the whole process.
// The operations take the shared generator they draw from as an argument,
// named `r` for the package generator and `process` for the other.
// A draw from a shared generator is serialised: it advances the generator's
// state in one atomic step, and nothing is held between draws, so concurrent
// renderings interleave their draws and no thread ever waits on another
// that was preempted mid-draw.
//
// All three are SplitMix64: the state advances by a fixed odd constant and
// each output is a mix of the new state, so a shared generator needs only an
// atomic add per 64 random bits, and a Generator with the same seed yields
// the same sequence as a SharedGenerator drawn from one thread. A draw below
// n is unbiased (multiply-and-reject); a fraction is 53 random bits in [0, 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

namespace glyphgate::captcha {

// Raised for a broken precondition of the package (a draw below a bound under
// 1, an empty range, a canvas too small, an empty text or font list). Callers
// must not make such calls; it is never caught to carry on.
class PreconditionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A seedable, unlocked generator. Not shared between threads.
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
  uint64_t state_;
};

// A generator shared by all threads: each 64 random bits are one atomic
// step of the state.
class SharedGenerator {
 public:
  explicit SharedGenerator(uint64_t seed) : state_(seed) {}

  int64_t Below(int64_t n);
  uint64_t BelowU(uint64_t n);
  double Fraction();
  int64_t NonNegative();

 private:
  // Tests restart the sequence and script draws through this peer
  // (tests/captcha/generator_peer.h); the service never does.
  friend class SharedGeneratorPeer;

  uint64_t Next();
  bool TakeScripted(uint64_t n, uint64_t* v);

  // The state sits on a cache line of its own: every draw writes it, and the
  // count below, read by every draw, would otherwise be pulled back and forth
  // between the cores with it.
  alignas(64) std::atomic<uint64_t> state_;
  // Draws scripted by a test: while there are any, the next draws below n
  // return them in order (each must be below its n, else
  // PreconditionError); the generator's own sequence resumes after them.
  // The count lets a draw skip the lock when nothing is scripted.
  alignas(64) std::atomic<size_t> scripted_{0};
  std::mutex script_mu_;
  std::deque<int64_t> script_;
};

// The clock as nanoseconds since the Unix epoch: the seed of the package
// generator and of per-call generators.
uint64_t ClockSeed();

// The captcha alphabet: 53 characters, 52 distinct ("t" stands twice).
inline constexpr char kAlphabet[] = "AaCcDdEeFfGgHhJjKkLMmNnPpQqRrSsTtUuVvWwXxYtZ012346789";
inline constexpr int kAlphabetLength = sizeof(kAlphabet) - 1;

// `num` characters, each uniform over the 53 alphabet positions; "" when
// num <= 0. The characters come from the operating system's cryptographic
// generator (getrandom), so an issued hash does not reveal the answer drawn
// after it; the package generator is not touched. A kernel with getrandom
// (Linux 3.17 and later) is a precondition of the service: a failing call
// throws PreconditionError.
std::string RandText(int64_t num);

// A real number from the process-wide generator `process`:
//   min >= 0:        in [min, max)
//   max <= 0:        in (min, max]
//   min < 0 < max:   in [0, max) or (min, 0], each side with probability 1/2.
// Throws PreconditionError "invalid range <min> >= <max>" when max <= min,
// drawing nothing.
double Random(SharedGenerator& process, int64_t min, int64_t max);

}  // namespace glyphgate::captcha
