// Reading a whole file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::base {

// Reads `fd` to end of file, appending every byte to `*out`; a read
// interrupted by a signal is retried. A failed read gives
// ErrnoStatus(what, errno, reason_case) ("read /x: Is a directory"); the
// bytes read before it stay appended. Does not close `fd`.
Status ReadAll(int fd, std::string* out, std::string_view what,
               ReasonCase reason_case = ReasonCase::kAsIs);

}  // namespace glyphgate::base
