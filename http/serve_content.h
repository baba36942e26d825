// Sending one file's bytes as a standard file server does: the content
// type, the validators (Last-Modified, an ETag made of the modification
// time and the size), the conditional headers and byte ranges. Where the
// bytes come from is the caller's business (http/static_files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/message.h"

namespace glyphgate::http {

// Ranges one request may ask for; more get the whole file.
inline constexpr size_t kMaxRanges = 16;

// The answer of one conditional header: absent (or not applicable), true
// or false.
enum class Cond { kNone, kTrue, kFalse };

// If-Modified-Since for a GET or HEAD of something modified at `mtime`
// (Unix seconds; 0 or less: unknown, so the header does not apply).
Cond IfModifiedSince(const Request& req, int64_t mtime);

// Turns `res` into a 304: no body, no content headers, and no
// Last-Modified beside an ETag.
void NotModified(Response& res);

// Sends `content` named `name` (its extension gives the type, else its
// first bytes do) with Last-Modified, ETag and Accept-Ranges; If-Match,
// If-Unmodified-Since (412), If-None-Match, If-Modified-Since (304), Range
// and If-Range (206, multipart for several ranges; 416 when none can be
// satisfied) are honoured. More than kMaxRanges ranges, overlapping ranges,
// or ranges adding up to more than the file get the whole file (200), as
// do several ranges when the system has no random bytes for the multipart
// boundary at once.
void ServeContent(const Request& req, Response& res, const std::string& name, int64_t mtime,
                  int64_t mtime_nanos, std::string content);

// The content type for a file name's extension (case-insensitive); "" when
// the extension is not known.
std::string TypeByExtension(std::string_view name);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") for a Unix time.
std::string HttpDate(int64_t unix_seconds);

// The Unix time of an HTTP date in any of the three forms HTTP allows;
// kInvalidArgument when `text` is none of them.
base::StatusOr<int64_t> ParseHttpDate(std::string_view text);

}  // namespace glyphgate::http
