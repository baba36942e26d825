/*
 * Tests the random layer: `Generator` is a seeded sequence for one caller, `SharedGenerator`
 * serialises draws across threads and can be scripted through `Script` and reset through `Reseed`,
 * `RandText` draws strings from `kAlphabet`, and `Random(process, min, max)` turns an integer
 * range into a double. Seeded generators repeat their sequences. So most checks compare one
 * generator against a second one built from the same seed, not against fixed values. The
 * statistical checks use tolerances several standard deviations wide, so a correct implementation
 * should not fail them.
 */
#include "captcha/rand.h"
#include "tests/captcha/generator_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace glyphgate::captcha {
namespace {

// Seven thousand draws over seven values give 1000 per bucket, with a standard deviation of
// sqrt(7000 · 1/7 · 6/7) ≈ 29. The tolerance of 150 is therefore about five deviations.
TEST(GeneratorTest, DrawBelowStaysInRangeAndCoversIt) {
  Generator g(42);
  std::map<int64_t, int> seen;
  for (int i = 0; i < 7000; ++i) {
    const int64_t v = g.Below(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    ++seen[v];
  }
  // All seven values must turn up. A `Below` that never reaches 0 or 6 fails here even though
  // every single draw passes the range checks.
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& [v, n] : seen) EXPECT_NEAR(n, 1000, 150) << v;
  for (int i = 0; i < 1000; ++i) {
    const double d = g.Fraction();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ASSERT_GE(g.NonNegative(), 0);
  }
}

// `Below(n)` needs n ≥ 1. Both generator kinds throw `PreconditionError` for zero and for negative
// bounds instead of returning 0.
TEST(GeneratorTest, DrawBelowUnderOneThrows) {
  Generator g(1);
  EXPECT_THROW(g.Below(0), PreconditionError);
  EXPECT_THROW(g.Below(-5), PreconditionError);
  SharedGenerator shared(1);
  EXPECT_THROW(shared.Below(0), PreconditionError);
  EXPECT_THROW(shared.Below(-1), PreconditionError);
}

// `c`'s seed differs from `a`'s by one. A single different value among the 100 draws is enough, so
// the test does not require every draw to differ.
TEST(GeneratorTest, SameSeedSameSequence) {
  Generator a(1234), b(1234), c(1235);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differs |= x != c.Next();
  }
  EXPECT_TRUE(differs);
}

// Values given to `Script` are returned by `Below` in order, ahead of the generator's own
// sequence: 3 for `Below(10)`, then 0 for `Below(1)`. A scripted 5 is outside 0..4 for `Below(5)`,
// so it throws instead of being returned or reduced.
TEST(GeneratorTest, ScriptedDrawsComeFirstAndAreChecked) {
  SharedGenerator g(9);
  Script(g, {3, 0});
  EXPECT_EQ(g.Below(10), 3);
  EXPECT_EQ(g.Below(1), 0);
  Script(g, {5});
  EXPECT_THROW(g.Below(5), PreconditionError);
}

