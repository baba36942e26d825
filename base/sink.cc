/*
 * Sends a whole buffer to a descriptor, retrying calls interrupted by a signal and looping over
 * partial writes.
 */
#include "base/sink.h"

#include <unistd.h>

#include <cerrno>

namespace glyphgate::base {

Status FdSink::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", errno);
    }
    // A short write only advances the cursor.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

}  // namespace glyphgate::base
