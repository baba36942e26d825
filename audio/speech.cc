#include "audio/speech.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

namespace glyphgate::audio {
namespace {

// Process-wide on purpose: espeak-ng keeps one synthesiser per process
// (its voice, parameters and output callback are globals of the C
// library), so every call into it, from any object, must go through this
// one lock.
std::mutex& EspeakMutex() {
  static std::mutex mu;
  return mu;
}

// espeak-ng's sample rate once initialised, 0 before, -1 when it failed
// (it will not succeed later in this process: its data is missing). It
// mirrors the C library's process-wide initialisation, so it is
// process-wide too.
int espeak_rate = 0;  // guarded by EspeakMutex()

int CollectSamples(short* wav, int count, espeak_EVENT* events) {
  if (wav != nullptr && count > 0 && events != nullptr && events->user_data != nullptr) {
    auto* out = static_cast<std::vector<short>*>(events->user_data);
    out->insert(out->end(), wav, wav + count);
  }
  return 0;  // go on
}

// Requires EspeakMutex().
bool EnsureInitialised() {
  if (espeak_rate == 0) {
    // DONT_EXIT: a missing data directory must come back as an error, not
    // end the process.
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                       espeakINITIALIZE_DONT_EXIT);
    espeak_rate = rate > 0 ? rate : -1;
    if (rate > 0) espeak_SetSynthCallback(CollectSamples);
  }
  return espeak_rate > 0;
}

// Requires EspeakMutex(). The symbol as a character name ("a" is "ay", not
// the article), as 16-bit samples.
std::vector<short> Speak(char symbol) {
  const std::string ssml =
      std::string("<say-as interpret-as=\"characters\">") + symbol + "</say-as>";
  std::vector<short> samples;
  espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0,
               espeakCHARS_UTF8 | espeakSSML, nullptr, &samples);
  return samples;
}

// A windowed-sinc low-pass with its cutoff at `cutoff` (a fraction of the
// sample rate), applied once per clip.
std::vector<float> LowPass(const std::vector<float>& in, double cutoff) {
  constexpr int kHalf = 16;
  float taps[2 * kHalf + 1];
  double sum = 0;
  for (int i = -kHalf; i <= kHalf; ++i) {
    const double x = 2 * cutoff * i;
    const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double window = 0.54 + 0.46 * std::cos(std::numbers::pi * i / kHalf);
    taps[i + kHalf] = static_cast<float>(2 * cutoff * sinc * window);
    sum += taps[i + kHalf];
  }
  for (float& t : taps) t = static_cast<float>(t / sum);  // unity gain at 0 Hz
  std::vector<float> out(in.size(), 0.0f);
  const auto n = static_cast<long>(in.size());
  for (long i = 0; i < n; ++i) {
    float acc = 0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const long j = i + k;
      if (j >= 0 && j < n) acc += taps[k + kHalf] * in[static_cast<size_t>(j)];
    }
    out[static_cast<size_t>(i)] = acc;
  }
  return out;
}

// Trimmed, filtered, capped and levelled; empty when the samples hold no
// sound.
Clip MakeClip(const std::vector<short>& raw, int rate, int out_rate) {
  std::vector<float> x(raw.size());
  float peak = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    x[i] = static_cast<float>(raw[i]) / 32768.0f;
    peak = std::max(peak, std::fabs(x[i]));
  }
  if (peak < 1e-3f) return {};
  x = LowPass(x, 0.45 * out_rate / rate);

  // Below 2 % of the peak counts as silence; keep 10 ms around the sound.
  const float floor = 0.02f * peak;
  auto loud = [&](float v) { return std::fabs(v) > floor; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
  const auto margin = static_cast<ptrdiff_t>(rate / 100);
  const auto begin = first - std::min(margin, first - x.begin());
  const auto end = last + std::min(margin, x.end() - last);
  Clip clip(begin, end);

  const auto cap = static_cast<size_t>(kMaxClipSeconds * rate);
  if (clip.size() > cap) {
    clip.resize(cap);
    const size_t fade = std::min<size_t>(cap, static_cast<size_t>(rate / 50));
    for (size_t i = 0; i < fade; ++i) {
      clip[cap - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
    }
  }

  // One loudness for every clip (RMS 0.2), without clipping its peaks.
  double sum_sq = 0;
  float clip_peak = 0;
  for (float v : clip) {
    sum_sq += static_cast<double>(v) * v;
    clip_peak = std::max(clip_peak, std::fabs(v));
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(clip.size()));
  const double gain = std::min(0.2 / rms, 0.9 / clip_peak);
  for (float& v : clip) v = static_cast<float>(v * gain);
  return clip;
}

}  // namespace

base::StatusOr<std::shared_ptr<const ClipBank>> RenderClipBank(
    std::span<const SpeechVariant> variants, std::string_view symbols, int out_rate) {
  auto bank = std::make_shared<ClipBank>();
  bank->symbols.resize(symbols.size());
  std::lock_guard<std::mutex> lock(EspeakMutex());
  if (!EnsureInitialised()) return base::Status::Unavailable("espeak-ng: cannot initialise");
  bank->rate = espeak_rate;
  for (const SpeechVariant& v : variants) {
    if (espeak_SetVoiceByName(v.voice) != EE_OK) {
      return base::Status::NotFound(std::string("espeak-ng: no voice ") + v.voice);
    }
    espeak_SetParameter(espeakPITCH, v.pitch, 0);
    espeak_SetParameter(espeakRATE, v.rate, 0);
    for (size_t i = 0; i < symbols.size(); ++i) {
      Clip clip = MakeClip(Speak(symbols[i]), bank->rate, out_rate);
      if (clip.empty()) {
        return base::Status::Internal(std::string("espeak-ng: no sound for '") + symbols[i] + "' in " +
                                      v.voice);
      }
      bank->longest = std::max(bank->longest, clip.size());
      bank->symbols[i].push_back(std::move(clip));
    }
  }
  return std::shared_ptr<const ClipBank>(std::move(bank));
}

}  // namespace glyphgate::audio
