// One audio captcha reply against one captcha image, side by side: the
// per-request cost of /audio and of /get once the store has answered.
// Also the one-off cost of rendering a voice's clips with espeak-ng, and
// the size of a reply (counter "wav_bytes", mean over the replies timed).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/speech.h"
#include "base/sink.h"
#include "captcha/painter.h"
#include "captcha/image.h"
#include "captcha/rand.h"
#include "captcha/style.h"

namespace {

using namespace glyphgate;

// Answers as Index makes them: four alphabet characters, lower-cased.
const std::vector<std::string>& Answers() {
  static const std::vector<std::string> answers = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      std::string a = captcha::RandText(4);
      for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(a);
    }
    return out;
  }();
  return answers;
}

void AudioReply(benchmark::State& state, const char* lang) {
  // Rendered once for every run of both benchmarks, as a service does.
  static audio::Voices* const voices = new audio::Voices();
  if (auto ready = voices->Prepare(audio::VoiceForLanguage(lang)); !ready.ok()) {
    state.SkipWithError(ready.message().c_str());
    return;
  }
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    auto wav = voices->Render(Answers()[n++ % Answers().size()], lang);
    if (wav.ok()) bytes += wav->size();
    benchmark::DoNotOptimize(wav);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["wav_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
void BM_AudioReplyEnglish(benchmark::State& state) { AudioReply(state, "en"); }
BENCHMARK(BM_AudioReplyEnglish)->Unit(benchmark::kMicrosecond);
void BM_AudioReplyMandarin(benchmark::State& state) { AudioReply(state, "zh"); }
BENCHMARK(BM_AudioReplyMandarin)->Unit(benchmark::kMicrosecond);

// Get's drawing after the store read, fonts from the system's DejaVu
// directory, with the glyph cache warmed as in a running service.
void BM_WholeImage(benchmark::State& state) {
  static captcha::Painter* painter = new captcha::Painter;
  static bool ready = [] {
    if (chdir("/usr/share/fonts/truetype") != 0) std::perror("chdir");
    (void)painter->fonts().ReadFonts("dejavu", ".ttf");
    if (painter->fonts().empty()) return false;
    for (int i = 0; i < 3000; ++i) {
      captcha::CaptchaImage img = captcha::DrawClassicBackdrop(*painter, 150, 50);
      (void)img.DrawText(*painter, Answers()[static_cast<size_t>(i) % Answers().size()]);
    }
    return true;
  }();
  if (!ready) {
    state.SkipWithError("no fonts in /usr/share/fonts/truetype/dejavu");
    return;
  }
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    captcha::CaptchaImage img = captcha::DrawClassicBackdrop(*painter, 150, 50);
    (void)img.DrawText(*painter, Answers()[n++ % Answers().size()]);
    out.clear();
    base::StringSink sink(&out);
    (void)img.SaveImage(sink, captcha::ImageFormat::kJpeg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeImage)->Unit(benchmark::kMicrosecond);

// The one-off start-up cost: every symbol of one voice, four variants.
void BM_RenderEnglishClips(benchmark::State& state) {
  const audio::SpeechVariant variants[] = {
      {"en-us", 50, 150}, {"en+f3", 58, 140}, {"en-us+m5", 40, 155}, {"en+f4", 66, 145}};
  for (auto _ : state) {
    auto bank = audio::RenderClipBank(variants, audio::kSymbols, audio::kSampleRate);
    benchmark::DoNotOptimize(bank);
  }
}
BENCHMARK(BM_RenderEnglishClips)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
