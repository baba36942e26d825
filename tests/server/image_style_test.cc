// The classic style drawn through captcha::DrawCaptcha is the picture /get
// has always sent: same draws in the same order, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/sink.h"
#include "captcha/fonts.h"
#include "captcha/image.h"
#include "captcha/rand.h"
#include "captcha/style.h"
#include "tests/captcha/generator_peer.h"

namespace glyphgate::server {
namespace {

TEST(ImageStyleTest, ClassicIsTodaysPictureByteForByte) {
  captcha::font_family = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                         "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    captcha::Reseed(captcha::PackageGenerator(), seed);
    captcha::Reseed(captcha::ProcessGenerator(), seed * 31);
    // The draws /get has always made, spelled out from the primitives.
    captcha::CaptchaImage img = captcha::NewCaptchaImage(150, 50, captcha::RandLightColor());
    img.DrawNoise(3);
    img.DrawLine(captcha::ProcessDrawBelow(100) / 40 + 1);
    if (captcha::ProcessDrawBelow(100) < 50) {
      img.DrawSineLine();
    } else {
      img.DrawHollowLine();
    }
    (void)img.DrawText("k3xa");
    std::string want;
    base::StringSink sink(&want);
    ASSERT_TRUE(img.SaveImage(sink, captcha::ImageFormat::kJpeg).ok());

    captcha::Reseed(captcha::PackageGenerator(), seed);
    captcha::Reseed(captcha::ProcessGenerator(), seed * 31);
    std::string got;
    base::Status drawn = captcha::DrawCaptcha(captcha::ImageStyle::kClassic, "k3xa", 150, 50, &got);
    ASSERT_TRUE(drawn.ok()) << drawn.message();
    EXPECT_EQ(got, want) << "seed " << seed;
  }
  captcha::font_family.clear();
}

}  // namespace
}  // namespace glyphgate::server
