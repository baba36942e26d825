#include "captcha/hardened.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "captcha/fonts.h"
#include "captcha/glyph.h"
#include "captcha/painter.h"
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

// Smooth value noise in -1..1: random values on a lattice `cell` pixels
// apart, blended with smoothstep weights. The column weights are worked out
// once per field and the lattice rows mixed once per row, so a pixel costs
// one interpolation.
class SmoothField {
 public:
  SmoothField(Generator& g, int64_t w, int64_t h, double cell)
      : gw_(static_cast<int64_t>(static_cast<double>(w) / cell) + 2),
        gh_(static_cast<int64_t>(static_cast<double>(h) / cell) + 2),
        cell_(cell),
        lattice_(static_cast<size_t>(gw_ * gh_)),
        mixed_(static_cast<size_t>(gw_)),
        col_(static_cast<size_t>(w)),
        t_(static_cast<size_t>(w)) {
    for (float& v : lattice_) v = static_cast<float>(g.Fraction() * 2 - 1);
    for (int64_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / cell;
      const int64_t ix = std::min<int64_t>(static_cast<int64_t>(fx), gw_ - 2);
      const double t = fx - static_cast<double>(ix);
      col_[static_cast<size_t>(x)] = static_cast<int32_t>(ix);
      t_[static_cast<size_t>(x)] = static_cast<float>(t * t * (3 - 2 * t));
    }
  }

  // Row y's values, one per column, into out[0, w).
  void Row(int64_t y, float* out) {
    const double fy = static_cast<double>(y) / cell_;
    const int64_t iy = std::min<int64_t>(static_cast<int64_t>(fy), gh_ - 2);
    double t = fy - static_cast<double>(iy);
    t = t * t * (3 - 2 * t);
    const float* r0 = &lattice_[static_cast<size_t>(iy * gw_)];
    const float* r1 = r0 + gw_;
    for (int64_t j = 0; j < gw_; ++j) {
      mixed_[static_cast<size_t>(j)] = static_cast<float>(r0[j] + (r1[j] - r0[j]) * t);
    }
    for (size_t x = 0; x < col_.size(); ++x) {
      const float a = mixed_[static_cast<size_t>(col_[x])], b = mixed_[static_cast<size_t>(col_[x]) + 1];
      out[x] = a + (b - a) * t_[x];
    }
  }

 private:
  int64_t gw_, gh_;
  double cell_;
  std::vector<float> lattice_, mixed_;
  std::vector<int32_t> col_;
  std::vector<float> t_;
};

}  // namespace

namespace internal {

// One glyph's coverage as rendered, before any transform, cut to its ink
// with a blank margin of one pixel, and what the layout needs to know of it.
struct GlyphMask {
  int64_t w = 0, h = 0;
  std::vector<uint8_t> cov;
  // The ink's centre in the mask's pixel-centre coordinates, and its size.
  double cx = 0, cy = 0, iw = 0, ih = 0;
  // The ink centre's height against the baseline (negative: above it).
  double from_baseline = 0;
  // The typical stroke width in pixels.
  double stroke = 0;
  bool has_ink = false;
};

}  // namespace internal

