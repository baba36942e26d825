// Reading a whole file descriptor.
#pragma once

#include <string>

namespace glyphgate::base {

// Reads `fd` to end of file, appending every byte to `*out`; a read
// interrupted by a signal is retried. Returns 0 at end of file, or the errno
// of the read that failed (bytes read before it stay appended). Does not
// close `fd`.
int ReadAll(int fd, std::string* out);

}  // namespace glyphgate::base
