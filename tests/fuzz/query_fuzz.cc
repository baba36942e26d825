// URL-encoded forms: the query and body parser, and the form lookup that
// picks a body value before a query value.
// Properties: no crash; what is parsed, encoded again, parses back to the
// same pairs; FormValue gives the body's first value, else the query's;
// a GET's body is never read as a form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form.h"
#include "http/message.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string First(const Pairs& pairs, const std::string& name, bool* found) {
  for (const auto& [k, v] : pairs) {
    if (k == name) {
      *found = true;
      return v;
    }
  }
  *found = false;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Pairs pairs = glyphgate::http::ParseQuery(text);
  std::string again;
  for (const auto& [k, v] : pairs) {
    if (!again.empty()) again.push_back('&');
    again += Encode(k) + "=" + Encode(v);
  }
  if (glyphgate::http::ParseQuery(again) != pairs) std::abort();

  // The input split in two at the first newline: the query string, then
  // a URL-encoded POST body.
  const size_t nl = text.find('\n');
  const std::string query(text.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  glyphgate::http::Request req;
  req.method = "POST";
  req.target = "/index?" + query;
  req.path = "/index";
  req.body = body;
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  glyphgate::http::Request get = req;
  get.method = "GET";
  const std::string_view query_part = std::string_view(query).substr(0, query.find('#'));
  for (const char* name : {"from", "hash", "value"}) {
    bool in_body = false, in_query = false;
    const std::string body_value = First(glyphgate::http::ParseQuery(body), name, &in_body);
    const std::string query_value = First(glyphgate::http::ParseQuery(query_part), name, &in_query);
    const std::string want = in_body ? body_value : query_value;
    if (glyphgate::http::FormValue(req, name) != want) std::abort();
    if (glyphgate::http::PostFormValue(req, name) != body_value) std::abort();
    if (glyphgate::http::FormValue(get, name) != query_value) std::abort();
    if (!glyphgate::http::PostFormValue(get, name).empty()) std::abort();
  }
  return 0;
}