namespace {

using internal::GlyphMask;
using internal::MaskCache;

// Renders `ch` white on black on a scratch canvas and keeps its coverage.
base::Status RenderMask(internal::RendererPool& renderers, const std::shared_ptr<const Font>& font,
                        double size, char32_t ch, GlyphMask* out) {
  const int64_t side = static_cast<int64_t>(std::ceil(size * 2.2)) + 4;
  const int64_t ox = static_cast<int64_t>(size * 0.45) + 2;
  const int64_t oy = static_cast<int64_t>(size * 1.45) + 2;
  CaptchaImage scratch = NewCaptchaImage(side, side, Color{0, 0, 0, 255});
  {
    internal::PooledRenderer renderer(renderers);
    base::Status drawn =
        renderer->DrawChar(scratch, font, size, ch, Color{255, 255, 255, 255}, ox, oy);
    if (!drawn.ok()) return drawn;
  }
  auto at = [&](int64_t x, int64_t y) -> uint8_t {
    if (x < 0 || y < 0 || x >= side || y >= side) return 0;
    return scratch.nrgba[static_cast<size_t>((y * side + x) * 4)];
  };
  int64_t x0 = side, y0 = side, x1 = -1, y1 = -1;
  int64_t area = 0, edges = 0;
  for (int64_t y = 0; y < side; ++y) {
    for (int64_t x = 0; x < side; ++x) {
      const uint8_t c = at(x, y);
      if (c == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      if (c < 128) continue;
      ++area;
      edges += (at(x - 1, y) < 128) + (at(x + 1, y) < 128) + (at(x, y - 1) < 128) +
               (at(x, y + 1) < 128);
    }
  }
  out->has_ink = x1 >= 0;
  if (!out->has_ink) return base::Status::OK();
  // The ink box with one blank pixel around it.
  --x0, --y0, ++x1, ++y1;
  out->w = x1 - x0 + 1;
  out->h = y1 - y0 + 1;
  out->cov.resize(static_cast<size_t>(out->w * out->h));
  for (int64_t y = 0; y < out->h; ++y) {
    for (int64_t x = 0; x < out->w; ++x) {
      out->cov[static_cast<size_t>(y * out->w + x)] = at(x0 + x, y0 + y);
    }
  }
  out->cx = static_cast<double>(out->w) / 2;
  out->cy = static_cast<double>(out->h) / 2;
  out->iw = static_cast<double>(out->w - 2);
  out->ih = static_cast<double>(out->h - 2);
  out->from_baseline = static_cast<double>(y0) + out->cy - static_cast<double>(oy);
  // A stroke of width w and length L has area w*L and an outline of about
  // 2*L; counting pixel edges overstates slanted outlines by 4/pi on
  // average, hence the factor.
  out->stroke = edges > 0 ? 2.0 * static_cast<double>(area) / static_cast<double>(edges) * 1.2 : 1;
  return base::Status::OK();
}

base::StatusOr<std::shared_ptr<const GlyphMask>> Mask(Painter& painter,
                                                     const std::shared_ptr<const Font>& font,
                                                     double size, char32_t ch) {
  const internal::GlyphKey key{font->generation, static_cast<int64_t>(size * 64), ch};
  MaskCache& masks = painter.masks();
  if (std::shared_ptr<const GlyphMask> kept = masks.Find(key)) return kept;
  auto mask = std::make_shared<GlyphMask>();
  if (base::Status rendered = RenderMask(painter.renderers(), font, size, ch, mask.get());
      !rendered.ok()) {
    return rendered;
  }
  masks.Insert(key, mask);
  return std::shared_ptr<const GlyphMask>(std::move(mask));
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
  Mat m;                  // glyph offset from its ink centre -> canvas offset
  double cx = 0, cy = 0;  // ink centre on the canvas
  double bend_amp = 0, bend_freq = 0, bend_phase = 0;
  double half_w = 0, half_h = 0;  // half the transformed ink box
};

void Extent(const Mat& m, double iw, double ih, double* half_w, double* half_h) {
  *half_w = (std::fabs(m.a) * iw + std::fabs(m.b) * ih) / 2;
  *half_h = (std::fabs(m.c) * iw + std::fabs(m.d) * ih) / 2;
}

// The wave laid over all the glyphs: canvas pixel (x, y) shows the point
// (x + along[y], y + across[x]) of the unwaved row, so the row bends as one.
struct Wave {
  std::vector<float> along, across;
};

// Fixed point with 8 fraction bits, rounded to the nearest.
int32_t Fixed8(double v) { return static_cast<int32_t>(std::lround(v * 256)); }

// Paints one glyph into `ink` (coverage 0..255, kept at the maximum). The
// glyph is bent by a vertical shift per canvas column, inside the wave.
// Each canvas pixel takes the mask's bilinear coverage at the inverse of
// the glyph's transform. That point is linear in the pixel's row and
// column apart from the column's bend and wave, so it is a row's part plus
// a column's part, both in 24.8 fixed point, and a pixel costs two
// additions, a bounds test and the blend of four mask bytes.
void PaintGlyph(const GlyphMask& g, const Placement& p, const Wave& wave, int64_t w, int64_t h,
                std::vector<uint8_t>& ink) {
  const Mat inv = p.m.Inverse();
  const double pad = p.bend_amp + 4;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cx - p.half_w - pad)));
  const int64_t x1 = std::min<int64_t>(w, static_cast<int64_t>(std::ceil(p.cx + p.half_w + pad)));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cy - p.half_h - pad)));
  const int64_t y1 = std::min<int64_t>(h, static_cast<int64_t>(std::ceil(p.cy + p.half_h + pad)));
  if (x0 >= x1 || y0 >= y1) return;
  const size_t cols = static_cast<size_t>(x1 - x0);
  // The mask's point for canvas offset (ux, uy) from the ink centre is
  // (gcx + ia*ux + ib*uy, gcy + ic*ux + id*uy); less 0.5, so that its
  // integer part is the top-left pixel of the four blended.
  std::vector<int32_t> col_u(cols), col_v(cols);
  for (size_t i = 0; i < cols; ++i) {
    const double x = static_cast<double>(x0) + static_cast<double>(i);
    const double ux = x + 0.5 - p.cx;
    const double uy = wave.across[static_cast<size_t>(x0) + i] +
                      p.bend_amp * std::sin((x - p.cx) * p.bend_freq + p.bend_phase);
    col_u[i] = Fixed8(inv.a * ux + inv.b * uy);
    col_v[i] = Fixed8(inv.c * ux + inv.d * uy);
  }
  // Coordinates at or past these have no right or lower neighbour.
  const uint32_t limit_u = static_cast<uint32_t>((g.w - 1) * 256);
  const uint32_t limit_v = static_cast<uint32_t>((g.h - 1) * 256);
  const uint8_t* cov = g.cov.data();
  const int64_t stride = g.w;
  for (int64_t y = y0; y < y1; ++y) {
    const double ux = wave.along[static_cast<size_t>(y)];
    const double uy = static_cast<double>(y) + 0.5 - p.cy;
    const int32_t row_u = Fixed8(g.cx - 0.5 + inv.a * ux + inv.b * uy);
    const int32_t row_v = Fixed8(g.cy - 0.5 + inv.c * ux + inv.d * uy);
    uint8_t* out = &ink[static_cast<size_t>(y * w + x0)];
    for (size_t i = 0; i < cols; ++i) {
      const int32_t u = row_u + col_u[i], v = row_v + col_v[i];
      if (static_cast<uint32_t>(u) >= limit_u || static_cast<uint32_t>(v) >= limit_v) continue;
      const int32_t fu = u & 255, fv = v & 255;
      const uint8_t* q = cov + (v >> 8) * stride + (u >> 8);
      const int32_t top = q[0] * 256 + (q[1] - q[0]) * fu;
      const int32_t bottom = q[stride] * 256 + (q[stride + 1] - q[stride]) * fu;
      const int32_t c = (top * 256 + (bottom - top) * fv + 32768) >> 16;
      out[i] = static_cast<uint8_t>(std::max<int32_t>(out[i], c));
    }
  }
}

