// The four endpoints. Each runs on a thread of a bounded pool (it may
// block on the store, the drawing or the WAF) and accepts any method; what
// it reads (query, body) is its own.
#pragma once

#include "http/message.h"

namespace glyphgate::server {

// base_url + "/index": issues a captcha and renders tpl/index.html; 503
// "store unavailable" when the answer cannot be stored.
void Index(const http::Request& req, http::Response& res);
// base_url + "/create": issues a captcha and replies with its hash; 503
// "store unavailable" when the answer cannot be stored.
void Create(const http::Request& req, http::Response& res);
// base_url + "/get": replies with the captcha image for `hash`.
void Get(const http::Request& req, http::Response& res);
// base_url + "/check": checks an answer, releases the visitor, redirects
// (after redirect_sleep, on a timer, for a released visitor).
void Check(const http::Request& req, http::Response& res);

}  // namespace glyphgate::server
