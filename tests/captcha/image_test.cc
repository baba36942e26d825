/*
 * Tests the captcha canvas: building a filled image, writing single pixels, drawing a border,
 * deriving random colours and encoding to PNG, JPEG and GIF through a string sink. The colour
 * tests pin a SharedGenerator's next draws with Script, so each expected colour follows from known
 * inputs. Changed compares every pixel with a background to find what an operation touched. Most
 * tests use the odd background kBg so that drawn pixels stand out.
 */
#include "captcha/image.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/sink.h"
#include "captcha/rand.h"
#include "tests/captcha/generator_peer.h"
#include "tests/fixtures/jpeg.h"

namespace glyphgate::captcha {
namespace {

const Color kBg{1, 2, 3, 255};

// The pixels that differ from the background, as (x, y) pairs.
std::set<std::pair<int64_t, int64_t>> Changed(const CaptchaImage& img, Color bg = kBg) {
  // A std::set orders the pairs, so tests compare whole sets without caring about visit order.
  std::set<std::pair<int64_t, int64_t>> out;
  for (int64_t y = 0; y < img.height; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      if (!(img.At(x, y) == bg)) out.insert({x, y});
    }
  }
  return out;
}

TEST(CanvasTest, NewCaptchaImageFillsEveryPixel) {
  const Color c{10, 20, 30, 255};
  const CaptchaImage img = NewCaptchaImage(150, 50, c);
  EXPECT_EQ(img.width, 150);
  EXPECT_EQ(img.height, 50);
  EXPECT_EQ(img.complex, 0);
  ASSERT_EQ(img.nrgba.size(), 150u * 50u * 4u);
  EXPECT_TRUE(Changed(img, c).empty());
  // A zero size gives an empty buffer, while a negative width is refused by throwing.
  EXPECT_TRUE(NewCaptchaImage(0, 0, c).nrgba.empty());
  EXPECT_THROW(NewCaptchaImage(-1, 5, c), PreconditionError);
}

TEST(CanvasTest, PixelWriteOutsideIsIgnoredInsideReplaces) {
  CaptchaImage img = NewCaptchaImage(4, 3, kBg);
  // Each coordinate is just past one edge, or far off, and none of them may change a pixel.
  for (auto [x, y] : {std::pair<int64_t, int64_t>{-1, 0}, {4, 0}, {0, -1}, {0, 3}, {-5, 99}}) {
    img.Set(x, y, Color{9, 9, 9, 255});
  }
  EXPECT_TRUE(Changed(img).empty());
  // Alpha 100 is stored as given, which shows Set replaces the pixel instead of blending over the
  // background.
  img.Set(3, 2, Color{9, 8, 7, 100});  // replaced, not blended
  EXPECT_EQ(img.At(3, 2), (Color{9, 8, 7, 100}));
}

TEST(CanvasTest, DrawBorder) {
  const Color b{200, 0, 0, 255};
  // On a 1 x 1 canvas the border covers the only pixel.
  CaptchaImage one = NewCaptchaImage(1, 1, kBg);
  one.DrawBorder(b);
  EXPECT_EQ(one.At(0, 0), b);

  CaptchaImage three = NewCaptchaImage(3, 3, kBg);
  EXPECT_EQ(&three.DrawBorder(b), &three);
  // 3 x 3 has nine pixels, and all but the centre are on the edge, giving 8.
  EXPECT_EQ(Changed(three).size(), 8u);
  EXPECT_EQ(three.At(1, 1), kBg);

  CaptchaImage wide = NewCaptchaImage(6, 4, kBg);
  wide.DrawBorder(b);
  // Top and bottom rows give 6 each, and the two inner rows add one pixel per side: 12 + 4 = 16.
  EXPECT_EQ(Changed(wide).size(), 2u * 6 + 2u * 2);
}

TEST(ColourTest, RandColorBlueFromRedAndGreen) {
  struct Case {
    int64_t r, g;
    uint8_t b;
  };
  // Every case fits B = 400 - R - G clamped to 0..255; for example 100, 200 gives 100 and 254, 254
  // clamps to 0.
  for (const Case& c : {Case{100, 200, 100}, Case{100, 45, 255}, Case{0, 0, 255},
                        Case{200, 200, 0}, Case{254, 254, 0}, Case{150, 0, 250}}) {
    SharedGenerator r(1);
    Script(r, {c.r, c.g});
    EXPECT_EQ(RandColor(r), (Color{uint8_t(c.r), uint8_t(c.g), c.b, 255})) << c.r << " " << c.g;
  }
}

TEST(ColourTest, RandDeepColorWrapsToLowEightBits) {
  // RandColor draws R, G; then the draw for k = 30 + draw.
  SharedGenerator r(1);
  Script(r, {0, 100, 254});  // c = (0, 100, 255), k = 284
  EXPECT_EQ(RandDeepColor(r), (Color{28, 184, 29, 255}));
  Script(r, {10, 20, 0});  // c = (10, 20, 255), k = 30
  EXPECT_EQ(RandDeepColor(r), (Color{20, 10, 225, 255}));
}

TEST(ColourTest, RandLightColorRange) {
  SharedGenerator r(1);
  // Each channel is 200 plus its draw, so 0, 54 and 7 give 200, 254 and 207; the loop then checks
  // that unscripted draws stay in 200..254.
  Script(r, {0, 54, 7});
  EXPECT_EQ(RandLightColor(r), (Color{200, 254, 207, 255}));
  for (int i = 0; i < 2000; ++i) {
    const Color c = RandLightColor(r);
    for (uint8_t v : {c.r, c.g, c.b}) {
      ASSERT_GE(v, 200);
      ASSERT_LE(v, 254);
    }
    ASSERT_EQ(c.a, 255);
  }
}

TEST(SaveImageTest, UnknownFormatWritesNothing) {
  const CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  // None of these codes is accepted, and each gets the same message with the sink left empty.
  for (int64_t code : {3, -1, 100}) {
    std::string out;
    base::StringSink sink(&out);
    const base::Status s = img.SaveImage(sink, static_cast<ImageFormat>(code));
    EXPECT_EQ(s.message(), "Not supported image format");
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(out.empty());
  }
}

TEST(SaveImageTest, EachFormatWritesItsSignature) {
  const CaptchaImage img = NewCaptchaImage(150, 50, Color{10, 20, 30, 255});
  const std::pair<ImageFormat, std::string> cases[] = {
      {ImageFormat::kPng, "\x89PNG"}, {ImageFormat::kJpeg, "\xFF\xD8\xFF"}, {ImageFormat::kGif, "GIF8"}};
  for (const auto& [format, magic] : cases) {
    std::string out;
    base::StringSink sink(&out);
    ASSERT_TRUE(img.SaveImage(sink, format).ok()) << magic;
    EXPECT_EQ(out.substr(0, magic.size()), magic);
  }
}

TEST(SaveImageTest, JpegDecodesToTheCanvas) {
  const CaptchaImage img = NewCaptchaImage(150, 50, Color{10, 120, 230, 255});
  std::string out;
  base::StringSink sink(&out);
  ASSERT_TRUE(img.SaveImage(sink, ImageFormat::kJpeg).ok());
  const std::optional<testing::JpegImage> jpeg = testing::DecodeJpeg(out);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 150);
  EXPECT_EQ(jpeg->height, 50);
  // JPEG is lossy, so each channel of the flat colour may drift by up to 3.
  EXPECT_NEAR(jpeg->At(0, 0)[0], 10, 3);
  EXPECT_NEAR(jpeg->At(0, 0)[1], 120, 3);
  EXPECT_NEAR(jpeg->At(0, 0)[2], 230, 3);
}

TEST(SaveImageTest, OversizeJpegAndGifWriteNothing) {
  // A width of 65536 exceeds the 16-bit dimension fields of JPEG and GIF, so both must fail before
  // writing any byte.
  const CaptchaImage img = NewCaptchaImage(65536, 1, kBg);
  for (ImageFormat format : {ImageFormat::kJpeg, ImageFormat::kGif}) {
    std::string out;
    base::StringSink sink(&out);
    EXPECT_FALSE(img.SaveImage(sink, format).ok());
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace glyphgate::captcha
