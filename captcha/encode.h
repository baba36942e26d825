// Image encoders for the captcha canvas: PNG, JPEG and GIF files written to a
// byte sink.
//
// Every encoder takes the canvas as `rgba`: width * height pixels of four
// bytes R, G, B, A (not premultiplied), rows from top to bottom with nothing
// between them. Each encoder builds the whole file in memory and hands it to
// the sink in one Write, so an encoder failure writes nothing, and a sink
// failure is returned unchanged (whatever the sink took before it failed stays
// written). All three are safe to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>

#include "base/sink.h"
#include "base/status.h"

namespace glyphgate::captcha {

// Writes a PNG file, 8 bits per channel: truecolour without alpha when every
// pixel has A = 255, truecolour with alpha otherwise; zlib's default
// compression. Fails (writing nothing) for an empty canvas or a side above
// 2^31 - 1.
base::Status EncodePNG(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height);

// Writes a baseline JPEG file (YCbCr, 4:2:0 chroma subsampling) at `quality`
// on the 1..100 scale (values outside are clamped; 100 makes every
// quantisation step 1). Alpha is ignored. Fails, writing nothing, when a side
// is 65536 or more, or when the canvas is empty.
base::Status EncodeJPEG(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height,
                        int quality);

// Writes a single-image GIF file whose global colour table is the Plan 9
// palette; the pixels are reduced to it with Floyd-Steinberg error diffusion
// (nearest colour by squared RGB distance). A pixel that is not opaque is
// taken as composited over black. Fails, writing nothing, when a side is
// 65536 or more, or when the canvas is empty.
base::Status EncodeGIF(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height);

// The fixed 256-colour Plan 9 palette as {R, G, B} triples. Entry
// ((r*4 + v)*4 + g)*4 + b for r, v, g, b in 0..3 is the grey 17v when
// r = g = b = 0, and otherwise (r, g, b) scaled by 17(4d + v)/d, where d is
// the largest of r, g, b.
const std::array<std::array<uint8_t, 3>, 256>& Plan9Palette();

}  // namespace glyphgate::captcha
