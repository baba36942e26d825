/*
 * Builds an RGBA byte canvas and draws captcha layers on it. NewCaptchaImage fills it with one
 * colour, the Draw methods add noise points, straight lines, a sine band or an arch, and SaveImage
 * hands the bytes to an encoder. Every pixel write here goes through Set, so anything that lands
 * off the canvas is dropped. All random values come from the generators passed in, so the order of
 * calls decides which draws each layer takes.
 */
#include "captcha/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "captcha/encode.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

CaptchaImage NewCaptchaImage(int64_t width, int64_t height, Color bg_color) {
  if (width < 0 || height < 0) {
    throw PreconditionError("captcha: negative canvas size");
  }
  CaptchaImage img;
  img.width = width;
  img.height = height;
  // Four bytes per pixel: a 120 x 40 canvas is 19200 bytes.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  img.nrgba.resize(bytes);
  if (bytes == 0) return img;
  // Plain copy of the colour: the first pixel, then doubling copies.
  uint8_t* p = img.nrgba.data();
  p[0] = bg_color.r;
  p[1] = bg_color.g;
  p[2] = bg_color.b;
  p[3] = bg_color.a;
  // Each pass copies the filled prefix onto the bytes right after it, so source and destination
  // never overlap and the fill takes about log2(pixels) copies. For 3 pixels (12 bytes) the passes
  // copy 4 bytes, then 4.
  for (size_t filled = 4; filled < bytes;) {
    const size_t n = std::min(filled, bytes - filled);
    std::memcpy(p + filled, p, n);
    filled += n;
  }
  return img;
}

base::Status CaptchaImage::SaveImage(base::Sink& w, ImageFormat format) const {
  switch (format) {
    case ImageFormat::kPng:
      return EncodePNG(w, nrgba.data(), width, height);
    case ImageFormat::kJpeg:
      return EncodeJPEG(w, nrgba.data(), width, height, 100);
    case ImageFormat::kGif:
      return EncodeGIF(w, nrgba.data(), width, height);
  }
  return base::Status::InvalidArgument("Not supported image format");
}

CaptchaImage& CaptchaImage::DrawBorder(Color border_color) {
  for (int64_t x = 0; x < width; ++x) {
    Set(x, 0, border_color);
    Set(x, height - 1, border_color);
  }
  for (int64_t y = 0; y < height; ++y) {
    Set(0, y, border_color);
    Set(width - 1, y, border_color);
  }
  return *this;
}

Color RandColor(SharedGenerator& r) {
  // R and G fall in 0..254, and B takes what is left of 400. R 100 and G 50 give B 250; R 254 and
  // G 254 give -108, which is clamped to 0.
  const int64_t red = r.Below(255);
  const int64_t g = r.Below(255);
  int64_t b = 400 - red - g;
  if (b < 0) b = 0;
  if (b > 255) b = 255;
  return Color{static_cast<uint8_t>(red), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 255};
}

Color RandLightColor(SharedGenerator& r) {
  const int64_t red = 200 + r.Below(55);
  const int64_t g = 200 + r.Below(55);
  const int64_t b = 200 + r.Below(55);
  return Color{static_cast<uint8_t>(red), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 255};
}

Color RandDeepColor(SharedGenerator& r) {
  const Color c = RandColor(r);
  const int64_t k = 30 + r.Below(255);
  // The absolute difference kept to its low 8 bits: 256..284 wrap to 0..28.
  auto channel = [k](uint8_t v) { return static_cast<uint8_t>(std::llabs(v - k) & 0xff); };
  return Color{channel(c.r), channel(c.g), channel(c.b), 255};
}

namespace internal {

int64_t NoiseDivisor(int64_t complex, NoiseDivisors divisors) {
  switch (complex) {
    case 3: return divisors.level3;
    case 5: return divisors.level5;
    default: return divisors.level4;
  }
}

}  // namespace internal

CaptchaImage& CaptchaImage::DrawNoise(SharedGenerator& r, int64_t complex) {
  // For a 120 x 40 canvas at level 3, 4800 / 28 gives 171 points. The loop runs only when the area
  // reaches the divisor, so width and height are at least 1 whenever Below is called.
  const int64_t max_size = (height * width) / internal::NoiseDivisor(complex, {28, 18, 8});
  for (int64_t i = 0; i < max_size; ++i) {
    const int64_t x = r.Below(width);
    const int64_t y = r.Below(height);
    Set(x, y, RandColor(r));
    // This draw is taken for every point, whether or not a second pixel follows, so it shifts the
    // sequence for later layers. A (x+1, y+1) off the canvas is dropped by Set.
    if (r.Below(max_size) % 3 == 0) Set(x + 1, y + 1, RandColor(r));
  }
  return *this;
}

