// CaptchaImage: the in-memory canvas a captcha is drawn on, its colours, its
// noise and interference lines, its glyph text, and its encoding to a file.
//
// "A draw below n" below means a uniform integer 0 .. n-1 from the package
// generator `r` (captcha/rand.h) the operation is given. Integer divisions
// truncate toward zero.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/sink.h"
#include "base/status.h"

namespace glyphgate::captcha {

class Painter;
class SharedGenerator;

// Four unsigned 8-bit channels, not premultiplied; A = 255 is opaque.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// A pixel position.
struct Point {
  int64_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The file formats SaveImage writes. The values are the codes the service
// has always used for them.
enum class ImageFormat : int64_t { kPng = 0, kJpeg = 1, kGif = 2 };

// A width x height grid of pixels, four bytes R, G, B, A each, rows top to
// bottom with nothing between them. Owned by its maker and drawn by one
// thread at a time. The drawing operations that cannot fail return *this.
class CaptchaImage {
 public:
  std::vector<uint8_t> nrgba;  // 4 * width * height bytes
  int64_t width = 0;
  int64_t height = 0;
  int64_t complex = 0;  // 0 when made; nothing reads or changes it

  // The one pixel write of the line and noise operations: a point outside
  // the canvas is ignored; inside, the four bytes are replaced by `c`.
  void Set(int64_t x, int64_t y, Color c) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &nrgba[static_cast<size_t>((y * width + x) * 4)];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  // The pixel at (x, y), which must lie inside the canvas.
  Color At(int64_t x, int64_t y) const {
    const uint8_t* p = &nrgba[static_cast<size_t>((y * width + x) * 4)];
    return Color{p[0], p[1], p[2], p[3]};
  }

  // Writes the canvas as one file to `w`: PNG, baseline JPEG at quality 100
  // (4:2:0), or GIF (Plan 9 palette, Floyd-Steinberg). A value outside the
  // enumeration returns "Not supported image format" (kInvalidArgument) and
  // writes nothing. Encoder and sink
  // errors are returned unchanged (a side of 65536 or more fails for JPEG and
  // GIF, writing nothing).
  base::Status SaveImage(base::Sink& w, ImageFormat format) const;

  // A one-pixel frame: (x, 0) then (x, height-1) for each x, then (0, y) then
  // (width-1, y) for each y.
  CaptchaImage& DrawBorder(Color border_color);

  // Scatters (height*width)/divisor points, divisor 28 for level 3, 18 for
  // 4, 8 for 5, 18 otherwise. Per point: x, y drawn below width and height,
  // a RandColor at (x, y); then a draw below that count, and when it is a
  // multiple of 3, a second RandColor at (x+1, y+1).
  CaptchaImage& DrawNoise(SharedGenerator& r, int64_t complex);

  // Draws `num` straight lines (none for num <= 0) from the left tenth to the
  // right tenth, even lines rising from the bottom third to the top third,
  // odd lines falling from the middle third to the bottom third, each in a
  // RandDeepColor. Needs width >= 10 and height >= 3 when num >= 1 (else
  // throws PreconditionError).
  CaptchaImage& DrawLine(SharedGenerator& r, int64_t num);

  // Walks the integer line from point1 to point2 (error-term walk) and sets
  // a five-pixel horizontal run (x, x+1, x-1, x+2, x-2 on row y) at each
  // step. Used by DrawLine.
  void DrawBeeline(Point point1, Point point2, Color line_color);

  // One sine wave from the left edge with a horizontal smear of height/5
  // pixels per column: its amplitude and colour drawn from `r`, its offset,
  // phase, period and length from Random on `process`. Needs width >= 1,
  // height >= 4 and height != width/2 (else throws: the last case with
  // Random's "invalid range" text).
  CaptchaImage& DrawSineLine(SharedGenerator& r, SharedGenerator& process);

  // One near-white (245, 250, 251) arch across the canvas, height/20 + 1
  // pixels high. Needs width >= 20 (else throws).
  CaptchaImage& DrawHollowLine(SharedGenerator& r);

  // Draws each character of the UTF-8 `text` (a bad byte counts as U+FFFD)
  // in its own slot of width/len(text) bytes, with a random font of
  // `painter`'s, size, deep colour and baseline, every draw from its package
  // generator. A font that cannot be read or parsed, or a glyph that cannot
  // be loaded, is reported (FontFamily::ReportFailure, captcha/fonts.h) and
  // returned; what was drawn stays. Throws PreconditionError for an empty
  // text, an empty font list or a canvas under 2 pixels high. Defined in
  // text.cc.
  base::Status DrawText(Painter& painter, std::string_view text);

  // Scatters (height*width)/divisor small light characters (divisor 2000 for
  // level 3, 1500 for 4, 1000 for 5, 1500 otherwise), positions and sizes
  // from a per-call generator, colours and fonts from `painter`'s package
  // generator. Errors as DrawText; throws PreconditionError for an empty
  // font list when there is anything to draw. Defined in text.cc.
  base::Status DrawTextNoise(Painter& painter, int64_t complex);
};

namespace internal {

// The noise operations' point-count divisor for the level `complex`: each
// operation has its own for levels 3, 4 and 5, and any other level reads as
// 4.
struct NoiseDivisors {
  int64_t level3, level4, level5;
};
int64_t NoiseDivisor(int64_t complex, NoiseDivisors divisors);

}  // namespace internal

// A width x height canvas with every pixel bg_color, complex 0. Throws
// PreconditionError for a negative size.
CaptchaImage NewCaptchaImage(int64_t width, int64_t height, Color bg_color);

// R and G each a draw below 255; B = 400 - R - G clamped to 0..255; A = 255.
Color RandColor(SharedGenerator& r);
// R, G, B each 200 plus a draw below 55, in that order; A = 255.
Color RandLightColor(SharedGenerator& r);
// c = RandColor(r), then k = 30 + a draw below 255; each of R, G, B becomes
// |channel - k| kept to its low 8 bits (284 - 0 gives 28); A = 255.
Color RandDeepColor(SharedGenerator& r);

}  // namespace glyphgate::captcha
