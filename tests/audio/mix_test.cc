/*
 * Tests MixReply, which puts one chosen clip per symbol in sequence with a lead-in, gaps, a speed
 * change, a tail, background noise and babble, and returns 16-bit samples at out_rate. The symbols
 * are 440 Hz tones of known length, so the parts of a reply can be found again by Bursts and
 * measured against the ranges in MixOptions. Quiet turns off noise and babble so that only the
 * spoken parts rise above the floor. Other tests check which variant is chosen, the noise level,
 * that output depends only on the seed, saturation and the empty input.
 */
#include "audio/mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace glyphgate::audio {
namespace {

// A 440 Hz tone of `seconds` at the clip rate, amplitude `amp`.
Clip Tone(double seconds, double amp = 0.5, int rate = 22050) {
  // The sample count is seconds times rate, truncated: Tone(0.2) gives 4410 samples at 22050 Hz.
  Clip c(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < c.size(); ++i) {
    c[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
  }
  return c;
}

MixOptions Quiet() {
  MixOptions o;
  o.noise_level = 0;
  o.babble_gain = 0;
  return o;
}

// Runs of sound (|sample| above `floor`) split by at least 50 ms of quiet,
// as (start, length) in samples.
std::vector<std::pair<size_t, size_t>> Bursts(const std::vector<int16_t>& s, int rate,
                                              int floor = 300) {
  std::vector<std::pair<size_t, size_t>> out;
  // Quiet of more than rate / 20 samples (50 ms; 1102 at 22050 Hz) between loud samples starts a
  // new burst. Shorter dips, such as the tone's zero crossings, extend the current one.
  const size_t split = static_cast<size_t>(rate / 20);
  size_t last_loud = 0;
  bool in = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) <= floor) continue;
    if (in && i - last_loud <= split) {
      out.back().second = i - out.back().first + 1;
    } else {
      out.push_back({i, 1});
      in = true;
    }
    last_loud = i;
  }
  return out;
}

TEST(MixTest, SpeaksEachCharacterInOrderWithGapsAndSpeedsInTheirRanges) {
  const MixOptions o = Quiet();
  const SymbolClips short_one = {Tone(0.2)}, long_one = {Tone(0.5)};
  const std::vector<const SymbolClips*> symbols = {&short_one, &long_one, &long_one, &short_one};
  const double expect[] = {0.2, 0.5, 0.5, 0.2};
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    captcha::Generator gen(seed);
    const auto out = MixReply(symbols, {}, gen, o);
    // The reply never exceeds MaxMixSamples for four symbols whose longest clip is the 0.5 s tone.
    ASSERT_LE(out.size(), MaxMixSamples(4, Tone(0.5).size(), o));
    const auto bursts = Bursts(out, o.out_rate);
    ASSERT_EQ(bursts.size(), 4u) << "seed " << seed;
    const double rate = o.out_rate;
    // A sine starts and ends near zero, so a burst's edges fall a few samples inside the clip. A
    // 10 ms slack covers that.
    const double slack = 0.01;  // the tone's first and last quiet samples
    EXPECT_GE(bursts[0].first / rate, o.min_lead - slack);
    EXPECT_LE(bursts[0].first / rate, o.max_lead + slack);
    for (size_t i = 0; i < 4; ++i) {
      const double len = bursts[i].second / rate;
      // A clip played at speed s lasts length / s. For example, at speed 1.25 the 0.2 s tone would
      // last 0.16 s, so each burst must fall between the lengths at max_speed and min_speed.
      EXPECT_GE(len, expect[i] / o.max_speed - slack) << "seed " << seed << " char " << i;
      EXPECT_LE(len, expect[i] / o.min_speed + slack) << "seed " << seed << " char " << i;
      if (i == 0) continue;
      // The gap runs from the end of the previous burst (start plus length) to the start of this
      // one.
      const double gap = (bursts[i].first - bursts[i - 1].first - bursts[i - 1].second) / rate;
      EXPECT_GE(gap, o.min_gap - slack) << "seed " << seed;
      EXPECT_LE(gap, o.max_gap + slack) << "seed " << seed;
    }
    const double tail = (out.size() - bursts[3].first - bursts[3].second) / rate;
    EXPECT_GE(tail, o.min_tail - slack);
    EXPECT_LE(tail, o.max_tail + slack);
  }
}

