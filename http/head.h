// Reading a request from bytes: the parser set up with the server's size
// limits, and what each parse error means for the client. The server reads
// every request through these; a fuzzer can feed them any bytes.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string_view>

#include "http/message.h"

namespace glyphgate::http {

// The request head (request line and header fields, with their line ends)
// may take this many bytes at most; a larger one gets 431.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
// A request body may take this many bytes at most; a larger one gets 413.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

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

// The outcome of parsing one request from bytes.
struct ParseOutcome {
  enum Kind { kComplete, kNeedMore, kRefused } kind = kNeedMore;
  int status = 0;         // kRefused: the status the server answers with
  size_t consumed = 0;    // bytes of `bytes` that belong to this request
  Request request;        // kComplete: the request
};

// Parses the first request in `bytes` as the server does, limits
// included. Pipelined requests after it are left alone (see consumed).
ParseOutcome ParseRequest(std::string_view bytes);

}  // namespace glyphgate::http
