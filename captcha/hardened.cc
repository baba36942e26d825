#include "captcha/hardened.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <shared_mutex>
#include <unordered_map>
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

// Smooth value noise in -1..1: random values on a lattice `cell` pixels
// apart, blended with smoothstep weights. Rows are made one at a time
// (Row), the lattice rows mixed once per row and the column weights once
// per field, so a pixel costs one interpolation.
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

  // Prepares row y; At(x) then gives its values.
  void Row(int64_t y) {
    const double fy = static_cast<double>(y) / cell_;
    const int64_t iy = std::min<int64_t>(static_cast<int64_t>(fy), gh_ - 2);
    double t = fy - static_cast<double>(iy);
    t = t * t * (3 - 2 * t);
    const float* r0 = &lattice_[static_cast<size_t>(iy * gw_)];
    const float* r1 = r0 + gw_;
    for (int64_t j = 0; j < gw_; ++j) {
      mixed_[static_cast<size_t>(j)] = static_cast<float>(r0[j] + (r1[j] - r0[j]) * t);
    }
  }
  float At(int64_t x) const {
    const int32_t ix = col_[static_cast<size_t>(x)];
    const float a = mixed_[static_cast<size_t>(ix)], b = mixed_[static_cast<size_t>(ix) + 1];
    return a + (b - a) * t_[static_cast<size_t>(x)];
  }

 private:
  int64_t gw_, gh_;
  double cell_;
  std::vector<float> lattice_, mixed_;
  std::vector<int32_t> col_;
  std::vector<float> t_;
};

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

  // Bilinear coverage (0..255) at (x, y) in pixel-centre coordinates; 0
  // outside.
  float Sample(float x, float y) const {
    x -= 0.5f;
    y -= 0.5f;
    if (!(x >= 0 && y >= 0 && x < static_cast<float>(w - 1) && y < static_cast<float>(h - 1))) {
      return 0;
    }
    const int64_t x0 = static_cast<int64_t>(x), y0 = static_cast<int64_t>(y);
    const float tx = x - static_cast<float>(x0), ty = y - static_cast<float>(y0);
    const uint8_t* p = &cov[static_cast<size_t>(y0 * w + x0)];
    const float top = p[0] + (p[1] - p[0]) * tx;
    const float bottom = p[w] + (p[w + 1] - p[w]) * tx;
    return top + (bottom - top) * ty;
  }
};

