// The real binary's start-up, routing under base_url, failure statuses and
// orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

HttpClient ClientFor(const Service& s) {
  HttpClient cli("127.0.0.1", s.port());
  return cli;
}

// Whether `text` has the shape `shape`: '#' stands for one digit, '*' for
// any run of characters, everything else for itself.
bool Shaped(std::string_view text, std::string_view shape) {
  if (shape.empty()) return text.empty();
  if (shape[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i) {
      if (Shaped(text.substr(i), shape.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const bool ok = shape[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : text[0] == shape[0];
  return ok && Shaped(text.substr(1), shape.substr(1));
}

// Lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// A socket listening on a free port of 127.0.0.1, so that the port answers
// but the service cannot have it; -1 when it cannot be made.
int HoldPort(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(StartupTest, MissingConfigFileGivesDatedLineAndStatusOne) {
  ServiceOptions o;
  o.write_conf = false;
  Service s(o);
  EXPECT_FALSE(s.Start());
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(Shaped(s.Stderr(),
                     "####/##/## ##:##:## stat ./glyphgate.conf: no such file or directory\n"))
      << s.Stderr();
  EXPECT_EQ(s.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(s.dir().path() / "glyphgate.log"));
}

TEST(StartupTest, TakenAddressLogsListeningThenErrorAndEndsWithZero) {
  // Hold the port with a plain listening socket.
  int port = 0;
  const int fd = HoldPort(1, &port);
  ASSERT_GE(fd, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  ServiceOptions o;
  o.conf["listen"] = listen;
  Service s(o);
  s.Start();
  EXPECT_EQ(s.Wait(), 0);
  ::close(fd);

  const auto log = Lines(s.dir().Read("glyphgate.log"));
  ASSERT_EQ(log.size(), 2u) << s.dir().Read("glyphgate.log");
  EXPECT_NE(log[0].find("[INFO] (main:"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(") listening: " + listen + "."), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("[EROR]"), std::string::npos) << log[1];
  EXPECT_NE(log[1].find("listen tcp " + listen + ": bind: address already in use"),
            std::string::npos)
      << log[1];
  const std::string out = s.Stdout();
  EXPECT_EQ(out.find("print log to glyphgate.log.\n"), 0u) << out;
  EXPECT_NE(out.find("listening: " + listen + "."), std::string::npos) << out;
}

TEST(StartupTest, MalformedListenAddressIsAListeningFailure) {
  // The number ahead of the remark is a port that answers (held here), so
  // only the service's own end tells the start failed.
  int port = 0;
  const int fd = HoldPort(8, &port);
  ASSERT_GE(fd, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port) + " # remark";

  ServiceOptions o;
  o.conf["listen"] = listen;
  Service s(o);
  EXPECT_FALSE(s.Start());
  EXPECT_EQ(s.Wait(), 0);
  ::close(fd);
  const std::string log = s.dir().Read("glyphgate.log");
  EXPECT_NE(log.find("listening: " + listen + "."), std::string::npos) << log;
  EXPECT_NE(log.find("[EROR]"), std::string::npos) << log;
}

TEST(StartupTest, StopSignalEndsInOrderWithEveryRecordWritten) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceOptions o;
    o.conf["log_level"] = "debug";
    o.args = {"--ignored", "-x", "more"};  // arguments change nothing
    Service s(o);
    s.dir().Write("tpl/probe.txt", "probe");
    ASSERT_TRUE(s.Start()) << s.Stdout() << s.Stderr();
    auto cli = ClientFor(s);
    for (int i = 0; i < 20; ++i) {
      auto res = cli.Get("/tpl/probe.txt");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "probe");
    }
    s.Stop(sig);
    EXPECT_EQ(s.Wait(), 0) << s.Stderr();
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    // The last record queued is in the file and on the console: nothing
    // queued was lost.
    const auto log = Lines(s.dir().Read("glyphgate.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("listening: "), std::string::npos);
    EXPECT_NE(log.back().find("received " + name + ", stopped."), std::string::npos) << log.back();
    const auto out = Lines(s.Stdout());
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back().find("received " + name + ", stopped."), std::string::npos) << s.Stdout();
  }
}

TEST(StartupTest, StopLetsARequestInFlightFinish) {
  Service s;
  s.dir().Write("tpl/probe.txt", "probe");
  ASSERT_TRUE(s.Start()) << s.Stderr();
  // A request whose body is still on its way when the signal comes: the
  // server has read its head once it asks for the body (100 Continue).
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /tpl/probe.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Content-Type: text/plain\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << reply;
  reply.clear();
  ::kill(s.pid(), SIGTERM);
  // New connections are refused once the signal has been taken...
  ASSERT_TRUE(Eventually(
      [&s] {
        const int probe = ConnectLoopback(s.port());
        if (probe >= 0) ::close(probe);
        return probe < 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10)));
  // ...while the one in flight is still answered, even when its body
  // comes well after the stop (the grace period is a few seconds).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::send(fd, "12345", 5, MSG_NOSIGNAL), 5);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 5), "probe");
  EXPECT_EQ(s.Wait(), 0);
}

TEST(StartupTest, BaseUrlPrefixesEveryRoute) {
  ServiceOptions o;
  o.conf["base_url"] = "\"/captcha\"";
  Service s(o);
  s.dir().Write("tpl/app.css", "body{}");
  ASSERT_TRUE(s.Start()) << s.Stdout() << s.Stderr();
  auto cli = ClientFor(s);
  auto res = cli.Get("/captcha/tpl/app.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body{}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(cli.Get("/tpl/app.css")->status, 404);
  EXPECT_EQ(cli.Get("/index")->status, 404);
  EXPECT_EQ(cli.Get("/captcha/index/")->status, 404);
  EXPECT_EQ(cli.Get("/captcha/nothing")->status, 404);
  res = cli.Get("/captcha/tpl");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/captcha/tpl/");
  // The endpoints answer under the prefix (whatever they answer without a
  // store, it is not the router's 404).
  res = cli.Get("/captcha/create");
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 404);
  s.Stop();
  EXPECT_EQ(s.Wait(), 0);
}

TEST(StartupTest, LogSettings) {
  {
    // Above INFO: no listening line; console only: no file.
    ServiceOptions o;
    o.conf["log_level"] = "warning";
    o.conf["log_file"] = "stdout";
    Service s(o);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    s.Stop();
    EXPECT_EQ(s.Wait(), 0);
    EXPECT_EQ(s.Stdout().find("print log to stdout.\n"), 0u) << s.Stdout();
    EXPECT_EQ(s.Stdout().find("listening"), std::string::npos) << s.Stdout();
    EXPECT_FALSE(std::filesystem::exists(s.dir().path() / "glyphgate.log"));
  }
  {
    // A log file that cannot be opened stops the start with status 1.
    ServiceOptions o;
    o.conf["log_file"] = "no/such/dir/glyphgate.log";
    Service s(o);
    EXPECT_FALSE(s.Start());
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_NE(s.Stderr().find("FileLogWriter(\"no/such/dir/glyphgate.log\")"), std::string::npos)
        << s.Stderr();
  }
  {
    // The file layout, in a subdirectory, with rotation on.
    ServiceOptions o;
    o.conf["log_file"] = "logs/g.log";
    o.conf["log_level"] = "debug";
    Service s(o);
    std::filesystem::create_directories(s.dir().path() / "logs");
    ASSERT_TRUE(s.Start()) << s.Stderr();
    s.Stop();
    EXPECT_EQ(s.Wait(), 0);
    EXPECT_EQ(s.Stdout().find("print log to logs/g.log.\n"), 0u) << s.Stdout();
    const std::string log = s.dir().Read("logs/g.log");
    const auto lines = Lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Shaped(lines[0], "[####/##/## ##:##:##*] [INFO] (main:#*) listening: 127.0.0.1:#*."))
        << log;
  }
}

TEST(StartupTest, SettingsThatCannotWorkStopTheStartWithStatusOne) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"dx", "10"}}, "dx=10, dy=50"},
      {{{"dy", "wide"}}, "dx=150, dy=0"},
      {{{"trusted_proxies", "not-an-address"}}, "not-an-address"},
  };
  for (const auto& [conf, message] : cases) {
    ServiceOptions o;
    o.conf = conf;
    Service s(o);
    EXPECT_FALSE(s.Start());
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_NE(s.Stderr().find(message), std::string::npos) << s.Stderr();
  }
}

TEST(StartupTest, UnreadableFontDirectoryEndsWithZeroWithoutListening) {
  ServiceOptions o;
  o.copy_fonts = false;  // no fonts directory at all
  Service s(o);
  EXPECT_FALSE(s.Start());
  EXPECT_EQ(s.Wait(), 0);
  const auto out = Lines(s.Stdout());
  ASSERT_EQ(out.size(), 2u) << s.Stdout();
  EXPECT_EQ(out[0], "print log to glyphgate.log.");
  EXPECT_EQ(out[1].rfind("open fonts: ", 0), 0u) << out[1];
  EXPECT_EQ(s.dir().Read("glyphgate.log"), "");
}

TEST(StartupTest, EmptyFontDirectoryIsAWarningOnly) {
  ServiceOptions o;
  o.copy_fonts = false;
  Service s(o);
  std::filesystem::create_directories(s.dir().path() / "fonts");
  ASSERT_TRUE(s.Start()) << s.Stdout() << s.Stderr();
  s.Stop();
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_NE(s.dir().Read("glyphgate.log").find("[WARN]"), std::string::npos);
}

}  // namespace
}  // namespace glyphgate::testing
