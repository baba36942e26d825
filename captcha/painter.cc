/*
 * Makes painters: the constructor seeds both generators from the options, the package one from the
 * clock when no seed is given, and hands the failure reporter to the font family.
 */
#include "captcha/painter.h"

#include <utility>

namespace glyphgate::captcha {

Painter::Painter(PainterOptions options)
    : package_(options.package_seed.value_or(ClockSeed())), process_(options.process_seed) {
  fonts_.SetFailureReporter(options.failure_reporter);
}

Painter::~Painter() = default;

base::StatusOr<std::unique_ptr<Painter>> Painter::FromFontDir(const std::string& dir_path,
                                                              const std::string& suffix,
                                                              PainterOptions options) {
  auto painter = std::make_unique<Painter>(std::move(options));
  // On a read failure the new painter is destroyed and only the status is returned.
  if (base::Status read = painter->fonts().ReadFonts(dir_path, suffix); !read.ok()) return read;
  return painter;
}

}  // namespace glyphgate::captcha
