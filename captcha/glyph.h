// The glyph rasteriser behind DrawText and DrawTextNoise, on FreeType.
// Internal to the image package (and its benchmark).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "captcha/fonts.h"
#include "captcha/image.h"

namespace glyphgate::captcha::internal {

// Renders single characters onto a canvas. Holds its own FreeType library,
// one face per font file and one sized face (FT_Size) per (font, size), so
// a size's hinting set-up runs once. Rendered glyphs are kept in a cache
// shared by all renderers, keyed by the font's generation, the size and the
// character. Used by one thread at a time.
class GlyphRenderer {
 public:
  GlyphRenderer();
  ~GlyphRenderer();
  GlyphRenderer(const GlyphRenderer&) = delete;
  GlyphRenderer& operator=(const GlyphRenderer&) = delete;

  // Draws character `ch` of `font` at `size` points (resolution dpi), fully
  // hinted and anti-aliased, with its baseline origin at pixel (x, y): the
  // coverage is blended source-over in colour `c`, clipped to the canvas. A
  // character the font lacks is drawn as glyph 0. Fails when the face cannot
  // be made or the glyph cannot be loaded.
  base::Status DrawChar(CaptchaImage& img, const std::shared_ptr<const Font>& font, double size,
                        char32_t ch, Color c, int64_t x, int64_t y);

  // DrawChar without the shared cache: always rasterises with FreeType.
  base::Status DrawCharFresh(CaptchaImage& img, const std::shared_ptr<const Font>& font,
                             double size, char32_t ch, Color c, int64_t x, int64_t y);

  // A glyph's 8-bit coverage: `rows` rows of `width` bytes, `pitch` bytes
  // apart from row_top, placed with its top-left at (origin x + left,
  // origin y - top).
  struct Coverage {
    const uint8_t* row_top = nullptr;
    int64_t pitch = 0, width = 0, rows = 0, left = 0, top = 0;
  };
  // A rendered glyph as the cache keeps it.
  struct GlyphBitmap;

 private:
  struct Face;
  // The size in 26.6 points for `size` points at dpi.
  static long CharSize(double size);
  // Rasterises `ch` of `font` at `char_size` with FreeType; `out` views the
  // face's glyph slot, valid until the next Render.
  base::Status Render(const std::shared_ptr<const Font>& font, long char_size, char32_t ch,
                      Coverage* out);
  static void Blend(CaptchaImage& img, const Coverage& g, Color c, int64_t x, int64_t y);
  void* library_ = nullptr;  // FT_Library
  std::unordered_map<std::string, std::unique_ptr<Face>> faces_;  // by path
};

// A renderer borrowed from a process-wide pool for one drawing call and
// handed back when this goes; a new one is made when none is free. Faces thus
// outlive the short-lived threads that serve connections, and a renderer is
// never used by two threads at once.
class PooledRenderer {
 public:
  PooledRenderer();
  ~PooledRenderer();
  PooledRenderer(const PooledRenderer&) = delete;
  PooledRenderer& operator=(const PooledRenderer&) = delete;
  GlyphRenderer* operator->() { return renderer_.get(); }

 private:
  std::unique_ptr<GlyphRenderer> renderer_;
};

// Checks that `bytes` parse as a font; the error names `path`.
base::Status CheckFont(const std::string& path, const std::string& bytes);

// Decodes the UTF-8 character at s[*i] and advances *i past it; a byte that
// starts no valid sequence gives U+FFFD and advances by one.
char32_t DecodeRune(std::string_view s, size_t* i);

}  // namespace glyphgate::captcha::internal
