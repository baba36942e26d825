// Noise and interference lines, pixel for pixel where the drawing is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "captcha/image.h"
#include "captcha/rand.h"
#include "tests/captcha/generator_peer.h"

namespace glyphgate::captcha {
namespace {

const Color kBg{1, 2, 3, 255};
using Pixels = std::set<std::pair<int64_t, int64_t>>;

Pixels Changed(const CaptchaImage& img) {
  Pixels out;
  for (int64_t y = 0; y < img.height; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      if (!(img.At(x, y) == kBg)) out.insert({x, y});
    }
  }
  return out;
}

Pixels Row(int64_t y, int64_t x0, int64_t x1) {
  Pixels out;
  for (int64_t x = x0; x <= x1; ++x) out.insert({x, y});
  return out;
}

// The noise the drawing must give for the package generator seeded with
// `seed`: per point x, y, a colour (R, G; B = 400 - R - G clamped), then a
// draw below the point count choosing a second colour at (x+1, y+1).
CaptchaImage ExpectedNoise(Generator& g, int64_t w, int64_t h, int64_t points) {
  CaptchaImage img = NewCaptchaImage(w, h, kBg);
  auto colour = [&g] {
    const int64_t r = g.Below(255), gr = g.Below(255);
    const int64_t b = std::clamp<int64_t>(400 - r - gr, 0, 255);
    return Color{uint8_t(r), uint8_t(gr), uint8_t(b), 255};
  };
  for (int64_t i = 0; i < points; ++i) {
    const int64_t x = g.Below(w), y = g.Below(h);
    img.Set(x, y, colour());
    if (g.Below(points) % 3 == 0) img.Set(x + 1, y + 1, colour());
  }
  return img;
}

TEST(NoiseTest, PointCountByLevel) {
  const std::pair<int64_t, int64_t> cases[] = {{3, 267}, {4, 416}, {5, 937}, {0, 416}, {7, 416}};
  for (const auto& [level, points] : cases) {
    const uint64_t seed = 1000 + level;
    SharedGenerator r(seed);
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    EXPECT_EQ(&img.DrawNoise(r, level), &img);
    Generator oracle(seed);
    EXPECT_EQ(img.nrgba, ExpectedNoise(oracle, 150, 50, points).nrgba) << level;
    // Exactly that many points were handled: the package generator goes on
    // where the oracle's is after them.
    EXPECT_EQ(r.Below(1000000), oracle.Below(1000000)) << level;
  }
}

TEST(NoiseTest, TinyCanvasDrawsNothingAndDrawsNoNumbers) {
  SharedGenerator r(5);
  CaptchaImage img = NewCaptchaImage(5, 5, kBg);
  img.DrawNoise(r, 3);
  EXPECT_TRUE(Changed(img).empty());
  Generator fresh(5);
  EXPECT_EQ(r.Below(1000000), fresh.Below(1000000));
}

TEST(NoiseTest, SecondPixelOffTheCanvasIsDropped) {
  // One point (3 * 3 / 8 = 1) at the bottom-right corner with a second colour.
  CaptchaImage img = NewCaptchaImage(3, 3, kBg);
  SharedGenerator r(1);
  Script(r, {2, 2, 10, 10, 0, 20, 20});
  img.DrawNoise(r, 5);
  EXPECT_EQ(Changed(img), (Pixels{{2, 2}}));
  EXPECT_EQ(img.At(2, 2), (Color{10, 10, 255, 255}));
}

TEST(BeelineTest, StampsFivePixelRuns) {
  struct Case {
    Point a, b;
    Pixels want;
  };
  Pixels vertical;
  for (int64_t y = 0; y <= 3; ++y) {
    Pixels row = Row(y, 0, 2);
    vertical.insert(row.begin(), row.end());
  }
  const Case cases[] = {
      {{10, 10}, {10, 10}, Row(10, 8, 12)},
      {{0, 0}, {4, 0}, Row(0, 0, 6)},
      {{0, 0}, {0, 3}, vertical},
      {{4, 0}, {0, 0}, Row(0, 0, 6)},
  };
  const Color c{7, 7, 7, 255};
  for (const Case& tc : cases) {
    CaptchaImage img = NewCaptchaImage(20, 20, kBg);
    img.DrawBeeline(tc.a, tc.b, c);
    EXPECT_EQ(Changed(img), tc.want) << tc.a.x << "," << tc.a.y << " -> " << tc.b.x << "," << tc.b.y;
  }
}

TEST(BeelineTest, DiagonalStepsBothWays) {
  CaptchaImage img = NewCaptchaImage(20, 20, kBg);
  img.DrawBeeline({5, 5}, {2, 8}, Color{7, 7, 7, 255});
  Pixels want;
  for (int64_t i = 0; i <= 3; ++i) {
    Pixels row = Row(5 + i, 5 - i - 2, 5 - i + 2);
    want.insert(row.begin(), row.end());
  }
  EXPECT_EQ(Changed(img), want);
}

TEST(DrawLineTest, ZeroLinesDrawNothing) {
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  SharedGenerator r(1);
  img.DrawLine(r, 0).DrawLine(r, -2);
  EXPECT_TRUE(Changed(img).empty());
}

TEST(DrawLineTest, LinesRunBetweenTheirThirds) {
  // Per line: point1.X, point2.X - 135, point1.Y, point2.Y (below 16 each),
  // then the deep colour's three draws. Line 0 from the bottom third to the
  // top, line 1 from the middle third to the bottom.
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  SharedGenerator r(1);
  Script(r, {0, 14, 15, 0, 0, 0, 0,    // (0, 47) -> (149, 0)
             14, 0, 0, 15, 0, 0, 0});  // (14, 16) -> (135, 47)
  img.DrawLine(r, 2);
  const Color deep{30, 30, 225, 255};
  for (auto [x, y] : {std::pair<int64_t, int64_t>{0, 47}, {149, 0}, {14, 16}, {135, 47}}) {
    EXPECT_EQ(img.At(x, y), deep) << x << "," << y;
  }
  // Bounds: a point1.X of 15 is out of its range and is refused.
  Script(r, {15});
  EXPECT_THROW(img.DrawLine(r, 1), PreconditionError);
}

TEST(DrawLineTest, TooSmallCanvasThrows) {
  SharedGenerator r(1);
  CaptchaImage narrow = NewCaptchaImage(9, 50, kBg);
  EXPECT_THROW(narrow.DrawLine(r, 1), PreconditionError);
  CaptchaImage low = NewCaptchaImage(150, 2, kBg);
  EXPECT_THROW(low.DrawLine(r, 1), PreconditionError);
}

TEST(HollowLineTest, EveryColumnHasAThreePixelStroke) {
  // Draws: x1, x2 - 133, then m's draw: 0..4 give -0.6, 0.8, 1.0, -1.2, 1.4.
  const Color white{245, 250, 251, 255};
  const std::pair<int64_t, double> ms[] = {{0, -0.6}, {1, 0.8}, {2, 1.0}, {3, -1.2}, {4, 1.4}};
  for (const auto& [draw, m] : ms) {
    for (auto [x1, x2draw] : {std::pair<int64_t, int64_t>{0, 0}, {6, 6}}) {
      CaptchaImage img = NewCaptchaImage(150, 50, kBg);
      SharedGenerator r(1);
      Script(r, {x1, x2draw, draw});
      img.DrawHollowLine(r);
      const int64_t x2 = 133 + x2draw;
      for (int64_t x = 0; x < 150; ++x) {
        int64_t count = 0, first = -1;
        for (int64_t y = 0; y < 50; ++y) {
          if (img.At(x, y) == white) {
            if (first < 0) first = y;
            ++count;
          } else {
            ASSERT_EQ(img.At(x, y), kBg);
          }
        }
        // With m = 1.4 the arch leaves the top edge after x = 107.
        if (x < x1 || x >= x2 || (m == 1.4 && x > 107)) {
          if (x < x1 || x >= x2) {
            EXPECT_EQ(count, 0) << "m " << m << " x " << x;
          }
          continue;
        }
        EXPECT_EQ(count, 3) << "m " << m << " x " << x;
        // Hanging from the top for m > 0, around the middle row for m < 0.
        if (m > 0) {
          EXPECT_LE(first, 16) << "m " << m << " x " << x;
        } else {
          EXPECT_GE(first, 25 - 16) << "m " << m << " x " << x;
        }
        ASSERT_EQ(img.At(x, first + 2), white);
      }
    }
  }
}

TEST(HollowLineTest, NarrowCanvasThrows) {
  CaptchaImage img = NewCaptchaImage(19, 50, kBg);
  SharedGenerator r(1);
  EXPECT_THROW(img.DrawHollowLine(r), PreconditionError);
}

TEST(SineLineTest, RunsOfOneColourFromColumnOne) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SharedGenerator r(seed), process(1);
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    img.DrawSineLine(r, process);
    const Pixels px = Changed(img);
    ASSERT_FALSE(px.empty());
    const Color c = img.At(px.begin()->first, px.begin()->second);
    EXPECT_LT(c.r, 150);
    EXPECT_LT(c.g, 150);
    EXPECT_LT(c.b, 150);
    for (auto [x, y] : px) ASSERT_EQ(img.At(x, y), c);
    // Each column's run starts one pixel right of it: column 0 stays.
    EXPECT_GE(px.begin()->first, 1);
    // Every drawn row segment is at least 10 pixels long.
    for (auto [x, y] : px) {
      if (px.count({x - 1, y}) == 0 && x < 140) {
        for (int64_t i = 0; i < 10; ++i) ASSERT_EQ(px.count({x + i, y}), 1u) << x << "," << y;
      }
    }
  }
}

