#include "captcha/hardened.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/stdlog.h"
#include "captcha/fonts.h"
#include "captcha/glyph.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {
namespace {

constexpr double kPi = std::numbers::pi;

struct Rgb {
  double r = 0, g = 0, b = 0;
};

Rgb Mix(const Rgb& a, const Rgb& b, double t) {
  return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// h in turns (any real), s and l in 0..1; channels in 0..255.
Rgb Hsl(double h, double s, double l) {
  h -= std::floor(h);
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double hp = h * 6;
  const double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hp) % 6) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
  }
  const double m = l - c / 2;
  return Rgb{(r + m) * 255, (g + m) * 255, (b + m) * 255};
}

// A uniform real in [lo, hi).
double Uniform(Generator& g, double lo, double hi) { return lo + (hi - lo) * g.Fraction(); }

// Smooth value noise in -1..1 over a w x h grid of pixels: random values on
// a lattice `cell` pixels apart, blended with smoothstep weights.
std::vector<float> SmoothField(Generator& g, int64_t w, int64_t h, double cell) {
  const int64_t gw = static_cast<int64_t>(static_cast<double>(w) / cell) + 2;
  const int64_t gh = static_cast<int64_t>(static_cast<double>(h) / cell) + 2;
  std::vector<float> lattice(static_cast<size_t>(gw * gh));
  for (float& v : lattice) v = static_cast<float>(g.Fraction() * 2 - 1);
  std::vector<float> out(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y) {
    const double fy = static_cast<double>(y) / cell;
    const int64_t iy = std::min<int64_t>(static_cast<int64_t>(fy), gh - 2);
    double ty = fy - static_cast<double>(iy);
    ty = ty * ty * (3 - 2 * ty);
    for (int64_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / cell;
      const int64_t ix = std::min<int64_t>(static_cast<int64_t>(fx), gw - 2);
      double tx = fx - static_cast<double>(ix);
      tx = tx * tx * (3 - 2 * tx);
      const float* row0 = &lattice[static_cast<size_t>(iy * gw + ix)];
      const float* row1 = row0 + gw;
      const double top = row0[0] + (row0[1] - row0[0]) * tx;
      const double bottom = row1[0] + (row1[1] - row1[0]) * tx;
      out[static_cast<size_t>(y * w + x)] = static_cast<float>(top + (bottom - top) * ty);
    }
  }
  return out;
}

// A coverage layer (0..1 per pixel) the size of the canvas.
struct Layer {
  int64_t w = 0, h = 0;
  std::vector<float> v;

  Layer(int64_t width, int64_t height)
      : w(width), h(height), v(static_cast<size_t>(width * height), 0.0f) {}

  // Bilinear sample at (x, y) in pixel-centre coordinates; 0 outside.
  float Sample(double x, double y) const {
    x -= 0.5;
    y -= 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
    const double tx = x - fx, ty = y - fy;
    auto at = [this](int64_t px, int64_t py) -> double {
      if (px < 0 || py < 0 || px >= w || py >= h) return 0;
      return v[static_cast<size_t>(py * w + px)];
    };
    const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * tx;
    const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * tx;
    return static_cast<float>(top + (bottom - top) * ty);
  }
};

// One glyph's coverage as rendered, before any transform.
struct GlyphMask {
  Layer cov{0, 0};
  // The ink's bounding box centre, in the mask's pixel-centre coordinates,
  // and its size.
  double cx = 0, cy = 0, iw = 0, ih = 0;
  // The ink centre's height above the baseline (negative: above).
  double from_baseline = 0;
  // The typical stroke width in pixels.
  double stroke = 0;
};

