// Reading a request: the parser set up with the server's size limits, what
// each parse error means for the client, and the two reads the server's
// connection makes (head, then body). They take any stream, so a fuzzer
// drives exactly the server's reading over bytes in memory.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string_view>
#include <utility>

#include "http/message.h"

namespace glyphgate::http {

// The request head (request line and header fields, with their line ends)
// may take this many bytes at most; a larger one gets 431.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
// A request body may take this many bytes at most; a larger one gets 413.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// The read buffer's size: room beyond the head limit, so that the parser
// (not the buffer) is what refuses a head that is too large.
inline constexpr size_t kReadBufferBytes = kMaxHeadBytes + 4096;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets kMaxHeadBytes and kMaxBodyBytes on a fresh parser.
void LimitParser(RequestParser& parser);

// The status to answer a request whose reading failed with `error` (a
// parser error): 431 for a head over its limit, 413 for a body over its
// limit, 400 for anything malformed (an HTTP version other than 1.0 and
// 1.1 included); 0 when the error is no fault of the
// request's bytes (the peer went away, a deadline passed, ...).
int StatusForReadError(const boost::system::error_code& error);

// The status for a complete head of `head_bytes` bytes that the service
// still cannot serve: 431 when it is over kMaxHeadBytes (the parser limits
// only what is left of the head after the lines its first pass took, so a
// head can pass it at up to about twice the size), 0 when it is fine. The
// parser itself refuses HTTP versions other than 1.0 and 1.1 (400).
int StatusForHead(const RequestParser& parser, size_t head_bytes);

// Moves a parsed request into a Request (method, target, decoded path,
// version, headers, body); the peer's address is the caller's to set.
Request TakeRequest(RequestParser& parser);

// What one read of a request gave.
struct ReadStep {
  // Set when the read failed; `refuse` then says whether that is the
  // request's fault.
  boost::system::error_code error;
  // The status to refuse the request with; 0 to go on (or, with `error`
  // set, to close without a reply: the peer went away, a deadline passed).
  int refuse = 0;
};

// Reads a request's head from `stream` into a fresh `parser` (limits set
// here) through `buffer`, then calls `handler(ReadStep)`: a read error as
// StatusForReadError reads it, or StatusForHead for the head that came.
// `parser` and `buffer` must outlive the read.
template <class Stream, class Handler>
void AsyncReadHead(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   Handler handler) {
  LimitParser(parser);
  // The parser is not eager while reading a head, so `head_bytes` is the
  // head alone.
  boost::beast::http::async_read_header(
      stream, buffer, parser,
      [&parser, handler = std::move(handler)](const boost::system::error_code& ec,
                                              size_t head_bytes) mutable {
        handler(ReadStep{ec, ec ? StatusForReadError(ec) : StatusForHead(parser, head_bytes)});
      });
}

// Reads the rest of the request whose head AsyncReadHead took, then calls
// `handler(ReadStep)`.
template <class Stream, class Handler>
void AsyncReadBody(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   Handler handler) {
  boost::beast::http::async_read(
      stream, buffer, parser,
      [handler = std::move(handler)](const boost::system::error_code& ec, size_t) mutable {
        handler(ReadStep{ec, ec ? StatusForReadError(ec) : 0});
      });
}

}  // namespace glyphgate::http