TEST(MixTest, EveryVariantOfASymbolGetsPicked) {
  const MixOptions o = Quiet();
  // The cut points 0.22 s and 0.45 s lie between the three tone lengths, so a burst's length shows
  // which variant was chosen even after the speed change. Over 60 seeds, each variant must turn up
  // at least once.
  const SymbolClips variants = {Tone(0.15), Tone(0.3), Tone(0.6)};
  const std::vector<const SymbolClips*> symbols = {&variants};
  bool seen[3] = {};
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    captcha::Generator gen(seed);
    const auto bursts = Bursts(MixReply(symbols, {}, gen, o), o.out_rate);
    ASSERT_EQ(bursts.size(), 1u);
    const double len = bursts[0].second / static_cast<double>(o.out_rate);
    seen[len < 0.22 ? 0 : len < 0.45 ? 1 : 2] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST(MixTest, BackgroundNoiseFillsTheSilencesAtTheSetLevel) {
  MixOptions o = Quiet();
  o.noise_level = 0.03;
  const SymbolClips clip = {Tone(0.3)};
  const std::vector<const SymbolClips*> symbols = {&clip, &clip};
  captcha::Generator gen(7);
  const auto out = MixReply(symbols, {}, gen, o);
  // The lead-in holds only noise.
  const size_t lead = static_cast<size_t>(o.min_lead * o.out_rate) - 10;
  double sum_sq = 0;
  for (size_t i = 0; i < lead; ++i) sum_sq += std::pow(out[i] / 32767.0, 2);
  const double rms = std::sqrt(sum_sq / lead);
  EXPECT_NEAR(rms, 0.03, 0.008);
}

TEST(MixTest, OneSeedOneReplyAndAnotherSeedAnother) {
  const MixOptions o;  // noise and babble on
  const SymbolClips a = {Tone(0.2), Tone(0.25)}, b = {Tone(0.3, 0.4)};
  const std::vector<const SymbolClips*> symbols = {&a, &b, &a, &b};
  const std::vector<const SymbolClips*> babble = {&a, &b};
  // Two generators with seed 42 must give equal replies and seed 43 a different one, so the output
  // depends on the generator's state and nothing else.
  captcha::Generator g1(42), g2(42), g3(43);
  const auto r1 = MixReply(symbols, babble, g1, o);
  EXPECT_EQ(r1, MixReply(symbols, babble, g2, o));
  EXPECT_NE(r1, MixReply(symbols, babble, g3, o));
}

TEST(MixTest, LoudPeaksSaturateInsteadOfWrappingAround) {
  MixOptions o;
  // With gain 1.0, a full-scale tone plus noise and babble goes past the 16-bit range. A step of
  // over 40000 between neighbours could only come from a sample jumping from one end of the range
  // to the other, and a maximum of exactly 32767 shows the crests were clipped there instead.
  o.min_gain = o.max_gain = 1.0;
  o.noise_level = 0.2;
  o.babble_gain = 1.0;
  const SymbolClips loud = {Tone(0.3, 1.0)};
  const std::vector<const SymbolClips*> symbols = {&loud, &loud};
  captcha::Generator gen(3);
  const auto out = MixReply(symbols, symbols, gen, o);
  // A wrapped sample would flip sign against its neighbours: the tone's
  // crests must sit at full scale, not jump to the other end.
  size_t jumps = 0;
  for (size_t i = 1; i < out.size(); ++i) jumps += std::abs(out[i] - out[i - 1]) > 40000;
  EXPECT_EQ(jumps, 0u);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
}

TEST(MixTest, NothingToSayIsAnEmptyReply) {
  captcha::Generator gen(1);
  // No symbols give an empty reply, and a bound of zero samples.
  EXPECT_TRUE(MixReply({}, {}, gen, MixOptions{}).empty());
  EXPECT_EQ(MaxMixSamples(0, 1000, MixOptions{}), 0u);
}

}  // namespace
}  // namespace glyphgate::audio
