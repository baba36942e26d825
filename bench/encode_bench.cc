// Encoder costs on a default-sized captcha canvas: 150x50, a random light
// background with level-3 noise (267 random-coloured points, a third of them
// doubled diagonally) and two thick deep-coloured lines, much as the service
// draws it before the glyphs.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/sink.h"
#include "captcha/encode.h"

namespace glyphgate::captcha {
namespace {

constexpr int kWidth = 150;
constexpr int kHeight = 50;

std::vector<uint8_t> TypicalCanvas() {
  // A fixed seed gives every benchmark the same canvas on every run, so the three encoders compare
  // on identical pixels.
  std::mt19937 gen(12345);
  auto below = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  std::vector<uint8_t> rgba(kWidth * kHeight * 4);
  // below(55) is 0..54, so each background channel lies in 200..254, a light colour, with opaque
  // alpha.
  const uint8_t bg[4] = {uint8_t(200 + below(55)), uint8_t(200 + below(55)),
                         uint8_t(200 + below(55)), 255};
  for (int i = 0; i < kWidth * kHeight; ++i)
    for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = bg[c];
  // Points outside the canvas are dropped, which clips the diagonal doubles and the thick line
  // ends at the borders.
  auto set = [&](int x, int y, const uint8_t* colour) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    for (int c = 0; c < 4; ++c) rgba[(y * kWidth + x) * 4 + c] = colour[c];
  };
  auto rand_colour = [&](uint8_t* out) {
    const int r = below(255), g = below(255);
    // Blue takes what is left of 400 after red and green, clamped to 0..255: r=100, g=150 gives
    // b=150.
    const int b = std::clamp(400 - r - g, 0, 255);
    out[0] = uint8_t(r), out[1] = uint8_t(g), out[2] = uint8_t(b), out[3] = 255;
  };
  // 150*50/28 truncates to 267 points.
  const int points = kWidth * kHeight / 28;
  for (int i = 0; i < points; ++i) {
    const int x = below(kWidth), y = below(kHeight);
    uint8_t colour[4];
    rand_colour(colour);
    set(x, y, colour);
    // Multiples of 3 in 0..266 give about a third of the points a second, independently coloured
    // pixel at (x+1, y+1).
    if (below(points) % 3 == 0) {
      rand_colour(colour);
      set(x + 1, y + 1, colour);
    }
  }
  for (int line = 0; line < 2; ++line) {
    uint8_t colour[4];
    rand_colour(colour);
    // Folds each colour channel around 120 (200 becomes 80, 50 becomes 70); alpha stays 255.
    for (int c = 0; c < 3; ++c) colour[c] = uint8_t(std::abs(colour[c] - 120));
    const int y0 = below(kHeight), y1 = below(kHeight);
    for (int x = 0; x < kWidth; ++x) {
      // With y0=10, y1=40, x=75 this gives 10+30*75/150 = 25, integer division truncating.
      const int y = y0 + (y1 - y0) * x / kWidth;
      // Five pixels across at each x make the line thick.
      for (int d = -2; d <= 2; ++d) set(x + d, y, colour);
    }
  }
  return rgba;
}

void BM_EncodeJPEG_Q100(benchmark::State& state) {
  const std::vector<uint8_t> canvas = TypicalCanvas();
  std::string out;
  // Reserving 64 KiB up front keeps string growth out of the JPEG timing.
  out.reserve(64 << 10);
  base::StringSink sink(&out);
  for (auto _ : state) {
    // The sink appends, so clearing first makes out hold only this encode.
    out.clear();
    if (!EncodeJPEG(sink, canvas.data(), kWidth, kHeight, 100).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop out still holds the last image, so the counter reports one encoded size.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeJPEG_Q100);

void BM_EncodePNG(benchmark::State& state) {
  const std::vector<uint8_t> canvas = TypicalCanvas();
  std::string out;
  base::StringSink sink(&out);
  for (auto _ : state) {
    out.clear();
    if (!EncodePNG(sink, canvas.data(), kWidth, kHeight).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodePNG);

void BM_EncodeGIF(benchmark::State& state) {
  const std::vector<uint8_t> canvas = TypicalCanvas();
  std::string out;
  base::StringSink sink(&out);
  for (auto _ : state) {
    out.clear();
    if (!EncodeGIF(sink, canvas.data(), kWidth, kHeight).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeGIF);

}  // namespace
}  // namespace glyphgate::captcha

BENCHMARK_MAIN();
