/*
 * Holds ASCII case-insensitive header name comparison and the small accessors and helpers of
 * Request and Response. LessNoCase orders names by bytes with A to Z lowered, and EqualNoCase
 * compares them the same way; other bytes, non-ASCII included, compare as they are. The getters
 * return the value that headers.find gives for a name, or "", and set_header erases every value
 * under the name before adding one. StatusText gives reason phrases, PlainText resets a response
 * to a plain-text one, and NotFound builds on it.
 */
#include "http/message.h"

#include <algorithm>
#include <utility>

namespace glyphgate::http {
namespace {

// Unlike std::tolower, this does not depend on the locale.
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::string FirstValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

bool LessNoCase::operator()(std::string_view a, std::string_view b) const {
  // "Content-Type" and "content-type" are then neither less than the other, so they count as one
  // key.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return Lower(static_cast<unsigned char>(x)) < Lower(static_cast<unsigned char>(y));
      });
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Request::get_header_value(std::string_view name) const {
  return FirstValue(headers, name);
}

bool Request::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

// The text between the first '?' and the first '#' after it, "" without '?'; e.g. "/a?x=1#f" gives
// "x=1". The view points into target and lasts only while target is unchanged.
std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  t.remove_prefix(q + 1);
  return t.substr(0, t.find('#'));
}

std::string Response::get_header_value(std::string_view name) const {
  return FirstValue(headers, name);
}

bool Response::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

void Response::set_header(std::string_view name, std::string value) {
  // Erasing by name removes every earlier value, so one value remains.
  headers.erase(std::string(name));
  headers.emplace(std::string(name), std::move(value));
}

// Any code not listed gives "".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void PlainText(Response& res, int status, std::string body) {
  res.status = status;
  // Every header set before is dropped.
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

void NotFound(Response& res) {
  PlainText(res, 404, "404 page not found\n");
  // Set after PlainText because PlainText clears all headers.
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace glyphgate::http
