/*
 * Turns an errno value into a Status. A switch picks the code, strerror supplies the text
 * (optionally with its first letter lower-cased), and a non-empty `what` becomes the prefix.
 */
#include "base/status.h"

#include <cerrno>
#include <cstring>

namespace glyphgate::base {

Status ErrnoStatus(std::string_view what, int err, ReasonCase reason_case) {
  Code code = Code::kIOError;
  switch (err) {
    case ENOENT: case ENOTDIR: case ELOOP: code = Code::kNotFound; break;
    case EACCES: case EPERM: code = Code::kPermissionDenied; break;
    case ENAMETOOLONG: code = Code::kInvalidArgument; break;
    case EAGAIN: case ETIMEDOUT: code = Code::kDeadlineExceeded; break;
    case ECONNREFUSED: case ECONNRESET: case EHOSTUNREACH: case ENETUNREACH: case EPIPE:
      code = Code::kUnavailable; break;
    case EMFILE: case ENFILE: case ENOSPC: case ENOMEM: code = Code::kResourceExhausted; break;
    default: break;
  }
  std::string text = std::strerror(err);
  // Only a capital followed by a non-capital is lowered, so "Permission denied" becomes
  // "permission denied" while a text opening with two capitals stays as it is.
  if (reason_case == ReasonCase::kLowerFirst && text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (what.empty()) return Status(code, std::move(text));
  return Status(code, std::string(what) + ": " + text);
}

}  // namespace glyphgate::base