CaptchaImage& CaptchaImage::DrawLine(SharedGenerator& r, int64_t num) {
  // For width 120 and height 40, first is 12, end is 108 and y is 13. Lines start at x 0..11 and
  // end at x 108..119. Below(first) throws when width < 10 leaves first at 0.
  const int64_t first = width / 10;
  const int64_t end = first * 9;
  const int64_t y = height / 3;
  for (int64_t i = 0; i < num; ++i) {
    Point point1, point2;
    point1.x = r.Below(first);
    point2.x = end + r.Below(first);
    if (i % 2 == 0) {
      point1.y = y * 2 + r.Below(y);
      point2.y = r.Below(y);
    } else {
      point1.y = y + r.Below(y);
      point2.y = y * 2 + r.Below(y);
    }
    DrawBeeline(point1, point2, RandDeepColor(r));
  }
  return *this;
}

void CaptchaImage::DrawBeeline(Point point1, Point point2, Color line_color) {
  const int64_t dx = std::llabs(point2.x - point1.x);
  const int64_t dy = std::llabs(point2.y - point1.y);
  const int64_t sx = point1.x < point2.x ? 1 : -1;
  const int64_t sy = point1.y < point2.y ? 1 : -1;
  int64_t err = dx - dy;
  int64_t x = point1.x, y = point1.y;
  for (;;) {
    Set(x, y, line_color);
    Set(x + 1, y, line_color);
    Set(x - 1, y, line_color);
    Set(x + 2, y, line_color);
    Set(x - 2, y, line_color);
    if (x == point2.x && y == point2.y) return;
    const int64_t e2 = err * 2;
    if (e2 > -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 < dx) {
      err += dx;
      y += sy;
    }
  }
}

CaptchaImage& CaptchaImage::DrawSineLine(SharedGenerator& r, SharedGenerator& process) {
  const int64_t a = r.Below(height / 2);
  const double b = Random(process, -(height / 4), height / 4);
  const double phi = Random(process, -(height / 4), height / 4);
  // The period range runs from the smaller of height and width/2 to the larger, so 120 x 40 gives
  // Random(40, 60). Equal ends make Random throw.
  const double period = height <= width / 2 ? Random(process, height, width / 2)
                                            : Random(process, width / 2, height);
  // For width 120 this is Random(96, 120), so the wave spans 96 to 119 columns.
  const double len =
      Random(process, static_cast<int64_t>(0.8 * static_cast<double>(width)), width);
  const int64_t px2 = static_cast<int64_t>(len);
  Color c;
  c.r = static_cast<uint8_t>(r.Below(150));
  c.g = static_cast<uint8_t>(r.Below(150));
  c.b = static_cast<uint8_t>(r.Below(150));
  c.a = 255;
  const double omega = 6.283185307179586 / period;
  // run is 8 for height 40. centre is a row offset of width/5, which is 24 for width 120.
  const int64_t run = height / 5;
  const double centre = static_cast<double>(width) / 5.0;
  for (int64_t px = 0; px < px2; ++px) {
    const double y =
        ((static_cast<double>(a) * std::sin(static_cast<double>(px) * omega + phi)) + b) + centre;
    const int64_t row = static_cast<int64_t>(y);
    // Each column paints px+1..px+run on its row, so neighbouring runs overlap into a thick band.
    for (int64_t i = 1; i <= run; ++i) Set(px + i, row, c);
  }
  return *this;
}

CaptchaImage& CaptchaImage::DrawHollowLine(SharedGenerator& r) {
  const int64_t first = width / 20;
  const int64_t x1 = r.Below(first);
  const int64_t x2 = first * 19 + r.Below(first);
  // m is 0.6, 0.8, 1.0, 1.2 or 1.4. Only 0.6 and 1.2 truncate to a multiple of 3 (6 and 12), so
  // only they are negated.
  double m = static_cast<double>(r.Below(5) + 3) / 5.0;
  if (static_cast<int64_t>(m * 10.0) % 3 == 0) m = -m;
  const int64_t w = height / 20;
  const Color c{245, 250, 251, 255};
  const double pi = 3.141592653589793;
  const double amplitude = static_cast<double>(height / 3);
  const double lift = static_cast<double>(height / 2);
  for (int64_t x = x1; x < x2; ++x) {
    double y = std::sin(((pi * static_cast<double>(x)) * m) / static_cast<double>(width)) * amplitude;
    // A negative m makes the sine negative for positive x, so the curve is lifted by height/2 to
    // bring it onto the canvas.
    if (m < 0) y += lift;
    const int64_t row = static_cast<int64_t>(y);
    Set(x, row, c);
    for (int64_t i = 0; i <= w; ++i) Set(x, row + i, c);
  }
  return *this;
}

}  // namespace glyphgate::captcha
