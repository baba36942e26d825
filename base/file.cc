/*
 * Reads a descriptor to end of file in 64 KiB chunks, retrying reads interrupted by a signal and
 * turning any other failure into ErrnoStatus.
 */
#include "base/file.h"

#include <unistd.h>

#include <cerrno>

namespace glyphgate::base {

Status ReadAll(int fd, std::string* out, std::string_view what, ReasonCase reason_case) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(what, errno, reason_case);
    }
    if (n == 0) return Status::OK();
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace glyphgate::base
