// The five endpoints. Each runs on a thread of a bounded pool (it may
// block on the store, the drawing or the WAF) and accepts any method but
// /check, which takes posts only; what it reads (query, body) is its own,
// and everything else comes through the service (server/service.h).
#pragma once

#include "http/message.h"
#include "server/service.h"

namespace glyphgate::server {

// base_url + "/index": issues a captcha and renders the page for the
// visitor's Accept-Language (server/language.h), tpl/index.html unless
// another language is preferred and has a page; 503
// "store unavailable" when the answer cannot be stored.
void Index(Service& service, const http::Request& req, http::Response& res);
// base_url + "/create": issues a captcha and replies with its hash, the
// work it asks for in X-Pow-Bits (X-Pow-Algorithm, X-Pow-Memory-Kib tell
// how to do it); 503 "store unavailable" when the answer cannot be stored.
void Create(Service& service, const http::Request& req, http::Response& res);
// base_url + "/get": replies with the captcha image for `hash`, drawn in
// the image_style setting's style.
void Get(Service& service, const http::Request& req, http::Response& res);
// base_url + "/audio": replies with a WAV file of the answer for `hash`,
// spoken in the voice for `lang` (audio/audio.h); 404 for an unknown hash,
// 429 beyond the draws /get and /audio share per captcha.
void Audio(Service& service, const http::Request& req, http::Response& res);
// base_url + "/check": checks an answer posted (POST, PUT, PATCH) from the
// service's own pages or check_origins, releases the visitor, redirects
// (after redirect_sleep, on a timer, for a released visitor). An answer
// without the `pow` its client's captchas ask for is not compared
// (server/limits.h); 503 "store unavailable" when the limits cannot run.
void Check(Service& service, const http::Request& req, http::Response& res);

// The reply when the store cannot do what a request needs: 503 "store
// unavailable", Retry-After 1.
void StoreUnavailable(http::Response& res);

}  // namespace glyphgate::server
