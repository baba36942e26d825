// The captcha image endpoint's helpers: the random choice of interference
// lines, and the image sizes the drawing can take. The endpoint itself is
// Get (server/handlers.h), in get.cc.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "captcha/image.h"

namespace glyphgate::server {

// The number of straight lines: n / 40 + 1 for n a draw below 100 from the
// process-wide generator, so 1 or 2 (each 40 %) or 3 (20 %).
int64_t GetRandLine();

// Whether the curved line is the sine line: a draw below 100 from the
// process-wide generator is below 50.
bool Rand();

// Get's layers under the text, in Get's order: a dx x dy canvas in a random
// light colour, noise, GetRandLine() straight lines, then the sine line or
// the hollow line as Rand() decides.
captcha::CaptchaImage DrawBackdrop(int64_t dx, int64_t dy);

// OK when a dx x dy image can be drawn and encoded as Get does it: the lines
// need dx >= 20 (hollow line) and dy >= 4 (sine line, straight lines), the
// sine line needs dy != dx / 2, and JPEG takes sides below 65536. Otherwise
// an error naming the size and what it breaks; start-up stops on it.
base::Status CheckImageSize(int64_t dx, int64_t dy);

}  // namespace glyphgate::server
