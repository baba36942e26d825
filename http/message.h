// The request and reply types the handlers see. A Request is complete (head
// and body read, within the server's limits) before any handler runs; a
// Response is built whole in memory and written by the server.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace glyphgate::http {

// Orders header names without regard to ASCII letter case.
struct LessNoCase {
  bool operator()(std::string_view a, std::string_view b) const;
};

// Whether `a` and `b` are equal but for ASCII letter case.
bool EqualNoCase(std::string_view a, std::string_view b);

// Header fields: any number of values per name, in arrival order for one
// name; names compared case-insensitively.
using Headers = std::multimap<std::string, std::string, LessNoCase>;

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the request target as sent: path and query
  std::string path;     // the target's path, percent-decoded ('+' kept)
  int version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer's address, no port and no brackets
  int remote_port = 0;

  // The first value of `name`; "" when there is none.
  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The raw query after '?' up to any '#'; "" when there is none.
  std::string_view query() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When positive, the server writes this reply only after the delay has
  // passed, on a timer: no thread waits for it.
  std::chrono::milliseconds delay{0};

  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void set_header(std::string_view name, std::string value);
};

// The standard reason phrase of a status code; "" for an unknown code.
std::string_view StatusText(int code);

// Makes `res` a short plain-text reply: `status`, no earlier headers, a
// UTF-8 text Content-Type and `body`. Callers add their own headers after.
void PlainText(Response& res, int status, std::string body);

// The reply for an unrouted path or a missing file: 404, "404 page not
// found\n" as plain text with "X-Content-Type-Options: nosniff".
void NotFound(Response& res);

}  // namespace glyphgate::http
