// The helpers of the endpoints that draw a captcha's answer (/get, /audio):
// the answer fetch they share, and the image sizes the drawing can take.
// The endpoints themselves are Get and Audio (server/handlers.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/message.h"
#include "server/service.h"

namespace glyphgate::server {

// The answer for `hash`, counted as one of its draws (the limits'
// Draw), for /get and /audio alike. When there is none to draw, `res` is
// already the reply and the status says why: kResourceExhausted for a
// refused draw (429), kNotFound for an unknown or malformed hash (404),
// the store's error for a store failure, which is logged, counted in the
// metrics and answered 503 "store unavailable" with Retry-After 1.
base::StatusOr<std::string> DrawAnswerOrReply(Service& service, std::string_view hash,
                                               http::Response& res);

// OK when a dx x dy image can be drawn and encoded as Get does it: the lines
// need dx >= 20 (hollow line) and dy >= 4 (sine line, straight lines), the
// sine line needs dy != dx / 2, and JPEG takes sides below 65536. Otherwise
// an error naming the size and what it breaks; start-up stops on it.
base::Status CheckImageSize(int64_t dx, int64_t dy);

}  // namespace glyphgate::server
