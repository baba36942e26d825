#include "captcha/style.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "captcha/fonts.h"
#include "captcha/hardened.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"
#include "tests/captcha/generator_peer.h"

namespace glyphgate::captcha {
namespace {

const char kBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char kSerifBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { painter_.fonts().Add({kBold, kSerifBold}); }
  Painter painter_;
};

// Width and height from a baseline JPEG's SOF0 segment; {0, 0} when there is
// none.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[i]) != 0xFF) return {0, 0};
    const uint8_t marker = static_cast<uint8_t>(jpeg[i + 1]);
    const size_t length = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
    if (marker == 0xC0) {
      const int h = (static_cast<uint8_t>(jpeg[i + 5]) << 8) | static_cast<uint8_t>(jpeg[i + 6]);
      const int w = (static_cast<uint8_t>(jpeg[i + 7]) << 8) | static_cast<uint8_t>(jpeg[i + 8]);
      return {w, h};
    }
    i += 2 + length;
  }
  return {0, 0};
}

double Luma(const CaptchaImage& img, int64_t x, int64_t y) {
  const Color c = img.At(x, y);
  return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
}

TEST(ImageStyleTest, Names) {
  struct Case {
    const char* name;
    bool ok;
    ImageStyle style;
  };
  const Case cases[] = {
      {"classic", true, ImageStyle::kClassic},   {"hardened", true, ImageStyle::kHardened},
      {"", false, ImageStyle::kClassic},         {"Classic", false, ImageStyle::kClassic},
      {"hardened ", false, ImageStyle::kClassic}, {"strong", false, ImageStyle::kClassic},
  };
  for (const Case& c : cases) {
    auto parsed = ParseImageStyle(c.name);
    ASSERT_EQ(parsed.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.style) << c.name;
      EXPECT_STREQ(ImageStyleName(*parsed), c.name);
    } else {
      EXPECT_EQ(parsed.status().message(), "image_style \"" + std::string(c.name) +
                                               "\" is not one of \"classic\" and \"hardened\"");
    }
  }
}

// Every style gives a JPEG of the asked size, for the default size, the
// smallest classic takes, odd shapes, long and non-ASCII texts (a bad UTF-8
// byte among them).
TEST_F(StyleTest, DrawsTheAskedSize) {
  struct Case {
    ImageStyle style;
    const char* text;
    int64_t dx, dy;
  };
  const Case cases[] = {
      {ImageStyle::kClassic, "ab3x", 150, 50},
      {ImageStyle::kClassic, "ab3x", 20, 4},
      {ImageStyle::kHardened, "ab3x", 150, 50},
      {ImageStyle::kHardened, "ab3x", 300, 100},
      {ImageStyle::kHardened, "ab3x", 20, 4},
      {ImageStyle::kHardened, "m", 1, 1},
      {ImageStyle::kHardened, "wm", 40, 300},
      {ImageStyle::kHardened, "abcdefghjkmnpqrstuvwxyz0123456789abcdefgh", 150, 50},
      {ImageStyle::kHardened, "\xC3\xA9\xFF\xE4\xB8\xAD", 150, 50},
      {ImageStyle::kHardened, "  ", 150, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ImageStyleName(c.style)) + " " + c.text + " " +
                 std::to_string(c.dx) + "x" + std::to_string(c.dy));
    std::string jpeg;
    base::Status drawn = DrawCaptcha(painter_, c.style, c.text, c.dx, c.dy, &jpeg);
    EXPECT_TRUE(drawn.ok()) << drawn.message();
    EXPECT_EQ(JpegSize(jpeg), std::make_pair(static_cast<int>(c.dx), static_cast<int>(c.dy)));
  }
}

