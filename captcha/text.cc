// The text operations of CaptchaImage: the answer's characters and the
// light characters scattered behind them. Declared in captcha/image.h.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "captcha/fonts.h"
#include "captcha/glyph.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

// Draws each character of the UTF-8 `text` at a random deep colour, font and size. Each character
// gets a horizontal slot of width divided by the text's byte count, not its character count. It
// throws on an empty text, an empty font list or a canvas under 2 pixels high. It stops at the
// first font or drawing failure, reports it to the font family and returns it.
base::Status CaptchaImage::DrawText(Painter& painter, std::string_view text) {
  if (text.empty()) throw PreconditionError("captcha: DrawText with an empty text");
  FontFamily& fonts = painter.fonts();
  if (fonts.empty()) throw PreconditionError("captcha: the font list is empty");
  if (height < 2) throw PreconditionError("captcha: DrawText on a canvas under 2 pixels high");
  SharedGenerator& r = painter.package_generator();
  internal::PooledRenderer renderer(painter.renderers());
  const int64_t font_width = width / static_cast<int64_t>(text.size());
  size_t next = 0;
  while (next < text.size()) {
    const int64_t offset = static_cast<int64_t>(next);
    // NextRune moves `next` past one character, while `offset` keeps the byte position it started
    // from, so x follows byte positions.
    const char32_t ch = base::NextRune(text, &next);
    const int64_t k = r.Below(7);
    const Color colour = RandDeepColor(r);
    // k runs from 0 to 6, so the size runs from the full height down to height / (1 + 6/9), i.e.
    // 0.6 of it; e.g. height 60 with k 3 gives 60 / 1.333 = 45.
    const double size = static_cast<double>(height) / (1.0 + static_cast<double>(k) / 9.0);
    auto font = fonts.RandFont(r);
    if (!font.ok()) {
      fonts.ReportFailure(font.status().message());
      return font.status();
    }
    // The slot start plus font_width over the size truncated to an integer; e.g. width 200 and
    // text "abcd" give font_width 50, and with size 45 the second character sits at 50 + 50/45 =
    // 51.
    const int64_t x = offset * font_width + font_width / static_cast<int64_t>(size);
    // The vertical spread is below height / 2, which the 2-pixel precondition keeps at 1 or more.
    const int64_t y = static_cast<int64_t>(size * 0.5) + r.Below(height / 2) + 5;
    base::Status drawn = renderer->DrawChar(*this, *font, size, ch, colour, x, y);
    if (!drawn.ok()) {
      fonts.ReportFailure(drawn.message());
      return drawn;
    }
  }
  return base::Status::OK();
}

// Scatters single light-coloured characters over the image; their count is the pixel area divided
// by what NoiseDivisor picks for `complex` from {2000, 1500, 1000}. Positions, sizes and the base
// size come from a generator seeded from the clock, while colours and fonts come from the
// painter's shared generator.
base::Status CaptchaImage::DrawTextNoise(Painter& painter, int64_t complex) {
  const int64_t max_size = (height * width) / internal::NoiseDivisor(complex, {2000, 1500, 1000});
  Generator g(ClockSeed());
  FontFamily& fonts = painter.fonts();
  // The font list is only required when at least one character will be drawn, so an image too
  // small for any noise succeeds without fonts.
  if (max_size >= 1 && fonts.empty()) {
    throw PreconditionError("captcha: the font list is empty");
  }
  SharedGenerator& r = painter.package_generator();
  internal::PooledRenderer renderer(painter.renderers());
  const int64_t k = g.Below(7);
  // The divisor here is 10, not DrawText's 9; each character then gets half the base size plus 0
  // to 4, e.g. height 60 with k 0 gives sizes 30 to 34.
  const double base_size = static_cast<double>(height) / (1.0 + static_cast<double>(k) / 10.0);
  for (int64_t n = 0; n < max_size; ++n) {
    const int64_t x = g.Below(width);
    const int64_t y = g.Below(height);
    const std::string text = RandText(1);
    const int64_t s = g.Below(5);
    const Color colour = RandLightColor(r);
    const double size = base_size * 0.5 + static_cast<double>(s);
    auto font = fonts.RandFont(r);
    if (!font.ok()) {
      fonts.ReportFailure(font.status().message());
      return font.status();
    }
    size_t i = 0;
    // NextRune from a fresh index 0 reads the first character of `text`.
    base::Status drawn = renderer->DrawChar(*this, *font, size, base::NextRune(text, &i), colour, x, y);
    if (!drawn.ok()) {
      fonts.ReportFailure(drawn.message());
      return drawn;
    }
  }
  return base::Status::OK();
}

}  // namespace glyphgate::captcha
