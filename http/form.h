// Form values of a request: the URL-encoded body, the query string and
// multipart/form-data fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace glyphgate::http {

// The first value of `name` from the URL-encoded body of a POST, PUT or
// PATCH request, else from the query string, else from a multipart body;
// "" if none.
std::string FormValue(const Request& req, const std::string& name);

// The first value of `name` from the body of a POST, PUT or PATCH request
// (URL-encoded, or a multipart field that is not a file); "" if none.
std::string PostFormValue(const Request& req, const std::string& name);

// Pairs of a URL-encoded text ("a=1&b=2", '+' as blank), in order; a pair
// with a malformed escape is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;  // "" for a plain field
  std::string content;
};

// The parts of a multipart/form-data `body` whose Content-Type header value
// is `content_type`; empty when the type is not multipart/form-data with a
// boundary or the body is malformed.
std::vector<FormPart> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace glyphgate::http