TEST(SineLineTest, MatchesTheWaveForTheDraws) {
  // On 150 x 50: a below 25 (package), then Random(-12, 12) twice, the
  // period Random(50, 75), the length Random(120, 150) (process-wide), then
  // the colour's three draws below 150 (package).
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    Generator pkg(seed);
    SharedGenerator oracle(seed + 100);
    const int64_t a = pkg.Below(25);
    const double b = Random(oracle, -12, 12), phi = Random(oracle, -12, 12),
                 period = Random(oracle, 50, 75);
    const int64_t px2 = static_cast<int64_t>(Random(oracle, 120, 150));
    ASSERT_GE(px2, 120);
    ASSERT_LE(px2, 149);
    const Color c{uint8_t(pkg.Below(150)), uint8_t(pkg.Below(150)), uint8_t(pkg.Below(150)), 255};
    CaptchaImage want = NewCaptchaImage(150, 50, kBg);
    for (int64_t px = 0; px < px2; ++px) {
      const double y = a * std::sin(px * (6.283185307179586 / period) + phi) + b + 150 / 5.0;
      for (int64_t i = 1; i <= 10; ++i) want.Set(px + i, static_cast<int64_t>(y), c);
    }

    SharedGenerator r(seed), process(seed + 100);
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    EXPECT_EQ(&img.DrawSineLine(r, process), &img);
    EXPECT_EQ(img.nrgba, want.nrgba) << seed;
  }
}

TEST(SineLineTest, HeightHalfTheWidthFailsWithTheRangeError) {
  CaptchaImage img = NewCaptchaImage(100, 50, kBg);
  SharedGenerator r(1), process(1);
  try {
    img.DrawSineLine(r, process);
    ADD_FAILURE() << "no error";
  } catch (const PreconditionError& e) {
    EXPECT_STREQ(e.what(), "invalid range 50 >= 50");
  }
  CaptchaImage low = NewCaptchaImage(150, 3, kBg);
  EXPECT_THROW(low.DrawSineLine(r, process), PreconditionError);
}

}  // namespace
}  // namespace glyphgate::captcha
