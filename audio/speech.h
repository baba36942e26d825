// The clip bank: every symbol's utterances, rendered by espeak-ng.
//
// espeak-ng keeps one global synthesiser (voice, parameters, output
// callback) and takes tens of milliseconds per call, so it is used only to
// build a bank once per voice; replies are then mixed from the bank (see
// mix.h). Every call into espeak-ng in the process goes through this file,
// under one lock.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "audio/mix.h"
#include "base/status.h"

namespace glyphgate::audio {

// One way of speaking a symbol: an espeak-ng voice name (language, and
// "+variant" for the voice variant), base pitch (0-100, 50 normal) and rate
// (words per minute, 80-450).
struct SpeechVariant {
  const char* voice;
  int pitch;
  int rate;
};

// Each symbol's clips, one per SpeechVariant, in the order of the symbols
// the bank was rendered for. Immutable once built; shared by all replies.
struct ClipBank {
  int rate = 0;               // samples per second of every clip
  std::vector<SymbolClips> symbols;
  size_t longest = 0;         // samples in the longest clip
};

// The longest a clip may be; a longer utterance is cut (with a short fade),
// which bounds every reply's size.
inline constexpr double kMaxClipSeconds = 1.0;

// Renders `symbols` (one byte each, spoken as a character name) with each
// of `variants`. Clips are trimmed of leading and trailing silence,
// low-passed below half of `out_rate` (the rate replies are mixed at, so
// resampling does not alias), and levelled to one loudness. Errors:
// "espeak-ng: cannot initialise" (no voice data), "espeak-ng: no voice
// <name>", "espeak-ng: no sound for '<c>' in <name>".
base::StatusOr<std::shared_ptr<const ClipBank>> RenderClipBank(
    std::span<const SpeechVariant> variants, std::string_view symbols, int out_rate);

}  // namespace glyphgate::audio
