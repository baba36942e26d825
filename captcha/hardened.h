// The hardened captcha picture: meant to cost an OCR attacker far more than
// the classic one while a person still reads it at a glance.
//
// What an attacker relies on, and what this picture takes away:
//   - separating text from background and lines by colour: the ink's colour
//     is a smooth field over the whole canvas (it changes inside a glyph), the
//     interference strokes take their colour from the same field, so a stroke
//     and the glyph it crosses have the same colour where they meet, and the
//     background is tinted with that field in blotches;
//   - removing lines by stroke width (morphological opening): the strokes are
//     as wide as the glyphs' own strokes, measured on the rendered glyphs;
//   - cutting the text into characters by gaps (connected components,
//     projection profiles): the glyphs touch or overlap their neighbours, two
//     long strokes join them all, and a thin cut in the background's colour
//     splits strokes where no glyph boundary is;
//   - matching shapes the engine was trained on: each glyph is rotated,
//     sheared, scaled and bent, and the whole ink layer is waved.
// The glyphs stay large (about 3/4 of the height), dark on light, in bold
// fonts, and the distortions stay within what a reader takes for handwriting
// slant.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "captcha/image.h"

namespace glyphgate::captcha {

// The JPEG quality the hardened picture is sent at. Below 100 on purpose:
// the textured background costs far more bytes at 100, and the block noise
// of a lower quality only blurs the edges an attacker's threshold would use.
inline constexpr int kHardenedJpegQuality = 90;

// Draws `text` (UTF-8; a bad byte counts as U+FFFD) as a hardened picture on
// a new dx x dy canvas. Every random choice comes from one per-call
// generator seeded by a draw from the package generator, and the fonts from
// RandFontFamily, so reseeding the package generator repeats a picture. Any
// size from 1 x 1 is drawn (a tiny canvas just clips). A font or glyph
// failure is logged (standard logger) and returned as the status; `value`
// holds the picture with the glyphs drawn before it (strokes and background
// always). Throws PreconditionError for an empty text, an empty FontFamily or
// a side under 1.
base::Result<CaptchaImage> DrawHardened(std::string_view text, int64_t dx, int64_t dy);

}  // namespace glyphgate::captcha