// Renders `ch` white on black on a scratch canvas and keeps the coverage.
// False when the glyph has no ink (a space).
base::Status RenderMask(internal::GlyphRenderer& renderer, const std::shared_ptr<const Font>& font,
                        double size, char32_t ch, GlyphMask* out, bool* has_ink) {
  const int64_t side = static_cast<int64_t>(std::ceil(size * 2.2)) + 4;
  const int64_t ox = static_cast<int64_t>(size * 0.45) + 2;
  const int64_t oy = static_cast<int64_t>(size * 1.45) + 2;
  CaptchaImage scratch = NewCaptchaImage(side, side, Color{0, 0, 0, 255});
  base::Status drawn =
      renderer.DrawChar(scratch, font, size, ch, Color{255, 255, 255, 255}, ox, oy);
  if (!drawn.ok()) return drawn;
  out->cov = Layer(side, side);
  int64_t x0 = side, y0 = side, x1 = -1, y1 = -1;
  int64_t area = 0, edges = 0;
  for (int64_t y = 0; y < side; ++y) {
    for (int64_t x = 0; x < side; ++x) {
      const uint8_t c = scratch.nrgba[static_cast<size_t>((y * side + x) * 4)];
      out->cov.v[static_cast<size_t>(y * side + x)] = static_cast<float>(c) / 255.0f;
      if (c == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      if (c < 128) continue;
      ++area;
      auto outside = [&](int64_t px, int64_t py) {
        return px < 0 || py < 0 || px >= side || py >= side ||
               scratch.nrgba[static_cast<size_t>((py * side + px) * 4)] < 128;
      };
      edges += outside(x - 1, y) + outside(x + 1, y) + outside(x, y - 1) + outside(x, y + 1);
    }
  }
  *has_ink = x1 >= 0;
  if (!*has_ink) return base::Status::OK();
  out->cx = (static_cast<double>(x0) + static_cast<double>(x1) + 1) / 2;
  out->cy = (static_cast<double>(y0) + static_cast<double>(y1) + 1) / 2;
  out->iw = static_cast<double>(x1 - x0 + 1);
  out->ih = static_cast<double>(y1 - y0 + 1);
  out->from_baseline = out->cy - static_cast<double>(oy);
  // A stroke of width w and length L has area w*L and an outline of about
  // 2*L; counting pixel edges overstates slanted outlines by 4/pi on
  // average, hence the factor.
  out->stroke = edges > 0 ? 2.0 * static_cast<double>(area) / static_cast<double>(edges) * 1.2 : 1;
  return base::Status::OK();
}

// A 2 x 2 matrix [a b; c d].
struct Mat {
  double a = 1, b = 0, c = 0, d = 1;
  Mat operator*(const Mat& o) const {
    return Mat{a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d};
  }
  Mat Inverse() const {
    const double det = a * d - b * c;
    return Mat{d / det, -b / det, -c / det, a / det};
  }
  double Det() const { return a * d - b * c; }
};

// Where one glyph goes and how it is bent.
struct Placement {
  Mat m;                // glyph offset from its ink centre -> canvas offset
  double cx = 0, cy = 0;  // ink centre on the canvas
  double bend_amp = 0, bend_freq = 0, bend_phase = 0;
  double half_w = 0, half_h = 0;  // half the transformed ink box
};

void Extent(const Mat& m, double iw, double ih, double* half_w, double* half_h) {
  *half_w = (std::fabs(m.a) * iw + std::fabs(m.b) * ih) / 2;
  *half_h = (std::fabs(m.c) * iw + std::fabs(m.d) * ih) / 2;
}

void PaintGlyph(const GlyphMask& g, const Placement& p, Layer& ink) {
  const Mat inv = p.m.Inverse();
  const double pad = p.bend_amp + 2;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cx - p.half_w - pad)));
  const int64_t x1 = std::min<int64_t>(ink.w, static_cast<int64_t>(std::ceil(p.cx + p.half_w + pad)));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cy - p.half_h - pad)));
  const int64_t y1 = std::min<int64_t>(ink.h, static_cast<int64_t>(std::ceil(p.cy + p.half_h + pad)));
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const double ux = static_cast<double>(x) + 0.5 - p.cx;
      const double uy = static_cast<double>(y) + 0.5 - p.cy;
      double vx = inv.a * ux + inv.b * uy;
      double vy = inv.c * ux + inv.d * uy;
      vy += p.bend_amp * std::sin(vx * p.bend_freq + p.bend_phase);
      const float c = g.cov.Sample(g.cx + vx, g.cy + vy);
      float& dst = ink.v[static_cast<size_t>(y * ink.w + x)];
      dst = std::max(dst, c);
    }
  }
}

struct Pt {
  double x = 0, y = 0;
};

