/*
 * Renders single characters with FreeType and blends them onto a canvas. DrawChar first looks in
 * the shared GlyphCache under (generation, 26.6 size, character). On a miss, Render makes or
 * remakes the face for the font's path and picks a sized face. It then loads and renders the glyph
 * into a coverage view of the glyph slot, which DrawChar copies into an owned bitmap before
 * caching. Blend clips that coverage to the canvas and mixes it in. RendererPool lends renderers
 * under a mutex and PooledRenderer hands them back; FontChecker parses fonts under its own lock.
 */
#include "captcha/glyph.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace glyphgate::captcha::internal {

namespace {

// FreeType's own error texts, from its error list.
#undef FTERRORS_H_
// The error header expands each FT_ERRORDEF into a {code, text} pair and closes the array with a
// {0, nullptr} sentinel; undefining its include guard lets it be included again for this
// expansion.
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const struct {
  int code;
  const char* text;
} kFtErrors[] =
#include FT_ERRORS_H

std::string FtErrorText(FT_Error err) {
  // Stops at the sentinel, so a code not in the list gives "error <n>".
  for (const auto& e : kFtErrors) {
    if (e.text == nullptr) break;
    if (e.code == err) return e.text;
  }
  return "error " + std::to_string(err);
}

base::Status FtError(const std::string& what, FT_Error err) {
  // Out-of-memory maps to ResourceExhausted and every other code to InvalidArgument, both worded
  // "freetype: <what>: <text>".
  if (err == FT_Err_Out_Of_Memory) {
    return base::Status::ResourceExhausted("freetype: " + what + ": " + FtErrorText(err));
  }
  return base::Status::InvalidArgument("freetype: " + what + ": " + FtErrorText(err));
}

// Sized faces kept per face before the face is made afresh; a canvas uses
// seven text sizes (and five more for text noise).
constexpr size_t kMaxSizesPerFace = 48;


}  // namespace

struct GlyphRenderer::Face {
  std::shared_ptr<const Font> font;  // keeps the bytes the face reads alive
  FT_Face face = nullptr;
  std::unordered_map<FT_F26Dot6, FT_Size> sizes;  // owned by `face`

  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
  }
};

GlyphRenderer::GlyphRenderer(GlyphCache& glyphs) : glyphs_(glyphs) {
  FT_Library lib = nullptr;
  if (const FT_Error err = FT_Init_FreeType(&lib); err != 0) {
    // Only memory runs short here; each draw reports it (Face) rather
    // than the constructor throwing.
    init_error_ = FtError("init", err);
    return;
  }
  library_ = lib;
}