struct Pt {
  double x = 0, y = 0;
};

// Strokes a cubic Bezier whose x grows with t, `width` pixels wide and
// anti-aliased, one canvas column at a time: `apply(index, coverage 0..255)`
// is called for each pixel it touches. Each column's centre and slope come
// from the curve sampled four times per column; the distance to the centre
// line is the vertical distance times the cosine of the slope.
template <class Apply>
void StrokeColumns(const Pt (&p)[4], double width, int64_t w, int64_t h, Apply apply) {
  const double r = width / 2;
  const int n = std::max(8, static_cast<int>((p[3].x - p[0].x) * 4));
  auto at = [&p](double t) {
    const double u = 1 - t;
    return Pt{u * u * u * p[0].x + 3 * u * u * t * p[1].x + 3 * u * t * t * p[2].x + t * t * t * p[3].x,
              u * u * u * p[0].y + 3 * u * u * t * p[1].y + 3 * u * t * t * p[2].y + t * t * t * p[3].y};
  };
  Pt a = at(0);
  int64_t col = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(a.x - 0.5)));
  for (int i = 1; i <= n && col < w; ++i) {
    const Pt b = at(static_cast<double>(i) / n);
    while (col < w && static_cast<double>(col) + 0.5 <= b.x) {
      const double xc = static_cast<double>(col) + 0.5;
      const double span = b.x - a.x;
      const double slope = span > 1e-9 ? (b.y - a.y) / span : 0;
      const double yc = a.y + (xc - a.x) * slope;
      const double cosine = 1 / std::sqrt(1 + slope * slope);
      const double half = (r + 0.5) / cosine;
      const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(yc - half)));
      const int64_t y1 = std::min<int64_t>(h, static_cast<int64_t>(std::ceil(yc + half)));
      const float reach = static_cast<float>(r + 0.5), cos_f = static_cast<float>(cosine);
      const float centre = static_cast<float>(yc);
      for (int64_t y = y0; y < y1; ++y) {
        const float c = reach - std::fabs(static_cast<float>(y) + 0.5f - centre) * cos_f;
        if (c <= 0) continue;
        apply(static_cast<size_t>(y * w + col), c >= 1 ? 255 : static_cast<int>(c * 255 + 0.5f));
      }
      ++col;
    }
    a = b;
  }
}

