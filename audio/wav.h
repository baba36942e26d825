// WAV encoding of the audio captcha: a RIFF file holding one chunk of
// 16-bit signed little-endian PCM, one channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace glyphgate::audio {

// Bytes in front of the samples: RIFF header, "fmt " chunk, "data" header.
inline constexpr size_t kWavHeaderBytes = 44;

// The complete file for `samples` played at `sample_rate` samples per
// second: kWavHeaderBytes + 2 bytes per sample.
std::string EncodeWav(std::span<const int16_t> samples, int sample_rate);

}  // namespace glyphgate::audio