// Strokes a cubic Bezier `width` pixels wide into `layer` (coverage kept at
// the maximum), anti-aliased by distance to the centre line.
void StrokeCurve(Layer& layer, const Pt (&p)[4], double width) {
  const double r = width / 2;
  double length = 0;
  for (int i = 0; i < 3; ++i) length += std::hypot(p[i + 1].x - p[i].x, p[i + 1].y - p[i].y);
  const int steps = std::max(2, static_cast<int>(length / 0.75));
  const double outer2 = (r + 0.5) * (r + 0.5);
  const double inner2 = r > 0.5 ? (r - 0.5) * (r - 0.5) : 0;
  for (int s = 0; s <= steps; ++s) {
    const double t = static_cast<double>(s) / steps, u = 1 - t;
    const double cx = u * u * u * p[0].x + 3 * u * u * t * p[1].x + 3 * u * t * t * p[2].x +
                      t * t * t * p[3].x;
    const double cy = u * u * u * p[0].y + 3 * u * u * t * p[1].y + 3 * u * t * t * p[2].y +
                      t * t * t * p[3].y;
    const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(cx - r - 1)));
    const int64_t x1 = std::min<int64_t>(layer.w, static_cast<int64_t>(std::ceil(cx + r + 1)));
    const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(cy - r - 1)));
    const int64_t y1 = std::min<int64_t>(layer.h, static_cast<int64_t>(std::ceil(cy + r + 1)));
    for (int64_t y = y0; y < y1; ++y) {
      const double dy = static_cast<double>(y) + 0.5 - cy;
      for (int64_t x = x0; x < x1; ++x) {
        const double dx = static_cast<double>(x) + 0.5 - cx;
        const double d2 = dx * dx + dy * dy;
        if (d2 >= outer2) continue;
        float& dst = layer.v[static_cast<size_t>(y * layer.w + x)];
        if (d2 <= inner2) {
          dst = 1;
          continue;
        }
        dst = std::max(dst, static_cast<float>(std::clamp(r + 0.5 - std::sqrt(d2), 0.0, 1.0)));
      }
    }
  }
}

// A curve from near the left edge to near the right one that crosses the
// text's band on a slant: from low to high when `rising`, else from high to
// low. Strokes that ran along the row would hide the tops of lower-case
// letters from a reader as well as from a machine.
void AcrossCurve(Generator& g, double w, double h, bool rising, Pt (&p)[4]) {
  const double low = Uniform(g, 0.62, 0.9) * h, high = Uniform(g, 0.1, 0.38) * h;
  const double y0 = rising ? low : high, y3 = rising ? high : low;
  p[0] = Pt{Uniform(g, -0.04, 0.08) * w, y0};
  p[3] = Pt{Uniform(g, 0.92, 1.04) * w, y3};
  p[1] = Pt{Uniform(g, 0.25, 0.4) * w, y0 + (y3 - y0) * 0.33 + Uniform(g, -0.3, 0.3) * h};
  p[2] = Pt{Uniform(g, 0.6, 0.75) * w, y0 + (y3 - y0) * 0.67 + Uniform(g, -0.3, 0.3) * h};
}

uint8_t Channel(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

}  // namespace