// Rendering a mask (a scratch canvas, a scan for the ink) costs more than
// the rest of a picture, and the same few hundred (font, character) pairs
// come back all the time: masks are kept, shared by all threads, keyed by
// the font's generation (a changed file is a new generation), the size and
// the character. Bounded: emptied when full, as the glyph cache is.
class MaskCache {
 public:
  struct Key {
    uint64_t generation;
    int64_t size;  // 1/64 pixel
    char32_t ch;
    bool operator==(const Key&) const = default;
  };
  std::shared_ptr<const GlyphMask> Find(const Key& key) {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  void Insert(const Key& key, std::shared_ptr<const GlyphMask> mask) {
    std::unique_lock lock(mu_);
    if (map_.size() >= kMaxMasks) map_.clear();
    map_.emplace(key, std::move(mask));
  }

 private:
  // 22 fonts x 33 characters, about 2 KiB each.
  static constexpr size_t kMaxMasks = 4096;
  struct Hash {
    size_t operator()(const Key& k) const {
      uint64_t h = k.generation * 0x9e3779b97f4a7c15ULL;
      h ^= static_cast<uint64_t>(k.size) + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
      h ^= static_cast<uint64_t>(k.ch) + 0x85ebca6b + (h << 6) + (h >> 2);
      return static_cast<size_t>(h);
    }
  };
  std::shared_mutex mu_;
  std::unordered_map<Key, std::shared_ptr<const GlyphMask>, Hash> map_;
};

// Never destroyed: request threads may still draw while the process exits.
MaskCache& Masks() {
  static MaskCache* cache = new MaskCache;
  return *cache;
}

// Renders `ch` white on black on a scratch canvas and keeps its coverage.
base::Status RenderMask(const std::shared_ptr<const Font>& font, double size, char32_t ch,
                        GlyphMask* out) {
  const int64_t side = static_cast<int64_t>(std::ceil(size * 2.2)) + 4;
  const int64_t ox = static_cast<int64_t>(size * 0.45) + 2;
  const int64_t oy = static_cast<int64_t>(size * 1.45) + 2;
  CaptchaImage scratch = NewCaptchaImage(side, side, Color{0, 0, 0, 255});
  {
    internal::PooledRenderer renderer;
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

base::Result<std::shared_ptr<const GlyphMask>> Mask(const std::shared_ptr<const Font>& font,
                                                   double size, char32_t ch) {
  base::Result<std::shared_ptr<const GlyphMask>> result;
  const MaskCache::Key key{font->generation, static_cast<int64_t>(size * 64), ch};
  result.value = Masks().Find(key);
  if (result.value != nullptr) return result;
  auto mask = std::make_shared<GlyphMask>();
  result.status = RenderMask(font, size, ch, mask.get());
  if (!result.ok()) return result;
  Masks().Insert(key, mask);
  result.value = std::move(mask);
  return result;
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

// Paints one glyph into `ink` (coverage 0..255, kept at the maximum). The
// glyph is bent by a vertical shift per canvas column, inside the wave.
void PaintGlyph(const GlyphMask& g, const Placement& p, const Wave& wave, int64_t w, int64_t h,
                std::vector<float>& ink) {
  const Mat inv = p.m.Inverse();
  const double pad = p.bend_amp + 4;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cx - p.half_w - pad)));
  const int64_t x1 = std::min<int64_t>(w, static_cast<int64_t>(std::ceil(p.cx + p.half_w + pad)));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(p.cy - p.half_h - pad)));
  const int64_t y1 = std::min<int64_t>(h, static_cast<int64_t>(std::ceil(p.cy + p.half_h + pad)));
  if (x0 >= x1 || y0 >= y1) return;
  std::vector<float> bend(static_cast<size_t>(x1 - x0));
  for (int64_t x = x0; x < x1; ++x) {
    bend[static_cast<size_t>(x - x0)] = static_cast<float>(
        p.bend_amp * std::sin((static_cast<double>(x) - p.cx) * p.bend_freq + p.bend_phase));
  }
  const float ia = static_cast<float>(inv.a), ib = static_cast<float>(inv.b);
  const float ic = static_cast<float>(inv.c), id = static_cast<float>(inv.d);
  const float cx = static_cast<float>(p.cx), cy = static_cast<float>(p.cy);
  const float gcx = static_cast<float>(g.cx), gcy = static_cast<float>(g.cy);
  for (int64_t y = y0; y < y1; ++y) {
    const float uy0 = static_cast<float>(y) + 0.5f - cy;
    const float along = wave.along[static_cast<size_t>(y)];
    float* row = &ink[static_cast<size_t>(y * w)];
    for (int64_t x = x0; x < x1; ++x) {
      const float ux = static_cast<float>(x) + 0.5f + along - cx;
      const float uy = uy0 + wave.across[static_cast<size_t>(x)] + bend[static_cast<size_t>(x - x0)];
      const float c = g.Sample(gcx + ia * ux + ib * uy, gcy + ic * ux + id * uy);
      row[x] = c > row[x] ? c : row[x];
    }
  }
}

struct Pt {
  double x = 0, y = 0;
};

// Strokes a cubic Bezier whose x grows with t, `width` pixels wide and
// anti-aliased, one canvas column at a time: `apply(index, coverage 0..1)`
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
      for (int64_t y = y0; y < y1; ++y) {
        const double d = std::fabs(static_cast<double>(y) + 0.5 - yc) * cosine;
        const double c = std::clamp(r + 0.5 - d, 0.0, 1.0);
        if (c > 0) apply(static_cast<size_t>(y * w + col), static_cast<float>(c));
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

// Rounded and kept to 0..255 without branches: the values are noisy, so
// branches would be mispredicted at every other pixel.
uint8_t Channel(float v) {
  int i = static_cast<int>(v + 0.5f);
  i = i < 0 ? 0 : i;
  i = i > 255 ? 255 : i;
  return static_cast<uint8_t>(i);
}

}  // namespace

