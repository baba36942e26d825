// The glyph rasteriser behind DrawText and DrawTextNoise, on FreeType.
// Internal to the image package (and its benchmark).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Rendered glyphs (or what is made of them) shared by all threads, so that
// a hit skips the renderer. Bounded: when it holds kMaxEntries it is emptied, and old generations and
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

// A glyph's 8-bit coverage: `rows` rows of `width` bytes, `pitch` bytes
// apart from row_top, placed with its top-left at (origin x + left,
// origin y - top).
struct GlyphCoverage {
  const uint8_t* row_top = nullptr;
  int64_t pitch = 0, width = 0, rows = 0, left = 0, top = 0;
};

// A rendered glyph as the cache keeps it: its coverage bytes and a view of
// them.
struct GlyphBitmap {
  GlyphCoverage view;
  std::vector<uint8_t> bytes;
};

// Rendered glyphs shared by all renderers of one painter; 22 fonts x 12
// sizes x 31 characters fit, at about 1 KiB each. A font's generation is
// unique within its FontFamily only, so a cache serves the fonts of one
// family: the painter's.
using GlyphCache = GlyphKeyedCache<GlyphBitmap, 16384>;

// Renders single characters onto a canvas. Holds its own FreeType library,
// one face per font file and one sized face (FT_Size) per (font, size), so
// a size's hinting set-up runs once. Rendered glyphs are kept in `glyphs`,
// shared with the other renderers of the same painter and keyed by the
// font's generation, the size and the character; `glyphs` must outlive the
// renderer. Used by one thread at a time.
class GlyphRenderer {
 public:
  using Coverage = GlyphCoverage;

  explicit GlyphRenderer(GlyphCache& glyphs);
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

 private:
  struct Face;
  // The size in 26.6 points for `size` points at dpi.
  static long CharSize(double size);
  // Rasterises `ch` of `font` at `char_size` with FreeType; `out` views the
  // face's glyph slot, valid until the next Render.
  base::Status Render(const std::shared_ptr<const Font>& font, long char_size, char32_t ch,
                      Coverage* out);
  static void Blend(CaptchaImage& img, const Coverage& g, Color c, int64_t x, int64_t y);
  GlyphCache& glyphs_;
  // FT_Library, one per renderer: FreeType keeps no process-wide state, and
  // a library is used by one thread at a time. Null when FreeType could not
  // start.
  void* library_ = nullptr;
  base::Status init_error_;  // why library_ is null
  std::unordered_map<std::string, std::unique_ptr<Face>> faces_;  // by path
};

// The renderers of one painter and the glyphs they share. Renderers are lent
// for one drawing call and handed back (PooledRenderer); a new one is made
// when none is free. Faces thus outlive the short-lived threads that serve
// connections, and a renderer is never used by two threads at once. Safe to
// share between threads.
class RendererPool {
 public:
  RendererPool();
  ~RendererPool();
  RendererPool(const RendererPool&) = delete;
  RendererPool& operator=(const RendererPool&) = delete;

  GlyphCache& glyphs() { return glyphs_; }

 private:
  friend class PooledRenderer;
  std::unique_ptr<GlyphRenderer> Take();
  void Give(std::unique_ptr<GlyphRenderer> renderer);

  // Declared first: the renderers below hold a reference to it.
  GlyphCache glyphs_;
  std::mutex mu_;
  std::vector<std::unique_ptr<GlyphRenderer>> free_;
};

// A renderer borrowed from `pool` for one drawing call and handed back when
// this goes. The pool must outlive it.
class PooledRenderer {
 public:
  explicit PooledRenderer(RendererPool& pool);
  ~PooledRenderer();
  PooledRenderer(const PooledRenderer&) = delete;
  PooledRenderer& operator=(const PooledRenderer&) = delete;
  GlyphRenderer* operator->() { return renderer_.get(); }

 private:
  RendererPool& pool_;
  std::unique_ptr<GlyphRenderer> renderer_;
};

}  // namespace glyphgate::captcha::internal
