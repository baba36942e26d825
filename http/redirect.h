// Redirect replies and the URL path helpers behind them.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace glyphgate::http {

// A standard redirect: status `code`, Location `url`. A URL without scheme
// and host is made absolute against the request's path and cleaned of "."
// and ".." (a trailing "/" is kept). Non-ASCII bytes and control characters
// are percent-encoded, so nothing taken from input can break the header.
// GET and HEAD get "text/html; charset=utf-8" and GET a short HTML note
// linking the address.
void Redirect(const Request& req, Response& res, const std::string& url, int code = 302);

// The Location value Redirect writes for `url` on a request for
// `request_path`: what a browser is sent to, after every cleaning step.
std::string RedirectLocation(std::string_view request_path, std::string_view url);

// Lexical path cleaning: one "/" between elements, no "." elements, ".."
// removing the element before it (never climbing above a rooted "/");
// "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace glyphgate::http