base::Result<CaptchaImage> DrawHardened(std::string_view text, int64_t dx, int64_t dy) {
  if (text.empty()) throw PreconditionError("captcha: DrawHardened with an empty text");
  if (FontFamily.empty()) throw PreconditionError("captcha: the font list is empty");
  if (dx < 1 || dy < 1) throw PreconditionError("captcha: DrawHardened on an empty canvas");
  base::Result<CaptchaImage> result;
  Generator g(static_cast<uint64_t>(PackageGenerator().NonNegative()));
  const double w = static_cast<double>(dx), h = static_cast<double>(dy);

  // The glyphs, each in its own font, at one rendering size (so the glyph
  // cache serves them); their sizes then vary through the transform.
  const double size = std::max(6.0, h * 0.95);
  std::vector<GlyphMask> masks;
  {
    internal::PooledRenderer renderer;
    size_t next = 0;
    while (next < text.size()) {
      const char32_t ch = internal::DecodeRune(text, &next);
      auto font = RandFontFamily();
      if (!font.ok()) {
        result.status = font.status;
        break;
      }
      GlyphMask mask;
      bool has_ink = false;
      base::Status drawn = RenderMask(*renderer.operator->(), font.value, size, ch, &mask, &has_ink);
      if (!drawn.ok()) {
        base::StdLog(drawn.message());
        result.status = drawn;
        break;
      }
      if (has_ink) masks.push_back(std::move(mask));
    }
  }

  // Transforms, then one scale that fits the row into the canvas.
  std::vector<Placement> places(masks.size());
  std::vector<double> overlap(masks.size());
  for (size_t i = 0; i < masks.size(); ++i) {
    const double angle = Uniform(g, -0.25, 0.25);
    const double shear = Uniform(g, -0.2, 0.2);
    const double sx = Uniform(g, 0.88, 1.12), sy = Uniform(g, 0.88, 1.12);
    const Mat rot{std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)};
    places[i].m = rot * Mat{sx, shear * sy, 0, sy};
    places[i].bend_amp = Uniform(g, 0.4, 1.0);
    places[i].bend_freq = 2 * kPi / (masks[i].iw * Uniform(g, 0.9, 1.6));
    places[i].bend_phase = Uniform(g, 0, 2 * kPi);
    overlap[i] = Uniform(g, 0.0, 0.08);
  }
  double row = 0, tallest = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    Extent(places[i].m, masks[i].iw, masks[i].ih, &places[i].half_w, &places[i].half_h);
    row += 2 * places[i].half_w;
    if (i + 1 < masks.size()) {
      double next_w, next_h;
      Extent(places[i + 1].m, masks[i + 1].iw, masks[i + 1].ih, &next_w, &next_h);
      row -= overlap[i] * 2 * std::min(places[i].half_w, next_w);
    }
    tallest = std::max(tallest, 2 * places[i].half_h);
  }
  double fit = 1;
  if (row > 0) fit = std::min(fit, w * 0.9 / row);
  if (tallest > 0) fit = std::min(fit, h * 0.94 / tallest);
  double mean_from_baseline = 0, stroke = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    places[i].m = Mat{fit, 0, 0, fit} * places[i].m;
    places[i].half_w *= fit;
    places[i].half_h *= fit;
    mean_from_baseline += masks[i].from_baseline / static_cast<double>(masks.size());
    stroke += masks[i].stroke * std::sqrt(std::fabs(places[i].m.Det())) /
              static_cast<double>(masks.size());
  }
  row *= fit;
  if (masks.empty()) stroke = std::max(1.5, h * 0.09);
  stroke = std::clamp(stroke, 1.5, std::max(1.5, h * 0.2));

  // Positions: side by side with the chosen overlap, the row centred with a
  // little play; each glyph keeps its height against a shared baseline.
  Layer ink(dx, dy);
  double left = (w - row) / 2 + Uniform(g, -0.4, 0.4) * std::max(0.0, w * 0.95 - row) / 2;
  for (size_t i = 0; i < masks.size(); ++i) {
    Placement& p = places[i];
    p.cx = left + p.half_w;
    const double natural = (masks[i].from_baseline - mean_from_baseline) * fit;
    p.cy = h / 2 + natural + Uniform(g, -0.07, 0.07) * h;
    if (h > 2 * p.half_h) p.cy = std::clamp(p.cy, p.half_h, h - p.half_h);
    if (i + 1 < masks.size()) {
      left += 2 * p.half_w - overlap[i] * 2 * std::min(p.half_w, places[i + 1].half_w);
    }
    PaintGlyph(masks[i], p, ink);
  }

  // Strokes about as wide as the glyphs' own, one through the whole row and
  // one through half of it, then a thin cut in the background's colour.
  const bool first_rises = g.Below(2) == 0;
  {
    Pt curve[4];
    AcrossCurve(g, w, h, first_rises, curve);
    StrokeCurve(ink, curve, stroke * Uniform(g, 0.65, 0.8));
  }
  {
    // The second stroke crosses only half the row, left or right, so that
    // most glyphs are crossed once and stay easy to read.
    Pt curve[4];
    AcrossCurve(g, w, h, !first_rises, curve);
    const double from = g.Below(2) == 0 ? 0 : 0.5;
    for (Pt& p : curve) p.x = w * from + p.x * 0.5;
    StrokeCurve(ink, curve, stroke * Uniform(g, 0.55, 0.7));
  }
  {
    Layer cut(dx, dy);
    Pt curve[4];
    AcrossCurve(g, w, h, g.Below(2) == 0, curve);
    StrokeCurve(cut, curve, Uniform(g, 1.0, 1.5));
    for (size_t i = 0; i < ink.v.size(); ++i) ink.v[i] *= 1 - cut.v[i];
  }

  // The whole ink layer waved, so the strokes bend with the text.
  Layer waved(dx, dy);
  {
    const double ax = Uniform(g, 0.6, 1.4), ay = Uniform(g, 1.0, 2.2);
    const double fx = 2 * kPi / (h * Uniform(g, 0.9, 1.6));
    const double fy = 2 * kPi / (w * Uniform(g, 0.35, 0.7));
    const double px = Uniform(g, 0, 2 * kPi), py = Uniform(g, 0, 2 * kPi);
    std::vector<double> shift_x(static_cast<size_t>(dy)), shift_y(static_cast<size_t>(dx));
    for (int64_t y = 0; y < dy; ++y) shift_x[static_cast<size_t>(y)] = ax * std::sin(static_cast<double>(y) * fx + px);
    for (int64_t x = 0; x < dx; ++x) shift_y[static_cast<size_t>(x)] = ay * std::sin(static_cast<double>(x) * fy + py);
    for (int64_t y = 0; y < dy; ++y) {
      for (int64_t x = 0; x < dx; ++x) {
        waved.v[static_cast<size_t>(y * dx + x)] =
            ink.Sample(static_cast<double>(x) + 0.5 + shift_x[static_cast<size_t>(y)],
                       static_cast<double>(y) + 0.5 + shift_y[static_cast<size_t>(x)]);
      }
    }
  }

  // The ink's colour: dark colours at four points along the top and four
  // along the bottom, blended across the canvas, so it changes within a
  // glyph and a stroke shares it where it crosses one.
  std::vector<Rgb> top(static_cast<size_t>(dx)), bottom(static_cast<size_t>(dx));
  {
    const double hue = g.Fraction(), step = Uniform(g, 0.06, 0.16) * (g.Below(2) ? 1 : -1);
    const double drift = Uniform(g, -0.12, 0.12);
    Rgb anchors[2][4];
    for (int r = 0; r < 2; ++r) {
      for (int a = 0; a < 4; ++a) {
        anchors[r][a] = Hsl(hue + step * a + drift * r + Uniform(g, -0.03, 0.03),
                            Uniform(g, 0.55, 0.95), Uniform(g, 0.16, 0.38));
      }
    }
    for (int64_t x = 0; x < dx; ++x) {
      const double at = dx > 1 ? static_cast<double>(x) / static_cast<double>(dx - 1) * 3 : 0;
      const int a = std::min(2, static_cast<int>(at));
      double t = at - a;
      t = t * t * (3 - 2 * t);
      top[static_cast<size_t>(x)] = Mix(anchors[0][a], anchors[0][a + 1], t);
      bottom[static_cast<size_t>(x)] = Mix(anchors[1][a], anchors[1][a + 1], t);
    }
  }

  // The background: two light colours blended in blotches, lightness waves,
  // blotches tinted with the ink's own colours, and grain.
  const double bg_hue = g.Fraction();
  const Rgb bg_a = Hsl(bg_hue, Uniform(g, 0.25, 0.6), Uniform(g, 0.82, 0.9));
  const Rgb bg_b = Hsl(bg_hue + Uniform(g, -0.2, 0.2), Uniform(g, 0.25, 0.6), Uniform(g, 0.82, 0.9));
  const std::vector<float> blend = SmoothField(g, dx, dy, std::max(4.0, h / 2.5));
  const std::vector<float> light = SmoothField(g, dx, dy, std::max(3.0, h / 4));
  const std::vector<float> tint = SmoothField(g, dx, dy, std::max(3.0, h / 3.5));

  CaptchaImage& img = result.value;
  img = NewCaptchaImage(dx, dy, Color{0, 0, 0, 255});
  for (int64_t y = 0; y < dy; ++y) {
    const double ty = dy > 1 ? static_cast<double>(y) / static_cast<double>(dy - 1) : 0;
    for (int64_t x = 0; x < dx; ++x) {
      const size_t i = static_cast<size_t>(y * dx + x);
      const Rgb ink_colour = Mix(top[static_cast<size_t>(x)], bottom[static_cast<size_t>(x)], ty);
      Rgb bg = Mix(bg_a, bg_b, (blend[i] + 1) / 2);
      const double shade = light[i] * 16;
      bg = Rgb{bg.r + shade, bg.g + shade, bg.b + shade};
      bg = Mix(bg, ink_colour, std::max(0.0f, tint[i]) * 0.4);
      const uint64_t bits = g.Next();
      const double grain = static_cast<double>(bits & 31) - 15.5;
      bg = Rgb{bg.r + grain + static_cast<double>((bits >> 5) & 7) - 3.5,
               bg.g + grain + static_cast<double>((bits >> 8) & 7) - 3.5,
               bg.b + grain + static_cast<double>((bits >> 11) & 7) - 3.5};
      const Rgb px = Mix(bg, ink_colour, std::clamp(waved.v[i], 0.0f, 1.0f));
      uint8_t* out = &img.nrgba[i * 4];
      out[0] = Channel(px.r);
      out[1] = Channel(px.g);
      out[2] = Channel(px.b);
    }
  }
  return result;
}

}  // namespace glyphgate::captcha
