// The audio captcha: the stored answer spoken character by character, as a
// WAV file (16-bit PCM, mono, kSampleRate samples per second).
//
// Each voice's clips are rendered once per Voices object, at Prepare or on
// the first reply in that voice (that one reply waits for it, about a
// second); every reply after that is only mixed (mix.h), so replies cost
// milliseconds and run concurrently on any number of threads. Every reply draws a fresh
// 64-bit seed from the operating system for its variants, speeds, gains,
// gaps, babble and noise, so one answer never gives the same bytes twice.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::audio {

enum class Voice { kEnglish, kMandarin };

// The voice for a page language tag: Mandarin for "zh" and its subtags
// ("zh-CN", "zh-Hans-TW", any case) and for "cmn"; English for everything
// else, the empty tag included.
Voice VoiceForLanguage(std::string_view lang);

// What a reply can speak: the lower-case answers the service issues.
inline constexpr std::string_view kSymbols = "abcdefghijklmnopqrstuvwxyz0123456789";
// Longer answers are refused, which bounds a reply's size and cost.
inline constexpr size_t kMaxAnswerLength = 8;
inline constexpr int kSampleRate = 16000;

struct ClipBank;

// The rendered clips of both voices, owned by the service (one for the
// process's life, in practice) and shared by every reply. Safe to use from
// many threads at once; replies in a voice that is ready never wait for
// another voice being rendered.
class Voices {
 public:
  Voices();
  ~Voices();
  Voices(const Voices&) = delete;
  Voices& operator=(const Voices&) = delete;

  // Renders `voice`'s clips now unless they exist (at start-up, so the
  // first visitor does not wait). Errors as for Render's espeak-ng
  // failures.
  base::Status Prepare(Voice voice);

  // The WAV file speaking `answer` in the voice for `lang`
  // (VoiceForLanguage). Errors: "audio: empty answer"; "audio: answer
  // longer than 8 characters"; "audio: cannot speak character <c>" (a byte
  // outside kSymbols, shown as a quoted escaped text); espeak-ng failures
  // while the clips are rendered ("espeak-ng: ...", tried again on the
  // next call). The file is at most MaxAudioBytes(answer.size()) bytes.
  base::StatusOr<std::string> Render(std::string_view answer, std::string_view lang);

 private:
  static constexpr size_t kVoiceCount = 2;

  base::StatusOr<std::shared_ptr<const ClipBank>> BankFor(Voice voice);

  // Rendering holds the espeak-ng lock (in speech.cc) and the voice's
  // render_mu_, never table_mu_, so a look-up never waits on a rendering.
  std::mutex table_mu_;
  std::array<std::shared_ptr<const ClipBank>, kVoiceCount> table_;  // guarded by table_mu_
  std::array<std::mutex, kVoiceCount> render_mu_;
};

// The most bytes, and the most seconds, a reply for `length` characters can
// take.
size_t MaxAudioBytes(size_t length);
double MaxAudioSeconds(size_t length);

}  // namespace glyphgate::audio