// The picture is a function of the package generator's sequence (and the
// fonts): reseeding repeats it, another seed changes it.
TEST_F(StyleTest, HardenedRepeatsForTheSameSeed) {
  auto draw = [this](uint64_t seed) {
    Reseed(painter_.package_generator(), seed);
    std::string jpeg;
    EXPECT_TRUE(DrawCaptcha(painter_, ImageStyle::kHardened, "k3xa", 150, 50, &jpeg).ok());
    return jpeg;
  };
  const std::string first = draw(7), again = draw(7), other = draw(8);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

// Dark ink on a light ground, the ink in the middle of the canvas and
// inside it: a reader's contrast, and no glyph pushed off the edge. The
// glyphs carry most of the ink: blanks draw only the strokes.
TEST_F(StyleTest, HardenedInkIsDarkAndCentred) {
  auto dark_pixels = [](const CaptchaImage& img) {
    int64_t n = 0;
    for (int64_t y = 0; y < img.height; ++y) {
      for (int64_t x = 0; x < img.width; ++x) n += Luma(img, x, y) < 110;
    }
    return n;
  };
  int64_t text_ink = 0, stroke_ink = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Reseed(painter_.package_generator(), seed);
    CaptchaImage img;
    ASSERT_TRUE(DrawHardened(painter_, "wmqd", 150, 50, &img).ok());
    int64_t light = 0, dark_at_edge = 0, x0 = 150, x1 = 0;
    for (int64_t y = 0; y < 50; ++y) {
      for (int64_t x = 0; x < 150; ++x) {
        const double l = Luma(img, x, y);
        if (l < 110) {
          if (x >= 8 && x < 142) x0 = std::min(x0, x), x1 = std::max(x1, x);
          if (y == 0 || y == 49) ++dark_at_edge;
        }
        if (l > 150) ++light;
      }
    }
    const int64_t dark = dark_pixels(img);
    text_ink += dark;
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_GT(dark, 150 * 50 / 8);
    EXPECT_LT(dark, 150 * 50 / 2);
    EXPECT_GT(light, 150 * 50 / 2);        // the ground stays light
    EXPECT_GT(x1 - x0, 150 / 2);           // the row spans the middle
    EXPECT_LT(dark_at_edge, 2 * 150 / 4);  // glyphs are not cut off
    Reseed(painter_.package_generator(), seed);
    CaptchaImage strokes;
    ASSERT_TRUE(DrawHardened(painter_, "    ", 150, 50, &strokes).ok());
    stroke_ink += dark_pixels(strokes);
  }
  EXPECT_GT(text_ink, 2 * stroke_ink);
}

// A font that cannot be read ends the drawing with its error, and the reply
// is still a whole picture.
TEST_F(StyleTest, FontFailureGivesTheErrorAndAPicture) {
  Painter missing;
  missing.fonts().Add({"/nonexistent/font.ttf"});
  for (ImageStyle style : {ImageStyle::kClassic, ImageStyle::kHardened}) {
    std::string jpeg;
    base::Status drawn = DrawCaptcha(missing, style, "ab3x", 150, 50, &jpeg);
    EXPECT_FALSE(drawn.ok());
    EXPECT_NE(drawn.message().find("/nonexistent/font.ttf"), std::string::npos);
    EXPECT_EQ(JpegSize(jpeg), std::make_pair(150, 50));
  }
}

TEST_F(StyleTest, BrokenPreconditionsThrow) {
  std::string jpeg;
  EXPECT_THROW((void)DrawCaptcha(painter_, ImageStyle::kHardened, "", 150, 50, &jpeg), PreconditionError);
  EXPECT_THROW((void)DrawCaptcha(painter_, ImageStyle::kHardened, "ab", 0, 50, &jpeg), PreconditionError);
  EXPECT_THROW((void)DrawCaptcha(painter_, ImageStyle::kClassic, "", 150, 50, &jpeg), PreconditionError);
  Painter no_fonts;
  for (ImageStyle style : {ImageStyle::kClassic, ImageStyle::kHardened}) {
    EXPECT_THROW((void)DrawCaptcha(no_fonts, style, "ab", 150, 50, &jpeg), PreconditionError);
  }
}

// Painters made alike draw alike, whatever the other one draws in between:
// they share no generator and no cache.
TEST(PainterTest, PaintersMadeAlikeDrawAlike) {
  auto make = [] {
    auto painter = std::make_unique<Painter>(PainterOptions{.package_seed = 7});
    painter->fonts().Add({kBold, kSerifBold});
    return painter;
  };
  for (ImageStyle style : {ImageStyle::kClassic, ImageStyle::kHardened}) {
    SCOPED_TRACE(ImageStyleName(style));
    auto a = make(), b = make();
    std::string a1, a2, b1, b2;
    ASSERT_TRUE(DrawCaptcha(*a, style, "k3xa", 150, 50, &a1).ok());
    ASSERT_TRUE(DrawCaptcha(*a, style, "k3xa", 150, 50, &a2).ok());
    ASSERT_TRUE(DrawCaptcha(*b, style, "k3xa", 150, 50, &b1).ok());
    ASSERT_TRUE(DrawCaptcha(*b, style, "k3xa", 150, 50, &b2).ok());
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(a2, b2);
    EXPECT_NE(a1, a2);
  }
}

}  // namespace
}  // namespace glyphgate::captcha
