// The audio captcha endpoint: the stored answer spoken, as a WAV file.
#include <string>

#include "audio/audio.h"
#include "base/escape.h"
#include "http/form.h"
#include "server/get.h"
#include "server/handlers.h"

namespace glyphgate::server {

// A recording gives away the answer as much as a picture does, so it is
// one of the captcha's draws: an attacker cannot get around the draw limit
// by alternating pictures and recordings.
void Audio(Service& service, const http::Request& req, http::Response& res) {
  const std::string hash = http::FormValue(req, "hash");

  auto fetched = DrawAnswerOrReply(service, hash, res);
  if (!fetched.ok()) return;
  const std::string& answer = *fetched;

  auto wav = service.voices().Render(answer, http::FormValue(req, "lang"));
  if (!wav.ok()) {
    service.log().Error("audio for hash '%s' failed: %s", base::EscapeLogText(hash), wav.status());
    res.status = 500;
    res.body = "audio unavailable\n";
    return;
  }
  res.status = 200;
  res.set_header("Content-Type", "audio/wav");
  // Every reply is a fresh mix that counts as a draw: a cached copy would
  // be replayed, or counted without being fetched.
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(wav).value();
}

}  // namespace glyphgate::server
