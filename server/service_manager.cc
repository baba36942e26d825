/*
 * Sends one datagram holding the given state to the Unix socket named by NOTIFY_SOCKET; when the
 * variable is unset or empty, it does nothing and succeeds.
 */
#include "server/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace glyphgate::server {

base::Status NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return base::Status::OK();
  const std::string name = env;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must leave room for its terminating NUL, which the zeroed addr supplies since the copy
  // below omits it.
  if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof(addr.sun_path)) {
    return base::Status::InvalidArgument("NOTIFY_SOCKET \"" + name +
                                         "\" is neither a socket path nor an abstract name");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is not NUL-terminated.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length covers only the name's bytes, so an abstract name carries no trailing NUL padding.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus("socket for NOTIFY_SOCKET", errno);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  // errno is saved first, since close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return base::ErrnoStatus("send to NOTIFY_SOCKET " + name, err);
  return base::Status::OK();
}

}  // namespace glyphgate::server
