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
// a size's hinting set-up runs once. Used by one thread at a time.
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

 private:
  struct Face;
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