// Concurrent draws are serialised: together the threads take exactly the
// sequence one thread would have taken, each value once.
TEST(GeneratorTest, ConcurrentDrawsShareOneSequence) {
  // The threads make 80000 draws in all. Sorting both lists compares them as multisets, because
  // the order in which the threads interleave is unspecified.
  constexpr int kThreads = 4, kDraws = 20000;
  SharedGenerator shared(77);
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own `got[t]`, so the result vectors need no lock. Only
    // `shared` is contended.
    threads.emplace_back([&shared, &out = got[t]] {
      for (int i = 0; i < kDraws; ++i) out.push_back(shared.NonNegative());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all, expected;
  for (const auto& v : got) all.insert(all.end(), v.begin(), v.end());
  // The check requires that a plain `Generator` and a `SharedGenerator` with the same seed give
  // the same `NonNegative` sequence.
  Generator oracle(77);
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(oracle.NonNegative());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(all == expected);
}

// Lengths of zero or below give an empty string; they do not throw.
TEST(RandTextTest, LengthAndAlphabet) {
  EXPECT_EQ(RandText(0), "");
  EXPECT_EQ(RandText(-3), "");
  const std::string alphabet = kAlphabet;
  for (int i = 0; i < 50; ++i) {
    const std::string s = RandText(16);
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) ASSERT_NE(alphabet.find(c), std::string::npos) << c;
  }
}

// The text is 53 × 2000 = 106000 characters long. The alphabet has 53 entries but only 52 distinct
// characters, so 't' is expected about 4000 times. None of the ten listed characters may appear.
TEST(RandTextTest, DistributionFollowsTheAlphabet) {
  const std::string s = RandText(53 * 2000);
  std::map<char, int> count;
  for (char c : s) ++count[c];
  for (char c : std::string("BbIiOoyz5l")) EXPECT_EQ(count.count(c), 0u) << c;
  ASSERT_EQ(count.size(), 52u);
  // "t" stands twice in the alphabet: about 4000 against about 2000.
  for (const auto& [c, n] : count) {
    if (c == 't') {
      EXPECT_NEAR(n, 4000, 400);
    } else {
      EXPECT_NEAR(n, 2000, 300) << c;
    }
  }
}

TEST(RandTextTest, TwoCallsDiffer) {
  // Drawn from the kernel's generator, not a clock seed: calls in the same
  // nanosecond still differ.
  EXPECT_NE(RandText(16), RandText(16));
}

// Each case gives the expected bounds and says whether each bound is exclusive. For the straddling
// case, (-3, 0] ∪ [0, 5) lies strictly inside (-3, 5), so both ends are tested as open.
TEST(RandomTest, RangesByCase) {
  struct Case {
    int64_t min, max;
    double lo, hi;
    bool lo_open, hi_open;
  };
  const Case cases[] = {
      {2, 7, 2, 7, false, true},      // [2, 7)
      {0, 1, 0, 1, false, true},      // [0, 1)
      {-7, -2, -7, -2, true, false},  // (-7, -2]
      {-1, 0, -1, 0, true, false},    // (-1, 0]
      {-3, 5, -3, 5, true, true},     // (-3, 0] or [0, 5)
  };
  // A single generator seeded with 1 serves every case, so each case draws from a different
  // stretch of the sequence.
  SharedGenerator process(1);
  for (const Case& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      const double v = Random(process, c.min, c.max);
      if (c.lo_open) ASSERT_GT(v, c.lo) << c.min << " " << c.max;
      else ASSERT_GE(v, c.lo) << c.min << " " << c.max;
      if (c.hi_open) ASSERT_LT(v, c.hi) << c.min << " " << c.max;
      else ASSERT_LE(v, c.hi) << c.min << " " << c.max;
    }
  }
}

// With 4000 draws at p = 0.5 the standard deviation is about 32, so 200 is about six deviations. A
// choice weighted by side length would give about 1000 negatives for {-3, 9}, far outside the
// tolerance.
TEST(RandomTest, StraddlingRangeIsNegativeHalfTheTime) {
  // Both sides equally likely whatever their lengths.
  SharedGenerator process(1);
  for (auto [min, max] : {std::pair<int64_t, int64_t>{-3, 5}, {-3, 9}, {-12, 1}}) {
    int negative = 0;
    for (int i = 0; i < 4000; ++i) negative += Random(process, min, max) < 0;
    EXPECT_NEAR(negative, 2000, 200) << min << " " << max;
  }
}

// Each case starts from a fresh generator seeded with 77. The draw after the throw equals the
// first draw after reseeding to 77 only if the rejected call consumed no value.
TEST(RandomTest, EmptyRangeThrowsAndDrawsNothing) {
  struct Case {
    int64_t min, max;
    const char* text;
  };
  for (const Case& c : {Case{5, 5, "invalid range 5 >= 5"}, Case{9, 4, "invalid range 9 >= 4"},
                        Case{-2, -9, "invalid range -2 >= -9"}}) {
    SharedGenerator process(77);
    try {
      Random(process, c.min, c.max);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const PreconditionError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    const double after = Random(process, 0, 1000);
    Reseed(process, 77);
    EXPECT_EQ(after, Random(process, 0, 1000)) << c.text;
  }
}

// The span from `INT64_MIN` to `INT64_MAX` does not fit in `int64_t`. The test checks only that
// the results stay within the bounds once converted to double, including the two half ranges that
// end at zero.
TEST(RandomTest, ExtremeBoundsDoNotOverflow) {
  const int64_t lo = INT64_MIN, hi = INT64_MAX;
  SharedGenerator process(1);
  for (int i = 0; i < 100; ++i) {
    const double a = Random(process, lo, hi);
    EXPECT_GE(a, static_cast<double>(lo));
    EXPECT_LE(a, static_cast<double>(hi));
    EXPECT_LE(Random(process, lo, 0), 0.0);
    EXPECT_GE(Random(process, 0, hi), 0.0);
  }
}

// `Reseed` with the original seed must replay the same 20 straddling-range values exactly.
TEST(RandomTest, SequenceRepeatsFromSeedOne) {
  SharedGenerator process(1);
  std::vector<double> first;
  for (int i = 0; i < 20; ++i) first.push_back(Random(process, -12, 12));
  Reseed(process, 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first[i], Random(process, -12, 12));
}

}  // namespace
}  // namespace glyphgate::captcha
