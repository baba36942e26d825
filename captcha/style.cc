#include "captcha/style.h"

#include <string>

#include "base/sink.h"
#include "captcha/encode.h"
#include "captcha/hardened.h"
#include "captcha/image.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {
namespace {

base::Result<std::string> DrawClassic(std::string_view text, int64_t dx, int64_t dy) {
  base::Result<std::string> result;
  const Color background = RandLightColor();
  CaptchaImage img = NewCaptchaImage(dx, dy, background);
  img.DrawNoise(3);
  img.Drawline(ProcessDrawBelow(100) / 40 + 1);
  if (ProcessDrawBelow(100) < 50) {
    img.DrawSineLine();
  } else {
    img.DrawHollowLine();
  }
  result.status = img.DrawText(text);
  base::StringSink sink(&result.value);
  base::Status saved = img.SaveImage(sink, 1);
  if (result.status.ok()) result.status = saved;
  return result;
}

base::Result<std::string> DrawHardenedJpeg(std::string_view text, int64_t dx, int64_t dy) {
  base::Result<CaptchaImage> img = DrawHardened(text, dx, dy);
  base::Result<std::string> result;
  result.status = img.status;
  base::StringSink sink(&result.value);
  base::Status saved = EncodeJPEG(sink, img.value.nrgba.data(), img.value.width,
                                  img.value.height, kHardenedJpegQuality);
  if (result.status.ok()) result.status = saved;
  return result;
}

}  // namespace

base::Result<ImageStyle> ParseImageStyle(std::string_view name) {
  base::Result<ImageStyle> result;
  if (name == "classic") {
    result.value = ImageStyle::kClassic;
  } else if (name == "hardened") {
    result.value = ImageStyle::kHardened;
  } else {
    result.status = base::Status::Error("image_style \"" + std::string(name) +
                                        "\" is not one of \"classic\" and \"hardened\"");
  }
  return result;
}

const char* ImageStyleName(ImageStyle style) {
  return style == ImageStyle::kHardened ? "hardened" : "classic";
}

base::Result<std::string> DrawCaptcha(ImageStyle style, std::string_view text, int64_t dx,
                                      int64_t dy) {
  if (style == ImageStyle::kHardened) return DrawHardenedJpeg(text, dx, dy);
  return DrawClassic(text, dx, dy);
}

}  // namespace glyphgate::captcha