// A curve from near the left edge to near the right one that crosses the
// text's band on a slant: from low to high when `rising`, else from high to
// low. Strokes that ran along the row would hide the tops of lower-case
// letters from a reader as well as from a machine. Its x grows with t.
void AcrossCurve(Generator& g, double w, double h, bool rising, Pt (&p)[4]) {
  const double low = Uniform(g, 0.62, 0.9) * h, high = Uniform(g, 0.1, 0.38) * h;
  const double y0 = rising ? low : high, y3 = rising ? high : low;
  p[0] = Pt{Uniform(g, -0.04, 0.08) * w, y0};
  p[3] = Pt{Uniform(g, 0.92, 1.04) * w, y3};
  p[1] = Pt{Uniform(g, 0.25, 0.4) * w, y0 + (y3 - y0) * 0.33 + Uniform(g, -0.3, 0.3) * h};
  p[2] = Pt{Uniform(g, 0.6, 0.75) * w, y0 + (y3 - y0) * 0.67 + Uniform(g, -0.3, 0.3) * h};
}

// Rows are mixed in runs of this many pixels: a loop of a fixed count is
// one the compiler vectorises at -O2 without a scalar tail.
constexpr int64_t kRun = 16;

// The smooth colours of one row, per column, for n columns (a multiple of
// kRun): the ground (two light colours blended by `blend`, with lightness
// waves, tinted towards the ink where `tint` is positive) and the ink's
// colour (`ink_top` plus `ink_down` times ty). Colours come as n red, then n
// green, then n blue values; `light` holds the two ground colours.
void SmoothRow(int64_t n, const float* __restrict blend, const float* __restrict tint,
               const float* __restrict ink_top, const float* __restrict ink_down, float ty,
               const float (&light)[2][3], int16_t* __restrict ground_r,
               int16_t* __restrict ground_g, int16_t* __restrict ground_b,
               int16_t* __restrict ink_r, int16_t* __restrict ink_g, int16_t* __restrict ink_b) {
  const float r0 = light[0][0], g0 = light[0][1], b0 = light[0][2];
  const float r1 = light[1][0] - r0, g1 = light[1][1] - g0, b1 = light[1][2] - b0;
  for (int64_t run = 0; run < n; run += kRun) {
    for (int64_t x = run; x < run + kRun; ++x) {
      const float f = blend[x];
      const float mix = (f + 1) * 0.5f, shade = f * 14;
      // 0.4 times the tint where it is positive, else 0.
      const float t = (tint[x] + std::fabs(tint[x])) * 0.2f;
      const float dark_r = ink_top[x] + ink_down[x] * ty;
      const float dark_g = ink_top[n + x] + ink_down[n + x] * ty;
      const float dark_b = ink_top[2 * n + x] + ink_down[2 * n + x] * ty;
      const float base_r = r0 + r1 * mix + shade;
      const float base_g = g0 + g1 * mix + shade;
      const float base_b = b0 + b1 * mix + shade;
      // All stay within 0..255: the ground's shade keeps it light.
      ground_r[x] = static_cast<int16_t>(base_r + (dark_r - base_r) * t + 0.5f);
      ground_g[x] = static_cast<int16_t>(base_g + (dark_g - base_g) * t + 0.5f);
      ground_b[x] = static_cast<int16_t>(base_b + (dark_b - base_b) * t + 0.5f);
      ink_r[x] = static_cast<int16_t>(dark_r + 0.5f);
      ink_g[x] = static_cast<int16_t>(dark_g + 0.5f);
      ink_b[x] = static_cast<int16_t>(dark_b + 0.5f);
    }
  }
}

