/*
 * Turns a style, text and size into a JPEG string, and converts style names. Both drawing paths
 * draw the text, then encode and write `*jpeg` even if drawing failed, returning the drawing error
 * ahead of any encoding error. The classic backdrop takes its draws from the painter's two
 * generators in a fixed order.
 */
#include "captcha/style.h"

#include <string>

#include "base/sink.h"
#include "captcha/encode.h"
#include "captcha/hardened.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {
namespace {

base::Status DrawClassic(Painter& painter, std::string_view text, int64_t dx, int64_t dy,
                         std::string* jpeg) {
  CaptchaImage img = DrawClassicBackdrop(painter, dx, dy);
  base::Status drawn = img.DrawText(painter, text);
  jpeg->clear();
  base::StringSink sink(jpeg);
  base::Status saved = img.SaveImage(sink, ImageFormat::kJpeg);
  return drawn.ok() ? saved : drawn;
}

base::Status DrawHardenedJpeg(Painter& painter, std::string_view text, int64_t dx, int64_t dy,
                              std::string* jpeg) {
  CaptchaImage img;
  base::Status drawn = DrawHardened(painter, text, dx, dy, &img);
  jpeg->clear();
  base::StringSink sink(jpeg);
  // Encoded directly, at kHardenedJpegQuality rather than SaveImage's fixed 100.
  base::Status saved = EncodeJPEG(sink, img.nrgba.data(), img.width, img.height,
                                  kHardenedJpegQuality);
  return drawn.ok() ? saved : drawn;
}

}  // namespace

// Draws 0..39 give 1 line, 40..79 give 2, and 80..99 give 3.
int64_t ClassicLineCount(SharedGenerator& process) { return process.Below(100) / 40 + 1; }

bool ClassicDrawsSineLine(SharedGenerator& process) { return process.Below(100) < 50; }

CaptchaImage DrawClassicBackdrop(Painter& painter, int64_t dx, int64_t dy) {
  SharedGenerator& r = painter.package_generator();
  SharedGenerator& process = painter.process_generator();
  const Color background = RandLightColor(r);
  CaptchaImage img = NewCaptchaImage(dx, dy, background);
  img.DrawNoise(r, 3);
  // The line count is drawn from `process` before DrawLine takes any draws from `r`.
  img.DrawLine(r, ClassicLineCount(process));
  if (ClassicDrawsSineLine(process)) {
    img.DrawSineLine(r, process);
  } else {
    img.DrawHollowLine(r);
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
  // Any value other than kHardened is named classic.
  return style == ImageStyle::kHardened ? "hardened" : "classic";
}

base::Status DrawCaptcha(Painter& painter, ImageStyle style, std::string_view text, int64_t dx,
                         int64_t dy, std::string* jpeg) {
  // Any style other than kHardened is drawn classic.
  if (style == ImageStyle::kHardened) return DrawHardenedJpeg(painter, text, dx, dy, jpeg);
  return DrawClassic(painter, text, dx, dy, jpeg);
}

}  // namespace glyphgate::captcha
