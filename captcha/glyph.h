// The glyph rasteriser behind DrawText and DrawTextNoise, on FreeType.
// Internal to the image package (and its benchmark).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "captcha/fonts.h"
#include "captcha/image.h"

namespace glyphgate::captcha::internal {

// What a rendered glyph is kept under: the font's generation (a changed
// file is a new generation), the size in the cache's own unit and the
// character. Rendering is deterministic for that key.
struct GlyphKey {
  uint64_t generation;
  int64_t size;
  char32_t ch;
  bool operator==(const GlyphKey&) const = default;
};

// Rendered glyphs shared by all threads, so that a hit skips the renderer.
// Bounded: when it holds kMaxEntries it is emptied, and old generations and
// rare sizes go with the rest. Entries are immutable once inserted.
template <class T, size_t kMaxEntries>
class GlyphKeyedCache {
 public:
  std::shared_ptr<const T> Find(const GlyphKey& key) {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  void Insert(const GlyphKey& key, std::shared_ptr<const T> value) {
    std::unique_lock lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(key, std::move(value));
  }

 private:
  struct Hash {
    size_t operator()(const GlyphKey& k) const {
      uint64_t h = k.generation * 0x9e3779b97f4a7c15ULL;
      h ^= static_cast<uint64_t>(k.size) + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
      h ^= static_cast<uint64_t>(k.ch) + 0x85ebca6b + (h << 6) + (h >> 2);
      return static_cast<size_t>(h);
    }
  };
  std::shared_mutex mu_;
  std::unordered_map<GlyphKey, std::shared_ptr<const T>, Hash> map_;
};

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
  void* library_ = nullptr;  // FT_Library; null when FreeType could not start
  base::Status init_error_;  // why library_ is null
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

}  // namespace glyphgate::captcha::internal
