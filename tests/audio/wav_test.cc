/*
 * Checks EncodeWav byte by byte: a RIFF/WAVE header of kWavHeaderBytes bytes, then each sample as
 * a 16-bit little-endian value. U32 and U16 read little-endian fields from the encoded string, so
 * each header field can be compared at its fixed offset.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace glyphgate::audio {
namespace {

// Builds the value least significant byte first. Each char goes through uint8_t so that a byte
// with its top bit set is not sign-extended. The top byte is widened to uint32_t before its shift
// by 24.
uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

TEST(WavTest, HeaderDescribesMonoSixteenBitPcmAndSamplesAreLittleEndian) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234};
  const std::string wav = EncodeWav(samples, 16000);
  ASSERT_EQ(wav.size(), kWavHeaderBytes + 2 * samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(U32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(wav, 16), 16u);
  EXPECT_EQ(U16(wav, 20), 1);  // PCM
  EXPECT_EQ(U16(wav, 22), 1);  // one channel
  EXPECT_EQ(U32(wav, 24), 16000u);
  // The byte rate is the sample rate times the block align: 16000 × 2 bytes = 32000.
  EXPECT_EQ(U32(wav, 28), 32000u);
  EXPECT_EQ(U16(wav, 32), 2);
  EXPECT_EQ(U16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(U32(wav, 40), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The cast back to int16_t turns 0xFFFF into -1 and 0x8000 into -32768, so negative samples
    // compare equal to the input.
    EXPECT_EQ(static_cast<int16_t>(U16(wav, kWavHeaderBytes + 2 * i)), samples[i]) << i;
  }
}

TEST(WavTest, NoSamplesIsAValidEmptyFile) {
  const std::string wav = EncodeWav({}, 22050);
  ASSERT_EQ(wav.size(), kWavHeaderBytes);
  // With no data the RIFF size is the header alone minus the 8 bytes before the size field's end,
  // which here is 36.
  EXPECT_EQ(U32(wav, 4), 36u);
  EXPECT_EQ(U32(wav, 40), 0u);
}

}  // namespace
}  // namespace glyphgate::audio
