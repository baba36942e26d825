/*
 * Sets the parser's head and body limits, turns Beast read errors and head sizes into the status
 * the server refuses with, and moves a parsed Beast message into the service's Request.
 * StatusForReadError tells the two over-limit errors apart from other HTTP parse errors, and both
 * of those from errors unrelated to the request's bytes.
 */
#include "http/head.h"

#include <boost/asio/buffer.hpp>

#include "base/percent.h"

namespace glyphgate::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void LimitParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser.body_limit(kMaxBodyBytes);
}

int StatusForReadError(const boost::system::error_code& error) {
  if (error == bhttp::error::header_limit) return 431;
  if (error == bhttp::error::body_limit) return 413;
  // Comparing categories with any Beast HTTP error picks out every HTTP parse error; errors from
  // other categories, such as sockets or timers, fall through to 0.
  if (error.category() == bhttp::make_error_code(bhttp::error::need_more).category()) {
    // end_of_stream and partial_message are the peer leaving, not bad bytes.
    if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message ||
        error == bhttp::error::need_more || error == bhttp::error::need_buffer) {
      return 0;
    }
    return 400;
  }
  return 0;
}

int StatusForHead(const RequestParser& parser, size_t head_bytes) {
  (void)parser;
  // Only the byte count decides; the parser is not read.
  return head_bytes > kMaxHeadBytes ? 431 : 0;
}

Request TakeRequest(RequestParser& parser) {
  auto message = parser.release();
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  std::string_view target = req.target;
  // Only the part before '?' is decoded into path; the query stays in target.
  req.path = base::PercentDecodeLenient(target.substr(0, target.find('?')));
  req.version = static_cast<int>(message.version());
  for (const auto& field : message) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  // The body is moved out of the released message, not copied.
  req.body = std::move(message.body());
  return req;
}

}  // namespace glyphgate::http
