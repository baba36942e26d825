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
//     0.6 to 0.8 times as wide as the glyphs' own strokes, measured on the
//     rendered glyphs, so an opening that removes them eats the glyphs;
//   - cutting the text into characters by gaps (connected components,
//     projection profiles, fixed slots): the glyphs touch or overlap their
//     neighbours, the row sits anywhere near the middle, one stroke joins
//     the whole row and another half of it, and a thin cut in the
//     background's colour splits strokes where no glyph ends;
//   - matching shapes the engine was trained on: each glyph is rotated,
//     sheared, scaled and bent, and the row of glyphs is waved as one;
//   - voting over several pictures of one answer: the row's width, the
//     overlaps, each glyph's height and slant, the colours and the strokes
//     are drawn afresh for every picture, so that one picture's reading
//     says little about the next one's.
// The glyphs stay large (about 3/4 of the height), dark on light, and the
// distortions stay within what a reader takes for a slanted hand. The
// strokes cross the row on a slant rather than along it, where they would
// hide the tops of lower-case letters from a person too.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "captcha/glyph.h"
#include "captcha/image.h"

namespace glyphgate::captcha {

class Painter;

namespace internal {

// One glyph's coverage cut to its ink, as the hardened picture lays it out
// (defined in hardened.cc).
struct GlyphMask;

// Rendering a mask (a scratch canvas, a scan for the ink) costs more than
// the rest of a picture, and the same few hundred (font, character) pairs
// come back all the time: a painter keeps them, shared by all threads, keyed
// by the size in 1/64 pixel. 22 fonts x 33 characters fit, about 2 KiB each.
using MaskCache = GlyphKeyedCache<GlyphMask, 4096>;

}  // namespace internal

// The JPEG quality the hardened picture is sent at. Below 100 on purpose:
// the textured background costs far more bytes at 100, and the block noise
// of a lower quality only blurs the edges an attacker's threshold would use.
inline constexpr int kHardenedJpegQuality = 90;

// Draws `text` (UTF-8; a bad byte counts as U+FFFD) as a hardened picture on
// a new dx x dy canvas in `*picture`, with `painter`'s fonts and caches.
// Every random choice comes from one per-call generator seeded by a draw
// from the painter's package generator, and the fonts from its RandFont, so
// reseeding the package generator repeats a picture. Any size from 1 x 1 is
// drawn (a tiny canvas just clips). A font or glyph failure is reported
// (FontFamily::ReportFailure, captcha/fonts.h) and returned; `*picture` is
// drawn all the same, with the glyphs before the failing one (strokes and
// background always). Throws PreconditionError for an empty text, an empty
// font list or a side under 1.
base::Status DrawHardened(Painter& painter, std::string_view text, int64_t dx, int64_t dy,
                          CaptchaImage* picture);

}  // namespace glyphgate::captcha
