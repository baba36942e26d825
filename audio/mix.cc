/*
 * Builds one reply in a float buffer. Each character gets a randomly chosen variant, speed and
 * gain, placed after a random lead and random gaps. The buffer is sized from those placements and
 * allocated once. Backwards babble clips are added at random offsets, then low-passed noise. The
 * result is clamped and converted to 16-bit samples. MaxMixSamples repeats the same layout with
 * every random term at its maximum, so it bounds MixReply's length.
 */
#include "audio/mix.h"

#include <algorithm>
#include <cmath>

namespace glyphgate::audio {
namespace {

double Uniform(captcha::Generator& gen, double lo, double hi) {
  return lo + (hi - lo) * gen.Fraction();
}

// Truncates: 0.35 s at 16000 Hz is 5600 samples.
size_t Seconds(double s, int rate) { return static_cast<size_t>(s * rate); }

// Output samples of `clip` played `step` clip samples per output sample.
size_t ResampledLength(const Clip& clip, double step) {
  // A clip of fewer than two samples adds nothing. This also keeps AddResampled's clip.size() - 1
  // from being used on an empty clip, since its loop then never runs.
  if (clip.size() < 2) return 0;
  // The last output sample reads position (n-1)*step, which is at most size-1. For example, with
  // 22051 samples and step 22050/16000*1.1 ≈ 1.516, n is 14545 + 1 = 14546.
  return static_cast<size_t>(static_cast<double>(clip.size() - 1) / step) + 1;
}

// Adds `clip` times `gain` at `at`, reading it forwards or backwards with
// linear interpolation; the clips were low-passed below the output's
// Nyquist frequency when rendered, so this does not alias audibly.
void AddResampled(const Clip& clip, double step, double gain, bool backwards, size_t at,
                  std::vector<float>* out) {
  const size_t n = ResampledLength(clip, step);
  const size_t last = clip.size() - 1;
  // Stops at the buffer's end, so a babble clip placed near the end is cut short.
  for (size_t i = 0; i < n && at + i < out->size(); ++i) {
    double pos = static_cast<double>(i) * step;
    if (backwards) pos = static_cast<double>(last) - pos;
    // min keeps k in range if pos lands a rounding error past last.
    const size_t k = std::min(static_cast<size_t>(pos), last);
    const double frac = pos - static_cast<double>(k);
    const double a = clip[k];
    // At k == last, b equals a and the fraction has no effect.
    const double b = clip[std::min(k + 1, last)];
    (*out)[at + i] += static_cast<float>(gain * (a + (b - a) * frac));
  }
}

// Low-passed white noise scaled to `level` RMS: a rumble-and-hiss floor
// that a silence detector cannot split the reply on.
void AddNoise(captcha::Generator& gen, double level, std::vector<float>* out) {
  if (level <= 0 || out->empty()) return;
  std::vector<float> noise(out->size());
  double y = 0, sum_sq = 0;
  for (float& v : noise) {
    // The sum of two uniform fractions minus 1 is triangular noise in (-1, 1) with zero mean.
    const double white = gen.Fraction() + gen.Fraction() - 1.0;
    // A one-pole low-pass removes the harshest hiss.
    y = 0.55 * y + 0.45 * white;
    v = static_cast<float>(y);
    sum_sq += y * y;
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(noise.size()));
  // This is zero only if every filtered sample was zero.
  if (rms == 0) return;
  // Scales so the noise's RMS over this buffer is exactly `level`.
  const double scale = level / rms;
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] += static_cast<float>(noise[i] * scale);
}

}  // namespace

size_t MaxMixSamples(size_t count, size_t longest_clip, const MixOptions& o) {
  if (count == 0) return 0;
  // min_speed gives the smallest step, and so the longest resampled clip: ResampledLength is at
  // most longest/min_step + 1.
  const double min_step = static_cast<double>(o.clip_rate) / o.out_rate * o.min_speed;
  const size_t clip_out = static_cast<size_t>(static_cast<double>(longest_clip) / min_step) + 1;
  // Each term is the matching random term at its maximum. Seconds is monotone, so the truncated
  // maxima bound the truncated draws.
  return Seconds(o.max_lead, o.out_rate) + count * clip_out +
         (count - 1) * Seconds(o.max_gap, o.out_rate) + Seconds(o.max_tail, o.out_rate);
}

std::vector<int16_t> MixReply(std::span<const SymbolClips* const> symbols,
                              std::span<const SymbolClips* const> babble,
                              captcha::Generator& gen, const MixOptions& o) {
  // With no characters, the reply has no lead or tail either.
  if (symbols.empty()) return {};
  const double base_step = static_cast<double>(o.clip_rate) / o.out_rate;

  // Lay the characters out first, so the buffer is allocated once.
  struct Placed {
    const Clip* clip;
    double step;
    double gain;
    size_t at;
  };
  std::vector<Placed> placed;
  placed.reserve(symbols.size());
  size_t at = Seconds(Uniform(gen, o.min_lead, o.max_lead), o.out_rate);
  for (size_t i = 0; i < symbols.size(); ++i) {
    const SymbolClips& variants = *symbols[i];
    // Picks one variant by index; SymbolClips is never empty.
    const Clip& clip = variants[gen.BelowU(variants.size())];
    const double step = base_step * Uniform(gen, o.min_speed, o.max_speed);
    placed.push_back({&clip, step, Uniform(gen, o.min_gain, o.max_gain), at});
    at += ResampledLength(clip, step);
    // Gaps go only between characters, never after the last one.
    if (i + 1 < symbols.size()) at += Seconds(Uniform(gen, o.min_gap, o.max_gap), o.out_rate);
  }
  const size_t total = at + Seconds(Uniform(gen, o.min_tail, o.max_tail), o.out_rate);

  std::vector<float> mix(total, 0.0f);
  for (const Placed& p : placed) AddResampled(*p.clip, p.step, p.gain, false, p.at, &mix);

  if (!babble.empty() && o.babble_gain > 0) {
    const auto count = static_cast<size_t>(
        std::ceil(o.babble_per_second * static_cast<double>(total) / o.out_rate));
    for (size_t i = 0; i < count; ++i) {
      const SymbolClips& variants = *babble[gen.BelowU(babble.size())];
      const Clip& clip = variants[gen.BelowU(variants.size())];
      // The babble speed range is fixed at 0.8 to 1.25 and does not follow min_speed and
      // max_speed.
      const double step = base_step * Uniform(gen, 0.8, 1.25);
      // Babble can start anywhere in the reply and is cut at its end.
      AddResampled(clip, step, o.babble_gain, true, gen.BelowU(total), &mix);
    }
  }
  AddNoise(gen, o.noise_level, &mix);

  std::vector<int16_t> out(total);
  for (size_t i = 0; i < total; ++i) {
    // Summed peaks are clamped to [-1, 1], so they saturate instead of wrapping in int16.
    const double v = std::clamp(static_cast<double>(mix[i]), -1.0, 1.0);
    // 1.0 maps to 32767 and -1.0 to -32767.
    out[i] = static_cast<int16_t>(std::lround(v * 32767.0));
  }
  return out;
}

}  // namespace glyphgate::audio