GlyphRenderer::~GlyphRenderer() {
  // Faces are released before the library that made them.
  faces_.clear();
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// Blends `g` in colour `c` with its origin at (x, y), clipped to the canvas:
// with coverage a (0..255) each channel becomes
// round((dst * (255 - a) + src * a) / 255).
void GlyphRenderer::Blend(CaptchaImage& img, const Coverage& g, Color c, int64_t x, int64_t y) {
  // bitmap_top counts upwards from the baseline while canvas rows grow downwards, hence y - top.
  // Example: left = -3 and width 10 on a canvas 100 wide gives col0 = 3 and col1 = 10, so only the
  // glyph's last seven columns are drawn.
  const int64_t left = x + g.left;
  const int64_t top = y - g.top;
  const int64_t col0 = std::max<int64_t>(0, -left);
  const int64_t col1 = std::min<int64_t>(g.width, img.width - left);
  const int64_t row0 = std::max<int64_t>(0, -top);
  const int64_t row1 = std::min<int64_t>(g.rows, img.height - top);
  if (col0 >= col1 || row0 >= row1) return;
  // Two channels per 32-bit multiply: R and B in one word, G and A in the
  // other, each in its own 16-bit lane (no lane overflows: 255 * 255 + 255
  // + 128 < 65536).
  static_assert(std::endian::native == std::endian::little);
  const uint32_t src_rb = c.r | (static_cast<uint32_t>(c.b) << 16);
  const uint32_t src_ga = c.g | (static_cast<uint32_t>(c.a) << 16);
  constexpr uint32_t kLanes = 0x00FF00FF;
  for (int64_t r = row0; r < row1; ++r) {
    const uint8_t* cov = g.row_top + r * g.pitch;
    uint8_t* dst = img.nrgba.data() + ((top + r) * img.width + left) * 4;
    int64_t col = col0;
#if defined(__SSE2__)
    // Four pixels at a time in 16-bit lanes, the same arithmetic.
    const __m128i zero = _mm_setzero_si128();
    // _mm_set_epi16 lists the highest lane first, so the lanes run r, g, b, a from low to high,
    // matching two RGBA pixels.
    const __m128i src = _mm_set_epi16(c.a, c.b, c.g, c.r, c.a, c.b, c.g, c.r);
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    for (; col + 4 <= col1; col += 4) {
      uint32_t a4;
      std::memcpy(&a4, cov + col, 4);
      // Four zero coverages leave those pixels untouched.
      if (a4 == 0) continue;
      __m128i a = _mm_cvtsi32_si128(static_cast<int>(a4));
      a = _mm_unpacklo_epi8(a, a);  // a0 a0 a1 a1 a2 a2 a3 a3
      a = _mm_unpacklo_epi16(a, a);  // each coverage four times
      const __m128i a_lo = _mm_unpacklo_epi8(a, zero), a_hi = _mm_unpackhi_epi8(a, zero);
      uint8_t* p = dst + col * 4;
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto mix = [&](__m128i dst16, __m128i a16) {
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(dst16, _mm_sub_epi16(full, a16)),
                                  _mm_mullo_epi16(src, a16));
        v = _mm_add_epi16(v, half);
        // Adding v >> 8 and shifting by 8 gives round(x / 255). Example: the largest sum, 255 *
        // 255 + 128 = 65153, gives (65153 + 254) >> 8 = 255; all of this fits in an unsigned
        // 16-bit lane.
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
      };
      const __m128i lo = mix(_mm_unpacklo_epi8(d, zero), a_lo);
      const __m128i hi = mix(_mm_unpackhi_epi8(d, zero), a_hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; col < col1; ++col) {
      const uint32_t a = cov[col];
      uint32_t px;
      std::memcpy(&px, dst + col * 4, 4);
      // R sits in bits 0..7 and B in bits 16..23, and G and A are shifted down into the same
      // lanes; the blend and rounding match the SSE2 path.
      uint32_t rb = (px & kLanes) * (255 - a) + src_rb * a + 0x00800080;
      uint32_t ga = ((px >> 8) & kLanes) * (255 - a) + src_ga * a + 0x00800080;
      // R and B are shifted back down into bytes 0 and 2, while G and A already sit in bytes 1 and
      // 3 after the shift and need only the ~kLanes mask.
      rb = ((rb + ((rb >> 8) & kLanes)) >> 8) & kLanes;
      ga = (ga + ((ga >> 8) & kLanes)) & ~kLanes;
      px = rb | ga;
      std::memcpy(dst + col * 4, &px, 4);
    }
  }
}

base::Status GlyphRenderer::DrawChar(CaptchaImage& img, const std::shared_ptr<const Font>& font,
                                     double size, char32_t ch, Color c, int64_t x, int64_t y) {
  const long char_size = CharSize(size);
  // A reread file has a new generation, so its old glyphs are never hit.
  const GlyphKey key{font->generation, char_size, ch};
  std::shared_ptr<const GlyphBitmap> glyph = glyphs_.Find(key);
  if (glyph == nullptr) {
    Coverage fresh;
    base::Status rendered = Render(font, char_size, ch, &fresh);
    if (!rendered.ok()) return rendered;
    auto copy = std::make_shared<GlyphBitmap>();
    copy->view = fresh;
    // Render's coverage points into the glyph slot, which the next Render overwrites. The copy
    // stores rows top first and tightly packed, so its pitch is the width even when FreeType's
    // pitch was negative.
    copy->bytes.resize(static_cast<size_t>(fresh.width * fresh.rows));
    for (int64_t r = 0; r < fresh.rows; ++r) {
      std::memcpy(copy->bytes.data() + r * fresh.width, fresh.row_top + r * fresh.pitch,
                  static_cast<size_t>(fresh.width));
    }
    copy->view.row_top = copy->bytes.data();
    copy->view.pitch = fresh.width;
    glyph = copy;
    // Insert may empty the full cache; `glyph` still holds this bitmap for the Blend below.
    glyphs_.Insert(key, glyph);
  }
  Blend(img, glyph->view, c, x, y);
  return base::Status::OK();
}

base::Status GlyphRenderer::DrawCharFresh(CaptchaImage& img,
                                          const std::shared_ptr<const Font>& font, double size,
                                          char32_t ch, Color c, int64_t x, int64_t y) {
  Coverage fresh;
  // Blends straight from the glyph slot, before any other Render can overwrite it.
  base::Status rendered = Render(font, CharSize(size), ch, &fresh);
  if (!rendered.ok()) return rendered;
  Blend(img, fresh, c, x, y);
  return base::Status::OK();
}

// Example: size 20 gives 20 * 72 / 72 * 64 = 1280. A size under 1/64 point is raised to 1.
long GlyphRenderer::CharSize(double size) {
  // The em square is size * dpi / 72 pixels, in 26.6.
  return std::max<long>(1, static_cast<long>(size * dpi / 72.0 * 64.0));
}

base::Status GlyphRenderer::Render(const std::shared_ptr<const Font>& font, long char_size,
                                   char32_t ch, Coverage* out) {
  if (library_ == nullptr) return init_error_;
  // operator[] inserts an empty entry for a new path, which is erased again if the face cannot be
  // made.
  std::unique_ptr<Face>& entry = faces_[font->path];
  if (entry == nullptr || entry->font->generation != font->generation) {
    // A face made from an older generation is dropped first, which also releases its shared font
    // bytes.
    entry.reset();
    auto face = std::make_unique<Face>();
    face->font = font;
    const FT_Error err = FT_New_Memory_Face(
        static_cast<FT_Library>(library_), reinterpret_cast<const FT_Byte*>(font->bytes.data()),
        static_cast<FT_Long>(font->bytes.size()), 0, &face->face);
    if (err != 0) {
      // Keeps the Face destructor from calling FT_Done_Face on a face that was never made.
      face->face = nullptr;
      faces_.erase(font->path);
      return FtError(font->path, err);
    }
    entry = std::move(face);
  }
  Face& f = *entry;

  // One sized face per size: the size's hinting set-up runs once.
  auto it = f.sizes.find(char_size);
  if (it == f.sizes.end()) {
    // Once 48 sizes are kept, every sized face is freed and the set starts over.
    if (f.sizes.size() >= kMaxSizesPerFace) {
      for (auto& [key, s] : f.sizes) FT_Done_Size(s);
      f.sizes.clear();
    }
    FT_Size s = nullptr;
    FT_Error err = FT_New_Size(f.face, &s);
    if (err != 0) return FtError(font->path, err);
    // FT_Set_Char_Size applies to the active size, so the new size object must be activated before
    // it is set.
    FT_Activate_Size(s);
    err = FT_Set_Char_Size(f.face, 0, char_size, static_cast<FT_UInt>(dpi),
                           static_cast<FT_UInt>(dpi));
    if (err != 0) {
      // A size that cannot be set is freed rather than kept.
      FT_Done_Size(s);
      return FtError(font->path, err);
    }
    it = f.sizes.emplace(char_size, s).first;
  } else {
    FT_Activate_Size(it->second);
  }

  // Glyph 0 when the font lacks the character; full (native) hinting,
  // outlines only, rendered to 8-bit coverage.
  const FT_UInt index = FT_Get_Char_Index(f.face, static_cast<FT_ULong>(ch));
  // FT_LOAD_NO_BITMAP skips embedded bitmap strikes, so every glyph comes from its outline.
  FT_Error err = FT_Load_Glyph(f.face, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP);
  if (err != 0) return FtError(font->path + ": load glyph " + std::to_string(index), err);
  FT_GlyphSlot slot = f.face->glyph;
  err = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL);
  if (err != 0) return FtError(font->path + ": render glyph " + std::to_string(index), err);
  const FT_Bitmap& bm = slot->bitmap;
  *out = Coverage{};
  // A glyph without ink, such as a space, leaves an empty coverage; Blend then returns at once.
  if (bm.rows == 0 || bm.width == 0) return base::Status::OK();
  // Blend reads one coverage byte per pixel, so only 256-level grey bitmaps are accepted.
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.num_grays != 256) {
    return base::Status::Internal("freetype: " + font->path + ": unexpected bitmap mode");
  }
  out->left = slot->bitmap_left;
  out->top = slot->bitmap_top;
  out->width = bm.width;
  out->rows = bm.rows;
  out->pitch = bm.pitch;
  // A negative pitch stores the rows bottom first.
  out->row_top =
      bm.pitch >= 0 ? bm.buffer : bm.buffer + static_cast<int64_t>(bm.rows - 1) * -bm.pitch;
  return base::Status::OK();
}