// One row of the picture: each pixel's ground (the row's smooth colours per
// column plus grain) blended with the ink's colour by the ink's coverage,
// for n pixels, n a multiple of kRun. `ground` and `ink_colour` hold n red,
// then n green, then n blue values; `grain` 16 random bits a pixel: a shared
// offset of -16..15 and one of -4..3 for each channel. Branch-free, in
// values that fit 16-bit lanes: it runs for every pixel of the picture.
void MixRow(int64_t n, const uint8_t* __restrict cover, const uint16_t* __restrict grain,
            const int16_t* __restrict ground, const int16_t* __restrict ink_colour,
            uint8_t* __restrict out) {
  // Every value is kept in 16 bits (the casts say so), so that the compiler
  // uses 16-bit lanes: ground * (255 - a) + ink * a is at most 255 * 255.
  using U16 = uint16_t;
  using S16 = int16_t;
  auto channel = [](S16 ground, S16 grain, S16 ink, U16 a) -> uint8_t {
    S16 v = static_cast<S16>(ground + grain);
    v = v < 0 ? S16{0} : v;
    v = v > 255 ? S16{255} : v;
    // round((v * (255 - a) + ink * a) / 255) without a division.
    const U16 sum = static_cast<U16>(static_cast<U16>(v) * static_cast<U16>(255 - a) +
                                     static_cast<U16>(ink) * a + 128);
    return static_cast<uint8_t>(static_cast<U16>(sum + (sum >> 8)) >> 8);
  };
  for (int64_t run = 0; run < n; run += kRun) {
    // Planar first, then interleaved: a loop that wrote the four bytes of
    // each pixel directly would store them one at a time.
    uint8_t r[kRun], g[kRun], b[kRun];
    for (int64_t i = 0; i < kRun; ++i) {
      const int64_t x = run + i;
      const U16 bits = grain[x];
      const S16 shared = static_cast<S16>((bits & 31) - 20);
      const U16 a = cover[x];
      r[i] = channel(ground[x], static_cast<S16>(shared + ((bits >> 5) & 7)), ink_colour[x], a);
      g[i] = channel(ground[n + x], static_cast<S16>(shared + ((bits >> 8) & 7)), ink_colour[n + x],
                     a);
      b[i] = channel(ground[2 * n + x], static_cast<S16>(shared + ((bits >> 11) & 7)),
                     ink_colour[2 * n + x], a);
    }
    uint32_t pixels[kRun];
    for (int64_t i = 0; i < kRun; ++i) {
      pixels[i] = r[i] | static_cast<uint32_t>(g[i]) << 8 | static_cast<uint32_t>(b[i]) << 16 |
                  0xFF000000u;
    }
    static_assert(std::endian::native == std::endian::little, "R must be the lowest byte");
    std::memcpy(out + 4 * run, pixels, sizeof pixels);
  }
}

// Fills grain[0, n) with 16 random bits each from an xorshift generator;
// n a multiple of 4.
void Grain(uint64_t& state, int64_t n, uint16_t* grain) {
  for (int64_t x = 0; x < n; x += 4) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(grain + x, &state, sizeof state);
  }
}

}  // namespace

