#include "captcha/style.h"

#include <string>

#include "base/sink.h"
#include "captcha/encode.h"
#include "captcha/hardened.h"
#include "captcha/image.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {
namespace {

base::Status DrawClassic(std::string_view text, int64_t dx, int64_t dy, std::string* jpeg) {
  CaptchaImage img = DrawClassicBackdrop(dx, dy);
  base::Status drawn = img.DrawText(text);
  jpeg->clear();
  base::StringSink sink(jpeg);
  base::Status saved = img.SaveImage(sink, ImageFormat::kJpeg);
  return drawn.ok() ? saved : drawn;
}

base::Status DrawHardenedJpeg(std::string_view text, int64_t dx, int64_t dy, std::string* jpeg) {
  CaptchaImage img;
  base::Status drawn = DrawHardened(text, dx, dy, &img);
  jpeg->clear();
  base::StringSink sink(jpeg);
  base::Status saved = EncodeJPEG(sink, img.nrgba.data(), img.width, img.height,
                                  kHardenedJpegQuality);
  return drawn.ok() ? saved : drawn;
}

}  // namespace

int64_t ClassicLineCount() { return ProcessDrawBelow(100) / 40 + 1; }

bool ClassicDrawsSineLine() { return ProcessDrawBelow(100) < 50; }

CaptchaImage DrawClassicBackdrop(int64_t dx, int64_t dy) {
  const Color background = RandLightColor();
  CaptchaImage img = NewCaptchaImage(dx, dy, background);
  img.DrawNoise(3);
  img.DrawLine(ClassicLineCount());
  if (ClassicDrawsSineLine()) {
    img.DrawSineLine();
  } else {
    img.DrawHollowLine();
  }
  return img;
}

base::StatusOr<ImageStyle> ParseImageStyle(std::string_view name) {
  if (name == "classic") return ImageStyle::kClassic;
  if (name == "hardened") return ImageStyle::kHardened;
  return base::Status::InvalidArgument("image_style \"" + std::string(name) +
                                       "\" is not one of \"classic\" and \"hardened\"");
}

const char* ImageStyleName(ImageStyle style) {
  return style == ImageStyle::kHardened ? "hardened" : "classic";
}

base::Status DrawCaptcha(ImageStyle style, std::string_view text, int64_t dx, int64_t dy,
                         std::string* jpeg) {
  if (style == ImageStyle::kHardened) return DrawHardenedJpeg(text, dx, dy, jpeg);
  return DrawClassic(text, dx, dy, jpeg);
}

}  // namespace glyphgate::captcha
