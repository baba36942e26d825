// Content types guessed from a reply's first bytes.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace glyphgate::http {

// The content type of a reply from its first 512 bytes: "text/html;
// charset=utf-8", "image/jpeg", "image/png", "image/gif", "text/plain;
// charset=utf-8" or "application/octet-stream".
std::string SniffContentType(std::string_view body);

// Sets the Content-Type of a reply that carries a body but no type, from
// the body's first bytes.
void FillContentType(Response& res);

}  // namespace glyphgate::http
