// The readiness notice reaches the socket the service manager names, and
// does nothing when there is none.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/service_manager.h"

namespace glyphgate::server {
namespace {

// A datagram socket bound to `name` (a path, or '@' and an abstract name),
// standing in for systemd's notification socket.
class ManagerSocket {
 public:
  // Binds a datagram socket to name. A leading '@' becomes a NUL byte, which puts the name in the
  // Linux abstract namespace. The address length counts exactly name.size() bytes after sun_path,
  // so no trailing NUL belongs to the name.
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Tests check bound() before relying on the socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none is waiting.
  std::string Take() {
    char buf[256];
    // MSG_DONTWAIT makes Take return at once; an error or an empty datagram both give "".
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyServiceManagerTest : public ::testing::Test {
 protected:
  // Clears the variable after each test, so a socket set by one test is not seen by the next.
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyServiceManagerTest, WithoutASocketDoesNothing) {
  ::unsetenv("NOTIFY_SOCKET");
  // An unset variable and an empty one both count as no socket, and both return success.
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
}

TEST_F(NotifyServiceManagerTest, ReachesAPathAndAnAbstractName) {
  char dir_template[] = "/tmp/notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/notify";
  const std::string abstract = "@glyphgate-notify-test-" + std::to_string(::getpid());
  // The same notice is sent once to a filesystem path and once to an abstract name; the process id
  // keeps the abstract name apart between concurrent runs.
  for (const std::string& name : {path, abstract}) {
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1").ok()) << name;
    EXPECT_EQ(manager.Take(), "READY=1") << name;
  }
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

TEST_F(NotifyServiceManagerTest, FailuresAreReported) {
  ::setenv("NOTIFY_SOCKET", "relative/notify", 1);
  // A path that is neither absolute nor abstract is rejected as an invalid argument; a path in a
  // missing directory fails with a message naming that path.
  EXPECT_EQ(NotifyServiceManager("READY=1").code(), base::Code::kInvalidArgument);
  ::setenv("NOTIFY_SOCKET", "/nonexistent-dir/notify", 1);
  const base::Status status = NotifyServiceManager("READY=1");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("/nonexistent-dir/notify"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace glyphgate::server
