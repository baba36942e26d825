/*
 * Writes the 44-byte RIFF/WAVE header for mono 16-bit PCM, followed by the samples. Every field
 * and sample is little-endian, written by PutU16 and PutU32.
 */
#include "audio/wav.h"

namespace glyphgate::audio {
namespace {

void PutU16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutU32(std::string* out, uint32_t v) {
  // The low half goes first, which keeps the 32-bit value little-endian.
  PutU16(out, v & 0xffff);
  PutU16(out, v >> 16);
}

}  // namespace

std::string EncodeWav(std::span<const int16_t> samples, int sample_rate) {
  // Two bytes per sample: for example, 48000 samples give 96000.
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(kWavHeaderBytes + data_bytes);
  out += "RIFF";
  // 36 is the header bytes after this field (44 minus "RIFF" and this size), plus the data.
  PutU32(&out, 36 + data_bytes);  // everything after this field
  out += "WAVEfmt ";
  PutU32(&out, 16);  // size of the PCM format chunk
  PutU16(&out, 1);   // PCM
  PutU16(&out, 1);   // mono
  PutU32(&out, static_cast<uint32_t>(sample_rate));
  PutU32(&out, static_cast<uint32_t>(sample_rate) * 2);  // bytes per second
  PutU16(&out, 2);                                       // bytes per frame
  PutU16(&out, 16);                                      // bits per sample
  out += "data";
  PutU32(&out, data_bytes);
  // The string is sized once, then the samples are written through a pointer.
  out.resize(kWavHeaderBytes + data_bytes);
  char* p = out.data() + kWavHeaderBytes;
  for (int16_t s : samples) {
    // Casting to uint16_t keeps the two's-complement bits; the low byte is written first.
    const auto u = static_cast<uint16_t>(s);
    *p++ = static_cast<char>(u & 0xff);
    *p++ = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace glyphgate::audio