base::Status DrawHardened(Painter& painter, std::string_view text, int64_t dx, int64_t dy,
                          CaptchaImage* picture) {
  if (text.empty()) throw PreconditionError("captcha: DrawHardened with an empty text");
  FontFamily& fonts = painter.fonts();
  if (fonts.empty()) throw PreconditionError("captcha: the font list is empty");
  if (dx < 1 || dy < 1) throw PreconditionError("captcha: DrawHardened on an empty canvas");
  SharedGenerator& r = painter.package_generator();
  base::Status status;
  Generator g(static_cast<uint64_t>(r.NonNegative()));
  const double w = static_cast<double>(dx), h = static_cast<double>(dy);

  // The glyphs, each in its own font, at one rendering size (so the masks
  // are shared between pictures); their sizes then vary by the transform.
  const double size = std::max(6.0, h * 0.95);
  std::vector<std::shared_ptr<const GlyphMask>> masks;
  size_t next = 0;
  while (next < text.size()) {
    const char32_t ch = base::NextRune(text, &next);
    auto font = fonts.RandFont(r);
    if (!font.ok()) {
      status = font.status();
      break;
    }
    auto mask = Mask(painter, *font, size, ch);
    if (!mask.ok()) {
      fonts.ReportFailure(mask.status().message());
      status = mask.status();
      break;
    }
    if ((*mask)->has_ink) masks.push_back(*std::move(mask));
  }

  // Transforms, then one scale that fits the row into the canvas. The row's
  // width is drawn too (80 to 92 % of the canvas), so that the glyphs, and
  // the gaps and overlaps between them, stand elsewhere in every picture.
  std::vector<Placement> places(masks.size());
  std::vector<double> overlap(masks.size());
  for (size_t i = 0; i < masks.size(); ++i) {
    const double angle = Uniform(g, -0.27, 0.27);
    const double shear = Uniform(g, -0.2, 0.2);
    const double sx = Uniform(g, 0.88, 1.12), sy = Uniform(g, 0.88, 1.12);
    const Mat rot{std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)};
    places[i].m = rot * Mat{sx, shear * sy, 0, sy};
    places[i].bend_amp = Uniform(g, 0.4, 1.0);
    places[i].bend_freq = 2 * kPi / (masks[i]->iw * Uniform(g, 0.9, 1.6));
    places[i].bend_phase = Uniform(g, 0, 2 * kPi);
    overlap[i] = Uniform(g, 0.03, 0.13);
  }
  double row = 0, tallest = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    Extent(places[i].m, masks[i]->iw, masks[i]->ih, &places[i].half_w, &places[i].half_h);
  }
  for (size_t i = 0; i < masks.size(); ++i) {
    row += 2 * places[i].half_w;
    if (i + 1 < masks.size()) {
      row -= overlap[i] * 2 * std::min(places[i].half_w, places[i + 1].half_w);
    }
    tallest = std::max(tallest, 2 * places[i].half_h);
  }
  double fit = 1;
  if (row > 0) fit = std::min(fit, w * Uniform(g, 0.8, 0.92) / row);
  if (tallest > 0) fit = std::min(fit, h * 0.94 / tallest);
  double mean_from_baseline = 0, stroke = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    places[i].m = Mat{fit, 0, 0, fit} * places[i].m;
    places[i].half_w *= fit;
    places[i].half_h *= fit;
    mean_from_baseline += masks[i]->from_baseline / static_cast<double>(masks.size());
    stroke += masks[i]->stroke * std::sqrt(std::fabs(places[i].m.Det())) /
              static_cast<double>(masks.size());
  }
  row *= fit;
  if (masks.empty()) stroke = std::max(1.5, h * 0.09);
  stroke = std::clamp(stroke, 1.5, std::max(1.5, h * 0.2));

  // The wave over the whole row.
  Wave wave;
  {
    const double ax = Uniform(g, 0.6, 1.4), ay = Uniform(g, 1.0, 2.2);
    const double fx = 2 * kPi / (h * Uniform(g, 0.9, 1.6));
    const double fy = 2 * kPi / (w * Uniform(g, 0.35, 0.7));
    const double px = Uniform(g, 0, 2 * kPi), py = Uniform(g, 0, 2 * kPi);
    wave.along.resize(static_cast<size_t>(dy));
    wave.across.resize(static_cast<size_t>(dx));
    for (int64_t y = 0; y < dy; ++y) {
      wave.along[static_cast<size_t>(y)] =
          static_cast<float>(ax * std::sin(static_cast<double>(y) * fx + px));
    }
    for (int64_t x = 0; x < dx; ++x) {
      wave.across[static_cast<size_t>(x)] =
          static_cast<float>(ay * std::sin(static_cast<double>(x) * fy + py));
    }
  }

  // Positions: side by side with the chosen overlap, the row centred with a
  // little play; each glyph keeps its height against a shared baseline.
  std::vector<uint8_t> ink(static_cast<size_t>(dx * dy), 0);
  double left = (w - row) / 2 + Uniform(g, -0.4, 0.4) * std::max(0.0, w * 0.95 - row) / 2;
  for (size_t i = 0; i < masks.size(); ++i) {
    Placement& p = places[i];
    p.cx = left + p.half_w;
    const double natural = (masks[i]->from_baseline - mean_from_baseline) * fit;
    p.cy = h / 2 + natural + Uniform(g, -0.09, 0.09) * h;
    if (h > 2 * p.half_h) p.cy = std::clamp(p.cy, p.half_h, h - p.half_h);
    if (i + 1 < masks.size()) {
      left += 2 * p.half_w - overlap[i] * 2 * std::min(p.half_w, places[i + 1].half_w);
    }
    PaintGlyph(*masks[i], p, wave, dx, dy, ink);
  }

  // Strokes about as wide as the glyphs' own, one through the whole row and
  // one through half of it, then a thin cut in the background's colour.
  auto add = [&ink](size_t i, int c) { ink[i] = static_cast<uint8_t>(std::max<int>(ink[i], c)); };
  const bool first_rises = g.Below(2) == 0;
  {
    Pt curve[4];
    AcrossCurve(g, w, h, first_rises, curve);
    StrokeColumns(curve, stroke * Uniform(g, 0.68, 0.82), dx, dy, add);
  }
  {
    // The second stroke crosses only half the row, left or right, so that
    // most glyphs are crossed once and stay easy to read.
    Pt curve[4];
    AcrossCurve(g, w, h, !first_rises, curve);
    const double from = g.Below(2) == 0 ? 0 : 0.5;
    for (Pt& p : curve) p.x = w * from + p.x * 0.5;
    StrokeColumns(curve, stroke * Uniform(g, 0.58, 0.72), dx, dy, add);
  }
  {
    Pt curve[4];
    AcrossCurve(g, w, h, g.Below(2) == 0, curve);
    StrokeColumns(curve, Uniform(g, 1.0, 1.5), dx, dy, [&ink](size_t i, int c) {
      ink[i] = static_cast<uint8_t>((ink[i] * (255 - c) + 127) / 255);
    });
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

  // The background: two light colours blended in blotches with lightness
  // waves, blotches tinted with the ink's own colours, and grain.
  const double bg_hue = g.Fraction();
  const Rgb bg_a = Hsl(bg_hue, Uniform(g, 0.25, 0.6), Uniform(g, 0.8, 0.92));
  const Rgb bg_b = Hsl(bg_hue + Uniform(g, -0.2, 0.2), Uniform(g, 0.25, 0.6), Uniform(g, 0.8, 0.92));
  SmoothField blend(g, dx, dy, std::max(4.0, h / 2.5));
  SmoothField tint(g, dx, dy, std::max(3.0, h / 3.5));

  *picture = NewCaptchaImage(dx, dy, Color{0, 0, 0, 255});
  const float light[2][3] = {
      {static_cast<float>(bg_a.r), static_cast<float>(bg_a.g), static_cast<float>(bg_a.b)},
      {static_cast<float>(bg_b.r), static_cast<float>(bg_b.g), static_cast<float>(bg_b.b)}};
  // Row buffers are padded to whole runs; the padding's pixels are mixed and
  // dropped.
  const size_t n = static_cast<size_t>((dx + kRun - 1) / kRun * kRun);
  std::vector<float> ink_top(3 * n), ink_down(3 * n);
  for (size_t x = 0; x < static_cast<size_t>(dx); ++x) {
    const Rgb& t = top[x];
    const Rgb& b = bottom[x];
    ink_top[x] = static_cast<float>(t.r), ink_down[x] = static_cast<float>(b.r - t.r);
    ink_top[n + x] = static_cast<float>(t.g), ink_down[n + x] = static_cast<float>(b.g - t.g);
    ink_top[2 * n + x] = static_cast<float>(t.b), ink_down[2 * n + x] = static_cast<float>(b.b - t.b);
  }
  // The smooth colours change over many pixels: they are worked out on
  // every other row and kept for the next.
  std::vector<float> blend_row(n), tint_row(n);
  std::vector<int16_t> ground(3 * n), ink_colour(3 * n);
  std::vector<uint16_t> grain(n);
  std::vector<uint8_t> cover(n), mixed(4 * n);
  uint64_t grain_state = g.Next() | 1;
  for (int64_t y = 0; y < dy; ++y) {
    if (y % 2 == 0) {
      blend.Row(y, blend_row.data());
      tint.Row(y, tint_row.data());
      const float ty = dy > 1 ? static_cast<float>(y) / static_cast<float>(dy - 1) : 0;
      SmoothRow(static_cast<int64_t>(n), blend_row.data(), tint_row.data(), ink_top.data(),
                ink_down.data(), ty, light, &ground[0], &ground[n], &ground[2 * n], &ink_colour[0],
                &ink_colour[n], &ink_colour[2 * n]);
    }
    Grain(grain_state, static_cast<int64_t>(n), grain.data());
    std::memcpy(cover.data(), &ink[static_cast<size_t>(y * dx)], static_cast<size_t>(dx));
    MixRow(static_cast<int64_t>(n), cover.data(), grain.data(), ground.data(), ink_colour.data(),
           mixed.data());
    std::memcpy(&picture->nrgba[static_cast<size_t>(y * dx * 4)], mixed.data(),
                static_cast<size_t>(dx * 4));
  }
  return status;
}

}  // namespace glyphgate::captcha
