// Mixing one spoken reply from clips rendered beforehand. This is the whole
// per-request cost of an audio captcha: no speech synthesis happens here.
//
// A reply is: a short silence, then each character's clip in order with a
// random silence between two characters, then a short silence; under all of
// it, background noise at a set loudness and a faint babble of other
// characters' clips played backwards (speech-like, but no letter a listener
// or a recogniser can pick out). Per character the mixer picks one of the
// symbol's variants (each rendered with its own voice variant, pitch and
// rate) and resamples it by a random factor, which changes its speed and
// pitch together, and gives it a random gain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "captcha/rand.h"

namespace glyphgate::audio {

// One rendered utterance of a symbol, samples in [-1, 1] at the clip bank's
// rate, silence trimmed from both ends.
using Clip = std::vector<float>;
// The variants of one symbol; never empty.
using SymbolClips = std::vector<Clip>;

struct MixOptions {
  int clip_rate = 22050;   // samples per second of the clips
  int out_rate = 16000;    // samples per second of the reply
  // Per character: resampling factor (1 = as rendered; 1.1 = 10 % faster
  // and higher) and gain.
  double min_speed = 0.9, max_speed = 1.1;
  double min_gain = 0.8, max_gain = 1.0;
  // Silences in seconds: before the first character, between two, after the
  // last.
  double min_lead = 0.25, max_lead = 0.6;
  double min_gap = 0.35, max_gap = 0.9;
  double min_tail = 0.2, max_tail = 0.45;
  // Background noise: its RMS level on the [-1, 1] scale (0: none).
  double noise_level = 0.03;
  // Babble: the gain of each backwards clip (0: none), and how many per
  // second of reply.
  double babble_gain = 0.1;
  double babble_per_second = 1.2;
};

// The reply for `symbols` (the variants of each character, in order) as
// 16-bit samples at options.out_rate. `babble` is the pool the background
// babble is drawn from (may be empty: no babble). All randomness comes from
// `gen`. The length is at most MaxMixSamples(symbols.size(), longest clip).
std::vector<int16_t> MixReply(std::span<const SymbolClips* const> symbols,
                              std::span<const SymbolClips* const> babble,
                              captcha::Generator& gen, const MixOptions& options);

// The most samples MixReply can return for `count` characters whose clips
// hold at most `longest_clip` samples.
size_t MaxMixSamples(size_t count, size_t longest_clip, const MixOptions& options);

}  // namespace glyphgate::audio
