// The picture styles a captcha can be drawn in, and the one call that draws a
// whole captcha picture in a style and encodes it as the /get reply.
//
//   classic   the service's original picture: a light background, noise,
//             one to three straight lines, a sine or hollow line, and the
//             characters in their own slots (DrawText), JPEG at quality 100.
//   hardened  a picture made to resist segmentation by colour, stroke width
//             and position (captcha/hardened.h), for operators whose WAF sees
//             bots that read the classic one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "captcha/image.h"

namespace glyphgate::captcha {

class Painter;
class SharedGenerator;

enum class ImageStyle { kClassic, kHardened };

// "classic" or "hardened" (exactly, lower case). Anything else is an error
// naming the value and the choices.
base::StatusOr<ImageStyle> ParseImageStyle(std::string_view name);

// The style's name as ParseImageStyle takes it.
const char* ImageStyleName(ImageStyle style);

// The classic picture's choices, each one draw below 100 from the
// process-wide generator `process`: the number of straight lines (n / 40 +
// 1, so 1 or 2 at 40 % each, 3 at 20 %), and whether the curved line is the
// sine line (n < 50) rather than the hollow one.
int64_t ClassicLineCount(SharedGenerator& process);
bool ClassicDrawsSineLine(SharedGenerator& process);

// The classic picture's layers under the text, in their order, with
// `painter`'s generators: a dx x dy canvas in a RandLightColor, DrawNoise(3),
// ClassicLineCount() straight lines, then the sine or the hollow line as
// ClassicDrawsSineLine() decides. DrawCaptcha draws the classic style on top
// of this.
CaptchaImage DrawClassicBackdrop(Painter& painter, int64_t dx, int64_t dy);

// Draws `text` in `style` on a dx x dy canvas into `*jpeg`, a JPEG file,
// with `painter`'s fonts, caches and generators.
//
// classic takes exactly the draws, in exactly the order, that the service
// has always made: RandLightColor and NewCaptchaImage, DrawNoise(3),
// DrawLine with n / 40 + 1 lines for n a draw below 100 from the
// process-wide generator, DrawSineLine when a second such draw is below 50
// and DrawHollowLine otherwise, DrawText, and SaveImage with JPEG at quality
// 100. Its size limits are those of those operations (dx >= 20, dy >= 4,
// dy != dx / 2).
//
// A font that cannot be read or a glyph that cannot be loaded is reported
// (FontFamily::ReportFailure, captcha/fonts.h) and returned; `*jpeg` is
// written all the same, with what was drawn up to the failure: the service
// still sends that picture. Throws PreconditionError for an empty text or an
// empty font list, and for a size the style cannot take: the caller checks
// those first.
base::Status DrawCaptcha(Painter& painter, ImageStyle style, std::string_view text, int64_t dx,
                         int64_t dy, std::string* jpeg);

}  // namespace glyphgate::captcha
