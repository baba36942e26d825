// A painter's font list (FontFamily): where the captcha glyphs are drawn
// from, the random font pick, the font files kept in memory, and where a
// font failure is reported. DrawText and DrawTextNoise themselves are
// CaptchaImage operations (captcha/image.h, captcha/text.cc); the painter
// that owns the list is captcha/painter.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_cache.h"
#include "base/status.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

// The glyph resolution in dots per inch. It stands for the command-line
// option "dpi" ("screen resolution in Dots Per Inch", default 72), which the
// service never parses: one point of font size is one pixel.
inline constexpr double dpi = 72;

// One font file's bytes as read at one moment, known to parse. Shared,
// read-only; `generation` is unique to each read of one FontFamily.
struct Font {
  std::string path;
  uint64_t generation = 0;
  std::string bytes;
};

// Where a font failure (a font that cannot be read or parsed, a glyph that
// cannot be drawn) is reported as it happens, besides being returned. The
// package prints nothing itself: the program sets the reporter, before any
// drawing, to its standard logger; unset, failures are only returned.
using FontFailureReporter = void (*)(std::string_view message);

namespace internal {

// Checks that font files parse, with a FreeType library of its own made at
// the first check that can have it (a failure to make it is that check's
// error, and the next check tries again). Safe to share between threads:
// checks take turns.
class FontChecker {
 public:
  FontChecker() = default;
  ~FontChecker();
  FontChecker(const FontChecker&) = delete;
  FontChecker& operator=(const FontChecker&) = delete;

  // Checks that `bytes` parse as a font; the error names `path`.
  base::Status Check(const std::string& path, const std::string& bytes);

 private:
  std::mutex mu_;
  void* library_ = nullptr;  // FT_Library
};

}  // namespace internal

// Font file paths in the order added, and the fonts read from them. Empty
// when made; filled during start-up (ReadFonts, Add) and only read
// afterwards, without a lock: adding while another thread draws is not
// allowed. Everything else is safe to share between threads.
class FontFamily {
 public:
  FontFamily() = default;
  FontFamily(const FontFamily&) = delete;
  FontFamily& operator=(const FontFamily&) = delete;

  // Lists `dir_path` (all entries, sorted in byte order) and appends
  // dir_path + "/" + name for every entry that is not a directory (a
  // symbolic link counts as a file) and whose name, upper-cased (Unicode),
  // ends with `suffix` upper-cased. A directory that cannot be opened or
  // listed returns "open <dir>: <reason>" and leaves the list unchanged; a
  // directory with no match is no error.
  base::Status ReadFonts(const std::string& dir_path, const std::string& suffix);

  // Appends the paths in their order.
  void Add(const std::vector<std::string>& font_paths);
  void Add(std::initializer_list<std::string> font_paths);

  const std::vector<std::string>& paths() const { return paths_; }
  bool empty() const { return paths_.empty(); }

  // Picks a path with a draw from `r` below the length of the list (throws
  // PreconditionError when it is empty) and gives its font. The file is
  // checked with one stat per pick: its bytes are kept in memory and read
  // again only when the file's identity (device, inode), size or
  // modification time changed, so a changed file is drawn in its new form
  // and a removed one fails. A file that cannot be read or parsed is
  // reported (ReportFailure) and returned as the error.
  base::StatusOr<std::shared_ptr<const Font>> RandFont(SharedGenerator& r);

  // Sets the reporter (null: none). A failed pick is reported twice, once by
  // RandFont and once by the drawing call that asked for the font.
  void SetFailureReporter(FontFailureReporter report);
  // Passes `message` to the reporter, if one is set.
  void ReportFailure(std::string_view message) const;

 private:
  base::StatusOr<std::shared_ptr<const Font>> Load(const std::string& path);

  std::vector<std::string> paths_;
  base::FileCache<Font> files_;  // by path
  std::atomic<uint64_t> generation_{0};
  std::atomic<FontFailureReporter> reporter_{nullptr};
  internal::FontChecker checker_;
};

}  // namespace glyphgate::captcha
