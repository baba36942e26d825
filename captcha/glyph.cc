#include "captcha/glyph.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace glyphgate::captcha::internal {

namespace {

// FreeType's own error texts, from its error list.
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const struct {
  int code;
  const char* text;
} kFtErrors[] =
#include FT_ERRORS_H

std::string FtErrorText(FT_Error err) {
  for (const auto& e : kFtErrors) {
    if (e.text == nullptr) break;
    if (e.code == err) return e.text;
  }
  return "error " + std::to_string(err);
}

base::Status FtError(const std::string& what, FT_Error err) {
  return base::Status::Error("freetype: " + what + ": " + FtErrorText(err));
}

// Sized faces kept per face before the face is made afresh; a canvas uses
// seven text sizes (and five more for text noise).
constexpr size_t kMaxSizesPerFace = 48;

// source-over of an opaque uniform colour with 8-bit coverage `a`, rounded:
// dst * (255 - a) / 255 + src * a / 255.
inline uint8_t Blend(uint8_t dst, uint8_t src, unsigned a) {
  unsigned t = dst * (255 - a) + src * a + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace

struct GlyphRenderer::Face {
  std::shared_ptr<const Font> font;  // keeps the bytes the face reads alive
  FT_Face face = nullptr;
  std::unordered_map<FT_F26Dot6, FT_Size> sizes;  // owned by `face`

  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
  }
};

GlyphRenderer::GlyphRenderer() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) throw std::bad_alloc();
  library_ = lib;
}

GlyphRenderer::~GlyphRenderer() {
  faces_.clear();
  FT_Done_FreeType(static_cast<FT_Library>(library_));
}

base::Status GlyphRenderer::DrawChar(CaptchaImage& img, const std::shared_ptr<const Font>& font,
                                     double size, char32_t ch, Color c, int64_t x, int64_t y) {
  std::unique_ptr<Face>& entry = faces_[font->path];
  if (entry == nullptr || entry->font->generation != font->generation) {
    entry.reset();
    auto face = std::make_unique<Face>();
    face->font = font;
    const FT_Error err = FT_New_Memory_Face(
        static_cast<FT_Library>(library_), reinterpret_cast<const FT_Byte*>(font->bytes.data()),
        static_cast<FT_Long>(font->bytes.size()), 0, &face->face);
    if (err != 0) {
      face->face = nullptr;
      faces_.erase(font->path);
      return FtError(font->path, err);
    }
    entry = std::move(face);
  }
  Face& f = *entry;

  // The em square is size * dpi / 72 pixels, in 26.6.
  const FT_F26Dot6 char_size = std::max<FT_F26Dot6>(1, static_cast<FT_F26Dot6>(size * dpi / 72.0 * 64.0));
  auto it = f.sizes.find(char_size);
  if (it == f.sizes.end()) {
    if (f.sizes.size() >= kMaxSizesPerFace) {
      for (auto& [key, s] : f.sizes) FT_Done_Size(s);
      f.sizes.clear();
    }
    FT_Size s = nullptr;
    FT_Error err = FT_New_Size(f.face, &s);
    if (err != 0) return FtError(font->path, err);
    FT_Activate_Size(s);
    err = FT_Set_Char_Size(f.face, 0, char_size, static_cast<FT_UInt>(dpi),
                           static_cast<FT_UInt>(dpi));
    if (err != 0) {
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
  FT_Error err = FT_Load_Glyph(f.face, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP);
  if (err != 0) return FtError(font->path + ": load glyph " + std::to_string(index), err);
  FT_GlyphSlot slot = f.face->glyph;
  err = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL);
  if (err != 0) return FtError(font->path + ": render glyph " + std::to_string(index), err);
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.rows == 0 || bm.width == 0) return base::Status::OK();
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.num_grays != 256) {
    return base::Status::Error("freetype: " + font->path + ": unexpected bitmap mode");
  }

  // Place the bitmap's top-left at (x + left, y - top) and clip it.
  const int64_t left = x + slot->bitmap_left;
  const int64_t top = y - slot->bitmap_top;
  const int64_t col0 = std::max<int64_t>(0, -left);
  const int64_t col1 = std::min<int64_t>(bm.width, img.width - left);
  const int64_t row0 = std::max<int64_t>(0, -top);
  const int64_t row1 = std::min<int64_t>(bm.rows, img.height - top);
  if (col0 >= col1 || row0 >= row1) return base::Status::OK();
  const uint8_t sr = c.R, sg = c.G, sb = c.B, sa = c.A;
  // A negative pitch stores the rows bottom first.
  const uint8_t* row_top =
      bm.pitch >= 0 ? bm.buffer : bm.buffer + static_cast<int64_t>(bm.rows - 1) * -bm.pitch;
  for (int64_t r = row0; r < row1; ++r) {
    const uint8_t* cov = row_top + r * bm.pitch;
    uint8_t* dst = img.nrgba.data() + ((top + r) * img.width + left) * 4;
    for (int64_t col = col0; col < col1; ++col) {
      const unsigned a = cov[col];
      if (a == 0) continue;
      uint8_t* p = dst + col * 4;
      if (a == 255) {
        p[0] = sr;
        p[1] = sg;
        p[2] = sb;
        p[3] = sa;
      } else {
        p[0] = Blend(p[0], sr, a);
        p[1] = Blend(p[1], sg, a);
        p[2] = Blend(p[2], sb, a);
        p[3] = Blend(p[3], sa, a);
      }
    }
  }
  return base::Status::OK();
}

namespace {

struct RendererPool {
  std::mutex mu;
  std::vector<std::unique_ptr<GlyphRenderer>> free;
};

// Renderers kept for reuse; a burst beyond this many makes extra ones that
// are dropped afterwards.
constexpr size_t kMaxPooled = 64;

// Never destroyed: request threads may still draw while the process exits.
RendererPool& Pool() {
  static RendererPool* pool = new RendererPool;
  return *pool;
}

}  // namespace

PooledRenderer::PooledRenderer() {
  RendererPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.free.empty()) {
      renderer_ = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (renderer_ == nullptr) renderer_ = std::make_unique<GlyphRenderer>();
}

PooledRenderer::~PooledRenderer() {
  RendererPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.free.size() < kMaxPooled) pool.free.push_back(std::move(renderer_));
}

base::Status CheckFont(const std::string& path, const std::string& bytes) {
  static std::mutex mu;
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) throw std::bad_alloc();
    return l;
  }();
  std::lock_guard<std::mutex> lock(mu);
  FT_Face face = nullptr;
  const FT_Error err =
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face);
  if (err != 0) return FtError(path, err);
  FT_Done_Face(face);
  return base::Status::OK();
}

char32_t DecodeRune(std::string_view s, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t at = *i;
  const unsigned b0 = byte(at);
  if (b0 < 0x80) {
    *i = at + 1;
    return b0;
  }
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *i = at + 1;
    return 0xFFFD;
  }
  if (at + n > s.size()) {
    *i = at + 1;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned b = byte(at + k);
    if (b < lo || b > hi) {
      *i = at + 1;
      return 0xFFFD;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  *i = at + n;
  return cp;
}

}  // namespace glyphgate::captcha::internal
