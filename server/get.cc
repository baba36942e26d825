// The captcha image endpoint: draws the stored answer for a hash in the
// image_style setting's style and replies with a JPEG.
#include "server/get.h"

#include <chrono>
#include <string>

#include "base/escape.h"
#include "base/format.h"
#include "captcha/painter.h"
#include "captcha/style.h"
#include "server/handlers.h"
#include "http/form.h"
#include "server/limits.h"
#include "metrics/service.h"
#include "server/service.h"

namespace glyphgate::server {

base::StatusOr<std::string> DrawAnswerOrReply(Service& service, std::string_view hash,
                                               http::Response& res) {
  // The answer is looked up, and the draw counted, before anything is
  // drawn: an unknown or refused hash costs one store round trip and no
  // drawing, a malformed one not even that. The draws keep their order.
  DrawOutcome drawn = service.limits().Draw(hash);
  if (drawn.refused) {
    ReplyRefused(*drawn.refused, service.metrics(), res);
    return base::Status::ResourceExhausted("draw refused");
  }
  // A store that fails is not a captcha that is gone: the visitor's
  // captcha may well be there once the store answers again, so the reply
  // says to retry rather than to start over. "resp" is the empty reply.
  if (!drawn.answer.ok()) {
    service.metrics().CountStoreError();
    service.log().Error("err: '%s', resp: '%s'", drawn.answer.status(), std::string());
    StoreUnavailable(res);
    return drawn.answer.status();
  }
  const std::string& answer = *drawn.answer;
  service.log().Debug("从redis中获取验证码。hash_key: '%s', value: '%s'", base::EscapeLogText(hash), answer);
  if (answer.empty()) {
    res.status = 404;
    res.body = "captcha not found\n";
    return base::Status::NotFound("captcha not found");
  }
  return answer;
}

base::Status CheckImageSize(int64_t dx, int64_t dy) {
  auto bad = [dx, dy](const char* why) {
    return base::Status::InvalidArgument(
        base::Sprintf("captcha image size dx=%d, dy=%d cannot be drawn: %s", dx, dy, why));
  };
  if (dx < 20) return bad("dx must be at least 20");
  if (dy < 4) return bad("dy must be at least 4");
  if (dx >= 65536 || dy >= 65536) return bad("JPEG takes sides below 65536");
  if (dy == dx / 2) return bad("dy must differ from dx/2 (the sine line needs it)");
  return base::Status::OK();
}

void Get(Service& service, const http::Request& req, http::Response& res) {
  const std::string hash = http::FormValue(req, "hash");
  auto fetched = DrawAnswerOrReply(service, hash, res);
  if (!fetched.ok()) return;
  const std::string& answer = *fetched;
  captcha::Painter& painter = service.painter();
  if (painter.fonts().empty()) {
    service.log().Error("no font in \"fonts\" to draw the captcha for hash '%s'",
                        base::EscapeLogText(hash));
    res.status = 500;
    res.body = "no font to draw the captcha\n";
    return;
  }
  // dx and dy passed CheckImageSize at start-up (main stops otherwise) and
  // never change afterwards.
  const Settings& settings = service.settings();
  const auto draw_start = std::chrono::steady_clock::now();
  std::string picture;
  base::Status painted =
      captcha::DrawCaptcha(painter, settings.image_style, answer, settings.dx, settings.dy, &picture);
  service.metrics().ObserveDraw(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - draw_start).count());
  // A font that fails leaves the characters drawn so far; that picture is
  // still the reply.
  if (!painted.ok()) {
    service.log().Error("captcha picture for hash '%s': %s", base::EscapeLogText(hash), painted);
  }
  res.status = 200;
  res.body = std::move(picture);
}

}  // namespace glyphgate::server
