// The four endpoints. Each runs on its request's own thread and accepts any
// method; what it reads (query, body) is its own.
#pragma once

#include <httplib.h>

namespace glyphgate::server {

// base_url + "/index": issues a captcha and renders tpl/index.html.
void Index(const httplib::Request& req, httplib::Response& res);
// base_url + "/create": issues a captcha and replies with its hash.
void Create(const httplib::Request& req, httplib::Response& res);
// base_url + "/get": replies with the captcha image for `hash`.
void Get(const httplib::Request& req, httplib::Response& res);
// base_url + "/check": checks an answer, releases the visitor, redirects.
void Check(const httplib::Request& req, httplib::Response& res);

}  // namespace glyphgate::server
