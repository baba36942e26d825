// The audio captcha with the real espeak-ng voices.
#include "audio/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"

namespace glyphgate::audio {
namespace {

// Decode fills these from a WAV file's header, and `samples` from its data as signed 16-bit
// values. An empty `samples` is how the tests see a reply that could not be read.
struct Decoded {
  uint32_t rate = 0;
  uint16_t format = 0, channels = 0, bits = 0;
  std::vector<int16_t> samples;
};

// Reads `bytes` bytes from `at` as a little-endian number, starting with the highest byte and
// shifting left for each one after it: "\x01\x02" gives 0x0201 = 513.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Reads the fields at their places in the standard PCM WAV header: format tag at 20, channels at
// 22, sample rate at 24, bits per sample at 34 and data size at 40.
Decoded Decode(const std::string& wav) {
  Decoded d;
  if (wav.size() < kWavHeaderBytes || wav.compare(0, 4, "RIFF") != 0) return d;
  d.format = static_cast<uint16_t>(Le(wav, 20, 2));
  d.channels = static_cast<uint16_t>(Le(wav, 22, 2));
  d.rate = Le(wav, 24, 4);
  d.bits = static_cast<uint16_t>(Le(wav, 34, 2));
  const uint32_t n = Le(wav, 40, 4);
  // Samples are read only when the data size field matches the bytes after the header exactly, so
  // a truncated or padded file decodes with no samples. With an odd size, the last byte is dropped
  // by n / 2.
  if (n != wav.size() - kWavHeaderBytes) return d;
  for (size_t i = 0; i < n / 2; ++i) {
    d.samples.push_back(static_cast<int16_t>(Le(wav, kWavHeaderBytes + 2 * i, 2)));
  }
  return d;
}

// The cold start: many threads ask for both voices before either exists,
// so each bank is rendered once while replies wait for it.
TEST(AudioTest, ConcurrentRepliesFromAColdStartAllSucceed) {
  // Six threads each render four times. (t + i) % 2 alternates between "zh-CN" and "en", so every
  // thread asks for both voices: 24 renders, 12 per voice. The atomic counter counts unusable
  // replies from all threads, and the test expects none.
  Voices voices;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures, &voices] {
      for (int i = 0; i < 4; ++i) {
        auto wav = voices.Render("k3m9", (t + i) % 2 ? "zh-CN" : "en");
        if (!wav.ok() || Decode(*wav).samples.empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(AudioTest, ReplyIsMonoPcmOfAPlausibleLengthInBothVoices) {
  Voices voices;
  for (const char* lang : {"en", "zh"}) {
    auto wav = voices.Render("wx7a", lang);
    ASSERT_TRUE(wav.ok()) << lang << ": " << wav.status().message();
    EXPECT_LE(wav->size(), MaxAudioBytes(4));
    const Decoded d = Decode(*wav);
    EXPECT_EQ(d.format, 1);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.bits, 16);
    EXPECT_EQ(d.rate, static_cast<uint32_t>(kSampleRate));
    // Length in seconds is the sample count over kSampleRate. It must be over 1.5 s for the four
    // characters and no more than the bound MaxAudioSeconds gives.
    const double seconds = static_cast<double>(d.samples.size()) / kSampleRate;
    EXPECT_GT(seconds, 1.5) << lang;
    EXPECT_LE(seconds, MaxAudioSeconds(4)) << lang;
    // Speech stands well above the background.
    double peak = 0;
    // Each sample is scaled to a fraction of full scale, so a peak above 0.3 means the loudest
    // part is at least about a third of full scale.
    for (int16_t s : d.samples) peak = std::max(peak, std::abs(s) / 32767.0);
    EXPECT_GT(peak, 0.3) << lang;
  }
}

TEST(AudioTest, TheSameAnswerNeverGivesTheSameBytes) {
  Voices voices;
  for (const char* lang : {"en", "zh"}) {
    // Two renders of the same answer in the same language must differ byte for byte, so each call
    // brings its own variation.
    auto a = voices.Render("abcd", lang), b = voices.Render("abcd", lang);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b) << lang;
  }
}

TEST(AudioTest, EverySymbolCanBeSpokenAndTheLongestAnswerStaysInBounds) {
  Voices voices;
  // kSymbols is split into chunks of kMaxAnswerLength. The last chunk may be shorter, so each size
  // bound uses that chunk's own length.
  const std::string all(kSymbols);
  for (size_t i = 0; i < all.size(); i += kMaxAnswerLength) {
    const std::string part = all.substr(i, kMaxAnswerLength);
    for (const char* lang : {"en", "zh"}) {
      auto wav = voices.Render(part, lang);
      ASSERT_TRUE(wav.ok()) << part << " " << lang << ": " << wav.status().message();
      EXPECT_LE(wav->size(), MaxAudioBytes(part.size()));
    }
  }
}

TEST(AudioTest, AnswersItCannotSpeakAreRefused) {
  Voices voices;
  struct Case {
    std::string answer;
    std::string message;
  };
  // Empty, too long (nine characters), upper case, space, quote, NUL and a non-ASCII byte. Each
  // message quotes the bad byte with escapes. For the two-byte "\xc3\xa9" only the first byte,
  // "\xc3", is named.
  const Case cases[] = {
      {"", "audio: empty answer"},
      {"abcdefghj", "audio: answer longer than 8 characters"},
      {"aBcd", "audio: cannot speak character \"B\""},
      {"ab d", "audio: cannot speak character \" \""},
      {"a\"cd", "audio: cannot speak character \"\\\"\""},
      {std::string("a\0cd", 4), "audio: cannot speak character \"\\x00\""},
      {"\xc3\xa9", "audio: cannot speak character \"\\xc3\""},
  };
  for (const Case& c : cases) {
    auto wav = voices.Render(c.answer, "en");
    EXPECT_FALSE(wav.ok()) << c.answer;
    EXPECT_EQ(wav.status().message(), c.message);
    EXPECT_EQ(wav.status().code(), base::Code::kInvalidArgument);
  }
}

TEST(AudioTest, VoiceFollowsThePrimaryLanguage) {
  struct Case {
    const char* lang;
    Voice voice;
  };
  // Only the primary subtag counts. "zh" is matched in any case and before either "-" or "_", and
  // "cmn" also gives Mandarin. "zha", "fr-zh" and the empty text all fall back to English.
  const Case cases[] = {
      {"zh", Voice::kMandarin},    {"zh-CN", Voice::kMandarin}, {"ZH-tw", Voice::kMandarin},
      {"zh_Hans", Voice::kMandarin}, {"cmn", Voice::kMandarin},  {"en", Voice::kEnglish},
      {"", Voice::kEnglish},       {"zha", Voice::kEnglish},    {"fr-zh", Voice::kEnglish},
  };
  for (const Case& c : cases) EXPECT_EQ(VoiceForLanguage(c.lang), c.voice) << c.lang;
}

}  // namespace
}  // namespace glyphgate::audio