base::Result<CaptchaImage> DrawHardened(std::string_view text, int64_t dx, int64_t dy) {
  if (text.empty()) throw PreconditionError("captcha: DrawHardened with an empty text");
  if (FontFamily.empty()) throw PreconditionError("captcha: the font list is empty");
  if (dx < 1 || dy < 1) throw PreconditionError("captcha: DrawHardened on an empty canvas");
  base::Result<CaptchaImage> result;
  Generator g(static_cast<uint64_t>(PackageGenerator().NonNegative()));
  const double w = static_cast<double>(dx), h = static_cast<double>(dy);

  // The glyphs, each in its own font, at one rendering size (so the masks
  // are shared between pictures); their sizes then vary by the transform.
  const double size = std::max(6.0, h * 0.95);
  std::vector<std::shared_ptr<const GlyphMask>> masks;
  size_t next = 0;
  while (next < text.size()) {
    const char32_t ch = internal::DecodeRune(text, &next);
    auto font = RandFontFamily();
    if (!font.ok()) {
      result.status = font.status();
      break;
    }
    auto mask = Mask(*font, size, ch);
    if (!mask.ok()) {
      base::StdLog(mask.status.message());
      result.status = mask.status;
      break;
    }
    if (mask.value->has_ink) masks.push_back(std::move(mask.value));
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
    places[i].bend_freq = 2 * kPi / (masks[i]->iw * Uniform(g, 0.9, 1.6));
    places[i].bend_phase = Uniform(g, 0, 2 * kPi);
    overlap[i] = Uniform(g, 0.0, 0.08);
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
  if (row > 0) fit = std::min(fit, w * 0.9 / row);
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
  std::vector<float> ink(static_cast<size_t>(dx * dy), 0.0f);  // 0..255
  double left = (w - row) / 2 + Uniform(g, -0.4, 0.4) * std::max(0.0, w * 0.95 - row) / 2;
  for (size_t i = 0; i < masks.size(); ++i) {
    Placement& p = places[i];
    p.cx = left + p.half_w;
    const double natural = (masks[i]->from_baseline - mean_from_baseline) * fit;
    p.cy = h / 2 + natural + Uniform(g, -0.07, 0.07) * h;
    if (h > 2 * p.half_h) p.cy = std::clamp(p.cy, p.half_h, h - p.half_h);
    if (i + 1 < masks.size()) {
      left += 2 * p.half_w - overlap[i] * 2 * std::min(p.half_w, places[i + 1].half_w);
    }
    PaintGlyph(*masks[i], p, wave, dx, dy, ink);
  }

  // Strokes about as wide as the glyphs' own, one through the whole row and
  // one through half of it, then a thin cut in the background's colour.
  auto add = [&ink](size_t i, float c) { ink[i] = std::max(ink[i], c * 255.0f); };
  const bool first_rises = g.Below(2) == 0;
  {
    Pt curve[4];
    AcrossCurve(g, w, h, first_rises, curve);
    StrokeColumns(curve, stroke * Uniform(g, 0.65, 0.8), dx, dy, add);
  }
  {
    // The second stroke crosses only half the row, left or right, so that
    // most glyphs are crossed once and stay easy to read.
    Pt curve[4];
    AcrossCurve(g, w, h, !first_rises, curve);
    const double from = g.Below(2) == 0 ? 0 : 0.5;
    for (Pt& p : curve) p.x = w * from + p.x * 0.5;
    StrokeColumns(curve, stroke * Uniform(g, 0.55, 0.7), dx, dy, add);
  }
  {
    Pt curve[4];
    AcrossCurve(g, w, h, g.Below(2) == 0, curve);
    StrokeColumns(curve, Uniform(g, 1.0, 1.5), dx, dy,
                  [&ink](size_t i, float c) { ink[i] *= 1 - c; });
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

  CaptchaImage& img = result.value;
  img = NewCaptchaImage(dx, dy, Color{0, 0, 0, 255});
  const float ar = static_cast<float>(bg_a.r), ag = static_cast<float>(bg_a.g),
              ab = static_cast<float>(bg_a.b);
  const float br = static_cast<float>(bg_b.r - bg_a.r), bgg = static_cast<float>(bg_b.g - bg_a.g),
              bb = static_cast<float>(bg_b.b - bg_a.b);
  // The ink's colour per column as float top and top-to-bottom change.
  std::vector<float> ink_top(static_cast<size_t>(dx * 3)), ink_down(static_cast<size_t>(dx * 3));
  for (int64_t x = 0; x < dx; ++x) {
    const Rgb& t0 = top[static_cast<size_t>(x)];
    const Rgb& b0 = bottom[static_cast<size_t>(x)];
    float* t = &ink_top[static_cast<size_t>(x * 3)];
    float* d = &ink_down[static_cast<size_t>(x * 3)];
    t[0] = static_cast<float>(t0.r), t[1] = static_cast<float>(t0.g), t[2] = static_cast<float>(t0.b);
    d[0] = static_cast<float>(b0.r - t0.r), d[1] = static_cast<float>(b0.g - t0.g),
    d[2] = static_cast<float>(b0.b - t0.b);
  }
  // The smooth part of the colours (the ground with its blotches and tint,
  // the ink's colour) changes over many pixels: it is worked out once per
  // block of 2 x 2 pixels, and only the grain and the ink's coverage per
  // pixel. The grain comes from an xorshift generator of its own, seeded by
  // g, 16 bits a pixel.
  uint64_t grain_state = g.Next() | 1;
  uint64_t grain_bits = 0;
  int grain_left = 0;
  for (int64_t y = 0; y < dy; y += 2) {
    blend.Row(y);
    tint.Row(y);
    const float ty = dy > 1 ? static_cast<float>(y) / static_cast<float>(dy - 1) : 0;
    const int64_t rows = std::min<int64_t>(2, dy - y);
    for (int64_t x = 0; x < dx; x += 2) {
      const float* t0 = &ink_top[static_cast<size_t>(x * 3)];
      const float* d0 = &ink_down[static_cast<size_t>(x * 3)];
      const float ink_c[3] = {t0[0] + d0[0] * ty, t0[1] + d0[1] * ty, t0[2] + d0[2] * ty};
      const float f = blend.At(x);
      const float mix = (f + 1) * 0.5f, shade = f * 14;
      float t = tint.At(x);
      t = t > 0 ? t * 0.4f : 0;
      const float ground[3] = {ar + br * mix + shade, ag + bgg * mix + shade, ab + bb * mix + shade};
      // The rest in integers: per pixel only additions, one multiply per
      // channel and no float conversions but the coverage's.
      int tinted[3], ink_i[3];
      for (int c = 0; c < 3; ++c) {
        tinted[c] = static_cast<int>(ground[c] + (ink_c[c] - ground[c]) * t + 0.5f);
        ink_i[c] = Channel(ink_c[c]);
      }
      const int64_t cols = std::min<int64_t>(2, dx - x);
      for (int64_t ry = 0; ry < rows; ++ry) {
        const size_t at = static_cast<size_t>((y + ry) * dx + x);
        uint8_t* out = &img.nrgba[at * 4];
        for (int64_t rx = 0; rx < cols; ++rx, out += 4) {
          if (grain_left == 0) {
            grain_state ^= grain_state << 13;
            grain_state ^= grain_state >> 7;
            grain_state ^= grain_state << 17;
            grain_bits = grain_state;
            grain_left = 4;
          }
          const int bits = static_cast<int>(grain_bits & 0xFFFF);
          grain_bits >>= 16;
          --grain_left;
          // A shared offset of -16..15 and one of -4..3 for each channel.
          const int grain = (bits & 31) - 16;
          const int own[3] = {((bits >> 5) & 7) - 4, ((bits >> 8) & 7) - 4, ((bits >> 11) & 7) - 4};
          // Coverage 0..255 as 0..256, so that full coverage is the ink.
          int a = static_cast<int>(ink[at + static_cast<size_t>(rx)]);
          a = a > 255 ? 256 : a + (a >> 7);
          for (int c = 0; c < 3; ++c) {
            int bg = tinted[c] + grain + own[c];
            bg = bg < 0 ? 0 : bg;
            bg = bg > 255 ? 255 : bg;
            out[c] = static_cast<uint8_t>(bg + (((ink_i[c] - bg) * a + 128) >> 8));
          }
        }
      }
    }
  }
  return result;
}

}  // namespace glyphgate::captcha