// Renderers kept for reuse; a burst beyond this many makes extra ones that
// are dropped afterwards.
constexpr size_t kMaxPooled = 64;

RendererPool::RendererPool() = default;

RendererPool::~RendererPool() = default;

// The lock covers only the pop; a new renderer is built outside it.
std::unique_ptr<GlyphRenderer> RendererPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<GlyphRenderer> renderer = std::move(free_.back());
      free_.pop_back();
      return renderer;
    }
  }
  return std::make_unique<GlyphRenderer>(glyphs_);
}

void RendererPool::Give(std::unique_ptr<GlyphRenderer> renderer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Past 64 free renderers, the returned one is destroyed together with its faces.
  if (free_.size() < kMaxPooled) free_.push_back(std::move(renderer));
}

PooledRenderer::PooledRenderer(RendererPool& pool) : pool_(pool), renderer_(pool.Take()) {}

PooledRenderer::~PooledRenderer() { pool_.Give(std::move(renderer_)); }

FontChecker::~FontChecker() {
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// The lock covers the whole check, since the library is shared. A failed init leaves library_
// null, so the next call tries again.
base::Status FontChecker::Check(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (library_ == nullptr) {
    FT_Library lib = nullptr;
    if (const FT_Error err = FT_Init_FreeType(&lib); err != 0) return FtError("init", err);
    library_ = lib;
  }
  FT_Face face = nullptr;
  const FT_Error err =
      FT_New_Memory_Face(static_cast<FT_Library>(library_),
                         reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face);
  if (err != 0) return FtError(path, err);
  // The face only proves that the bytes parse, so it is freed at once.
  FT_Done_Face(face);
  return base::Status::OK();
}

}  // namespace glyphgate::captcha::internal
