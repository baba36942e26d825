// The classic style drawn through captcha::DrawCaptcha is the picture /get
// has always sent: same draws in the same order, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/sink.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"
#include "captcha/style.h"
#include "tests/captcha/generator_peer.h"

namespace glyphgate::server {
namespace {

TEST(ImageStyleTest, ClassicIsTodaysPictureByteForByte) {
  captcha::Painter painter;
  painter.fonts().Add({"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                       "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"});
  captcha::SharedGenerator& r = painter.package_generator();
  captcha::SharedGenerator& process = painter.process_generator();
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    captcha::Reseed(r, seed);
    captcha::Reseed(process, seed * 31);
    // The draws /get has always made, spelled out from the primitives.
    captcha::CaptchaImage img = captcha::NewCaptchaImage(150, 50, captcha::RandLightColor(r));
    img.DrawNoise(r, 3);
    img.DrawLine(r, process.Below(100) / 40 + 1);
    if (process.Below(100) < 50) {
      img.DrawSineLine(r, process);
    } else {
      img.DrawHollowLine(r);
    }
    (void)img.DrawText(painter, "k3xa");
    std::string want;
    base::StringSink sink(&want);
    ASSERT_TRUE(img.SaveImage(sink, captcha::ImageFormat::kJpeg).ok());

    captcha::Reseed(r, seed);
    captcha::Reseed(process, seed * 31);
    std::string got;
    base::Status drawn =
        captcha::DrawCaptcha(painter, captcha::ImageStyle::kClassic, "k3xa", 150, 50, &got);
    ASSERT_TRUE(drawn.ok()) << drawn.message();
    EXPECT_EQ(got, want) << "seed " << seed;
  }
}

}  // namespace
}  // namespace glyphgate::server
