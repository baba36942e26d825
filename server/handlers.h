// The five endpoints. Each runs on a thread of a bounded pool (it may
// block on the store, the drawing or the WAF) and accepts any method but
// /check, which takes posts only; what it reads (query, body) is its own.
#pragma once

#include "audio/audio.h"
#include "http/message.h"
#include "page/file_cache.h"

namespace glyphgate::server {

// base_url + "/index": issues a captcha and renders the page for the
// visitor's Accept-Language (server/language.h), tpl/index.html unless
// another language is preferred and has a page, loaded through `pages`; 503
// "store unavailable" when the answer cannot be stored.
void Index(const http::Request& req, http::Response& res, page::TemplateCache& pages);
// base_url + "/create": issues a captcha and replies with its hash, the
// work it asks for in X-Pow-Bits (X-Pow-Algorithm, X-Pow-Memory-Kib tell
// how to do it); 503 "store unavailable" when the answer cannot be stored.
void Create(const http::Request& req, http::Response& res);
// base_url + "/get": replies with the captcha image for `hash`, drawn in
// the image_style setting's style.
void Get(const http::Request& req, http::Response& res);
// base_url + "/audio": replies with a WAV file of the answer for `hash`,
// spoken in the voice for `lang` from `voices` (audio/audio.h); 404 for an
// unknown hash, 429 beyond the draws /get and /audio share per captcha.
void Audio(const http::Request& req, http::Response& res, audio::Voices& voices);
// base_url + "/check": checks an answer posted (POST, PUT, PATCH) from the
// service's own pages or check_origins, releases the visitor, redirects
// (after redirect_sleep, on a timer, for a released visitor). An answer
// without the `pow` its client's captchas ask for is not compared
// (server/limits.h); 503 "store unavailable" when the limits cannot run.
void Check(const http::Request& req, http::Response& res);

// The reply when the store cannot do what a request needs: 503 "store
// unavailable", Retry-After 1.
void StoreUnavailable(http::Response& res);

}  // namespace glyphgate::server
