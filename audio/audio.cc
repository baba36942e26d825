/*
 * Turns a short answer into a WAV reply. The answer is checked against kSymbols and a voice is
 * picked from the language tag. That voice's clip bank is fetched, or rendered once per Voices
 * object. The answer's clips are then mixed with babble and noise under a fresh seed from the
 * system, and the samples are encoded. BankFor checks the table twice: table_mu_ guards only the
 * table, and a per-voice render_mu_ makes sure each voice is rendered by one thread at a time, so
 * look-ups never wait on a rendering. MaxAudioBytes and MaxAudioSeconds derive the size bound from
 * the mixer's worst case.
 */
#include "audio/audio.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/mix.h"
#include "audio/speech.h"
#include "audio/wav.h"
#include "base/format.h"
#include "captcha/rand.h"

namespace glyphgate::audio {
namespace {

// A few clearly different speakers per language; slower than espeak-ng's
// default 175 words per minute, since each clip is a single character
// name heard through noise.
constexpr SpeechVariant kEnglish[] = {
    {"en-us", 50, 150}, {"en+f3", 58, 140}, {"en-us+m5", 40, 155}, {"en+f4", 66, 145}};
constexpr SpeechVariant kMandarin[] = {
    {"cmn", 50, 140}, {"cmn+f3", 60, 135}, {"cmn+m3", 42, 145}, {"cmn+f4", 66, 140}};

// Every voice other than kMandarin gets the English variants.
std::span<const SpeechVariant> VariantsOf(Voice voice) {
  return voice == Voice::kMandarin ? std::span<const SpeechVariant>(kMandarin)
                                   : std::span<const SpeechVariant>(kEnglish);
}

// Only out_rate is set; clip_rate keeps its MixOptions default here, and Render replaces it with
// the rendered bank's rate.
MixOptions Options() {
  MixOptions o;
  o.out_rate = kSampleRate;
  return o;
}

base::StatusOr<uint64_t> FreshSeed() {
  uint64_t seed = 0;
  // getrandom can return fewer bytes or -1; anything short of all eight bytes is an error, so a
  // partly filled seed is never used.
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    return base::Status::Unavailable("audio: no random seed from the system");
  }
  return seed;
}

}  // namespace

Voice VoiceForLanguage(std::string_view lang) {
  std::string primary;
  // The primary subtag is the text before the first '-' or '_', lower-cased; with neither present,
  // substr(0, npos) takes the whole tag. For example, "ZH_tw" gives "zh" (Mandarin), and "" gives
  // "" (English).
  for (char c : lang.substr(0, lang.find_first_of("-_"))) {
    primary += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return primary == "zh" || primary == "cmn" ? Voice::kMandarin : Voice::kEnglish;
}

Voices::Voices() = default;
Voices::~Voices() = default;

base::StatusOr<std::shared_ptr<const ClipBank>> Voices::BankFor(Voice voice) {
  const auto index = static_cast<size_t>(voice);
  auto ready = [&]() -> std::shared_ptr<const ClipBank> {
    std::lock_guard<std::mutex> lock(table_mu_);
    return table_[index];
  };
  if (auto bank = ready()) return bank;
  // Concurrent first replies in one voice render it once: the others wait
  // here and then find it.
  std::lock_guard<std::mutex> render(render_mu_[index]);
  // Second check after taking the voice's render lock: a thread that waited here finds the bank
  // the first thread stored and returns without rendering again.
  if (auto bank = ready()) return bank;
  // The rate each clip is low-passed for is the mixer's output rate.
  auto rendered = RenderClipBank(VariantsOf(voice), kSymbols, kSampleRate);
  // On failure the table slot stays empty, so the next call renders again.
  if (!rendered.ok()) return rendered;
  std::lock_guard<std::mutex> lock(table_mu_);
  // Stored while render_mu_ is still held, so any waiter sees the bank when it checks again.
  table_[index] = *rendered;
  return rendered;
}

base::Status Voices::Prepare(Voice voice) { return BankFor(voice).status(); }

size_t MaxAudioBytes(size_t length) {
  const MixOptions o = Options();
  return kWavHeaderBytes +
         2 * MaxMixSamples(length, static_cast<size_t>(kMaxClipSeconds * o.clip_rate) + 1, o);
}

double MaxAudioSeconds(size_t length) {
  // Removes the header, then divides by 2 bytes per sample and by the sample rate.
  return static_cast<double>(MaxAudioBytes(length) - kWavHeaderBytes) / 2 / kSampleRate;
}

base::StatusOr<std::string> Voices::Render(std::string_view answer, std::string_view lang) {
  if (answer.empty()) return base::Status::InvalidArgument("audio: empty answer");
  if (answer.size() > kMaxAnswerLength) {
    return base::Status::InvalidArgument("audio: answer longer than 8 characters");
  }
  for (char c : answer) {
    // kSymbols has lower-case letters and digits only, so an upper-case letter is refused here.
    if (kSymbols.find(c) == std::string_view::npos) {
      return base::Status::InvalidArgument(base::Sprintf("audio: cannot speak character %q", std::string(1, c)));
    }
  }
  auto bank = BankFor(VoiceForLanguage(lang));
  if (!bank.ok()) return bank.status();
  auto seed = FreshSeed();
  if (!seed.ok()) return seed.status();

  const ClipBank& clips = **bank;
  std::vector<const SymbolClips*> spoken;
  // The bank was rendered from kSymbols in order, so a character's index in kSymbols is its index
  // in clips.symbols.
  for (char c : answer) spoken.push_back(&clips.symbols[kSymbols.find(c)]);
  std::vector<const SymbolClips*> babble;
  // The babble pool is every symbol, the spoken ones included.
  for (const SymbolClips& s : clips.symbols) babble.push_back(&s);

  MixOptions options = Options();
  // The step used for resampling must use the rate the clips were actually rendered at.
  options.clip_rate = clips.rate;
  captcha::Generator gen(*seed);
  const std::vector<int16_t> samples = MixReply(spoken, babble, gen, options);
  return EncodeWav(samples, kSampleRate);
}

}  // namespace glyphgate::audio
