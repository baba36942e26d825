// Painter: everything a captcha picture is drawn with that outlives one
// drawing — the font list and the font files kept in memory, the glyph
// renderers and the glyphs and masks they made, the font failure reporter,
// and the two generators shared by all drawings (captcha/rand.h).
//
// The service makes one at start-up and draws every picture with it; a test
// or a benchmark makes its own, side by side with any other, and nothing
// outlives it. Drawing from many threads at once is safe; the font list is
// filled before the first drawing and not changed afterwards
// (captcha/fonts.h). The painter must outlive every drawing that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "captcha/fonts.h"
#include "captcha/glyph.h"
#include "captcha/hardened.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

struct PainterOptions {
  // The package generator `r`'s seed; none: the clock (ClockSeed) when the
  // painter is made.
  std::optional<uint64_t> package_seed = std::nullopt;
  // The process-wide generator's seed.
  uint64_t process_seed = 1;
  // Where font failures go (captcha/fonts.h); null: they are only returned.
  FontFailureReporter failure_reporter = nullptr;
};

class Painter {
 public:
  // A painter with no fonts yet (fonts().Add, fonts().ReadFonts).
  explicit Painter(PainterOptions options = {});
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // A painter whose fonts are the entries of `dir_path` that
  // FontFamily::ReadFonts takes for `suffix` (none is no error). Fails with
  // ReadFonts' error ("open <dir>: <reason>") when the directory cannot be
  // listed.
  static base::StatusOr<std::unique_ptr<Painter>> FromFontDir(const std::string& dir_path,
                                                              const std::string& suffix,
                                                              PainterOptions options = {});

  FontFamily& fonts() { return fonts_; }
  // The package generator `r`: every draw of the canvas, colour, line and
  // glyph operations that names no other generator.
  SharedGenerator& package_generator() { return package_; }
  // The process-wide generator: Random and the classic picture's line
  // choices.
  SharedGenerator& process_generator() { return process_; }

  // The parts only the package's own drawing code uses.
  internal::RendererPool& renderers() { return renderers_; }
  internal::MaskCache& masks() { return masks_; }

 private:
  FontFamily fonts_;
  SharedGenerator package_;
  SharedGenerator process_;
  internal::RendererPool renderers_;
  internal::MaskCache masks_;
};

}  // namespace glyphgate::captcha
