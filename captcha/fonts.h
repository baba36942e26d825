// The font list the captcha glyphs are drawn from, the random font pick, and
// where a font failure is reported. DrawText and DrawTextNoise themselves
// are CaptchaImage operations (captcha/image.h, captcha/text.cc).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace glyphgate::captcha {

// Font file paths in the order added. Empty at start; filled during
// start-up (ReadFonts, SetFontFamily) and only read afterwards, without a
// lock.
extern std::vector<std::string> font_family;

// The glyph resolution in dots per inch. It stands for the command-line
// option "dpi" ("screen resolution in Dots Per Inch", default 72), which the
// service never parses: one point of font size is one pixel.
inline constexpr double dpi = 72;

// Lists `dir_path` (all entries, sorted in byte order) and appends
// dir_path + "/" + name to font_family for every entry that is not a directory
// (a symbolic link counts as a file) and whose name, upper-cased (Unicode),
// ends with `suffix` upper-cased. A directory that cannot be opened or listed
// returns "open <dir>: <reason>" and leaves font_family unchanged; a directory
// with no match is no error.
base::Status ReadFonts(const std::string& dir_path, const std::string& suffix);

// Appends the paths to font_family in their order.
void SetFontFamily(const std::vector<std::string>& font_paths);
void SetFontFamily(std::initializer_list<std::string> font_paths);

// One font file's bytes as read at one moment, known to parse. Shared,
// read-only; `generation` is unique to each read.
struct Font {
  std::string path;
  uint64_t generation = 0;
  std::string bytes;
};

// Picks a path with a draw below the length of font_family (throws
// PreconditionError when it is empty) and gives its font. The file is
// checked with one stat per pick: its bytes are kept in memory and read again
// only when the file's identity (device, inode), size or modification time
// changed, so a changed file is drawn in its new form and a removed one
// fails. A file that cannot be read or parsed is reported
// (ReportFontFailure) and returned as the error.
base::StatusOr<std::shared_ptr<const Font>> RandFontFamily();

// Where a font failure (a font that cannot be read or parsed, a glyph that
// cannot be drawn) is reported as it happens, besides being returned. The
// package prints nothing itself: the program sets the reporter at start-up,
// before any drawing, to its standard logger; unset, failures are only
// returned. A failed pick is reported twice, once by RandFontFamily and once
// by the drawing call that asked for the font.
using FontFailureReporter = void (*)(std::string_view message);
void SetFontFailureReporter(FontFailureReporter report);
// Passes `message` to the reporter, if one is set.
void ReportFontFailure(std::string_view message);

}  // namespace glyphgate::captcha
