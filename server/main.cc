// glyphgate: the captcha service beside a web application firewall.
//
// Start-up, in order: settings, logger, fonts, the checks of the settings
// that could not serve (image size, picture style, proof of work, proxies,
// limits, return hosts), Redis pool, the audio voices, routes, the
// "listening" line, then serving until listening fails or SIGTERM/SIGINT
// asks for an orderly end. Command-line arguments are ignored; every path
// is relative to the working directory.
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/status.h"
#include "base/stdlog.h"
#include "captcha/painter.h"
#include "http/server.h"
#include "config/config.h"
#include "logging/logger.h"
#include "metrics/service.h"
#include "server/get.h"
#include "server/http.h"
#include "server/limits.h"
#include "server/log.h"
#include "server/ops_listener.h"
#include "server/return_address.h"
#include "server/routes.h"
#include "server/service.h"
#include "server/service_manager.h"
#include "server/settings.h"

namespace {

using glyphgate::base::Status;
namespace server = glyphgate::server;
namespace http = glyphgate::http;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Between the signal thread and main: whether a stop signal came.
std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;  // guarded by stop_mu
std::atomic<int> stop_signal{0};

// Waits for SIGTERM or SIGINT and tells main, which ends in order.
void SignalThread() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stop_signal = sig;
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stop_requested = true;
  }
  stop_cv.notify_all();
  // Further stop signals (a supervisor may send one to the process and
  // one to its group) are taken and ignored: the orderly end is under way.
  for (;;) sigwait(&set, &sig);
}

struct Address {
  std::string host;
  int port = 0;
};

// Splits "host:port" or "[host]:port" the way a TCP listener reads it.
Status SplitListen(const std::string& address, Address* out) {
  auto fail = [&](const std::string& why) {
    return Status::InvalidArgument("listen tcp: address " + address + ": " + why);
  };
  auto split = glyphgate::base::SplitHostPort(address);
  if (!split.ok()) return fail(split.status().message());
  auto port = glyphgate::base::ParsePort(split->port);
  if (!port.ok()) return fail(port.status().message());
  out->host = split->host.empty() ? "0.0.0.0" : split->host;
  out->port = *port;
  return Status::OK();
}

// The system's reason for `err`, starting lower case.
std::string Reason(int err) {
  return glyphgate::base::ErrnoStatus("", err, glyphgate::base::ReasonCase::kLowerFirst).message();
}

// Why binding `addr` fails: tries it the way the server does and reports
// the system's reason.
Status BindError(const std::string& address, const Address& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(addr.port);
  int rc = ::getaddrinfo(addr.host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? Reason(errno) : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Status::Unavailable("listen tcp: lookup " + addr.host + ": " + why);
  }
  std::string reason = "cannot listen";
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + Reason(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + Reason(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      reason = "listen: " + Reason(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(result);
  return Status::Unavailable("listen tcp " + address + ": " + reason);
}

// The orderly end after a stop signal: every queued log record written.
[[noreturn]] void StopInOrder(glyphgate::logging::Logger& log) {
  int sig = stop_signal.load();
  log.Info("received %s, stopped.", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server::ShutdownLogger(log);
  std::fflush(stdout);
  std::fflush(stderr);
  // Pool threads may still wait on a peer: leave without running static
  // destructors under them.
  std::_Exit(0);
}

// Raises the soft open-file limit towards what max_connections needs (as
// far as the hard limit allows) and warns when it is still short: beyond
// it, new connections fail to be accepted rather than being served.
void WarnOnShortOpenFileLimit(size_t max_connections, glyphgate::logging::Logger& log) {
  rlimit rl{};
  const auto need = static_cast<rlim_t>(max_connections) + server::kDescriptorMargin;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (long have = server::ShortOpenFileLimit(max_connections); have > 0) {
    (void)log.Warn("open-file limit %d is below max_connections %d + %d: raise LimitNOFILE "
                   "(ulimit -n) or lower max_connections.",
                   have, static_cast<int64_t>(max_connections), server::kDescriptorMargin);
  }
}

// The operators' listener on `address`, serving. One that cannot listen is
// logged and left out: the visitors are served all the same, and the
// scraper's missing target tells the operator.
std::unique_ptr<server::OpsListener> StartOpsListener(const std::string& address,
                                                      server::Service& service) {
  service.log().Info("metrics listening: %s.", address);
  Address addr;
  Status status = SplitListen(address, &addr);
  auto ops = std::make_unique<server::OpsListener>(service.metrics(), service.pool(), service.log());
  if (status.ok() && !ops->Listen(addr.host, addr.port).ok()) status = BindError(address, addr);
  if (!status.ok()) {
    service.log().Error("metrics listener: %s", status);
    return nullptr;
  }
  ops->Start();
  ops->SetServing(true);
  return ops;
}

bool StopRequested() {
  std::lock_guard<std::mutex> lock(stop_mu);
  return stop_requested;
}

}  // namespace

int main() {
  // SIGTERM and SIGINT are blocked in every thread, from before main starts
  // the first one (nothing starts a thread before main), so that only the
  // signal thread takes them.
  {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  std::thread(SignalThread).detach();
  // A peer that goes away (a Redis server, a client) must cost an error on
  // that write, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  glyphgate::base::StatusOr<glyphgate::config::Map> conf = server::ReadConfigFile();
  if (!conf.ok()) {
    glyphgate::base::StdLog(conf.status().message());
    return 1;
  }
  // Read now, but reported below, after the logger and the fonts: a setting
  // that cannot serve has always been found there.
  glyphgate::base::StatusOr<server::Settings> read_settings = server::ReadSettings(*conf);
  glyphgate::base::StatusOr<glyphgate::logging::Logger> made_log = server::InitLogger(*conf);
  if (!made_log.ok()) {
    std::fputs((made_log.status().message() + "\n").c_str(), stderr);
    std::fflush(stdout);
    return 1;
  }
  glyphgate::logging::Logger log = *std::move(made_log);

  // Font failures while drawing go to the standard logger.
  glyphgate::base::StatusOr<std::unique_ptr<glyphgate::captcha::Painter>> painter =
      glyphgate::captcha::Painter::FromFontDir(
          "fonts", ".ttf", {.failure_reporter = glyphgate::base::StdLog});
  if (!painter.ok()) {
    std::fputs((painter.status().message() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if ((*painter)->fonts().empty()) {
    (void)log.Warn("no .ttf font file in \"fonts\": captcha images will have no text.");
  }
  // A setting that cannot serve (an image size the drawing cannot take, a
  // picture style or proof of work that does not exist, a proxy, limit or
  // return host that does not read) stops the start: the service would fail
  // every request, or run without the protection it was given.
  if (!read_settings.ok()) {
    std::fputs((read_settings.status().message() + "\n").c_str(), stderr);
    return 1;
  }
  // Declared before `http`, so it outlives every request the server serves.
  server::Service service(std::move(read_settings).value(), log, *std::move(painter));
  // Renders the voices after the listening line (below); joined before the
  // service goes, should main ever return while it runs.
  std::jthread voice_rendering;
  const server::Settings& settings = service.settings();

  http::ServerOptions options = server::ServerOptionsFromSettings(settings.http, service.log());
  options.on_reply = [&m = service.metrics()](const http::Exchange& exchange) {
    server::CountReply(m, exchange);
  };
  WarnOnShortOpenFileLimit(options.limits.max_connections, log);
  http::Server http(std::move(options));
  server::RegisterRoutes(http, settings.base_url, server::ServiceEndpoints(service));
  service.metrics().SetConnectionsSource([&http] { return uint64_t{http.connections()}; });
  service.metrics().SetLogDropSource([log] { return log.DroppedRecords(); });
  // Declared after `http`, so it goes first: no scrape outlives the server
  // it reads.
  std::unique_ptr<server::OpsListener> ops;

  const std::string& listen = settings.listen;
  log.Info("listening: %s.", listen);

  Address addr;
  Status status = SplitListen(listen, &addr);
  if (status.ok() && !http.Listen(addr.host, addr.port).ok()) {
    status = BindError(listen, addr);
  }
  if (status.ok()) {
    // After the listening line, which stays the first record of a start.
    server::WarnIfAnyReturnHost(settings.return_hosts, service.log());
    server::WarnUnknownKeys(*conf, service.log());
    // The answer check refuses to run without its limits' scripts: say so
    // now, rather than at the first visitor.
    server::ReportStoreScripting(*service.pool(), service.log());
    http.Start();
    // The voices' clips take seconds to render: that happens once the
    // service listens, so that it serves pictures at once, and before most
    // visitors ask for audio (one that asks sooner waits for the rendering
    // it needs). A voice that fails is tried again on its first /audio
    // request; the pictures do not need it. The orderly end does not wait
    // for the rendering: the process exits under it, and the clips are
    // only ever in memory.
    voice_rendering = std::jthread([&service](std::stop_token stop) {
      for (glyphgate::audio::Voice voice :
           {glyphgate::audio::Voice::kEnglish, glyphgate::audio::Voice::kMandarin}) {
        if (stop.stop_requested()) return;
        if (Status voice_ready = service.voices().Prepare(voice); !voice_ready.ok()) {
          service.log().Error("%s", voice_ready);
        }
      }
    });
    if (!settings.metrics_listen.empty()) ops = StartOpsListener(settings.metrics_listen, service);
    // Under systemd (Type=notify) the start is done now: the service serves.
    if (Status told = server::NotifyServiceManager("READY=1"); !told.ok()) log.Error("%s", told);
    {
      std::unique_lock<std::mutex> lock(stop_mu);
      stop_cv.wait(lock, [] { return stop_requested; });
    }
    // Stops accepting, lets requests in flight finish (a few seconds at
    // most), then the log is written out. /healthz turns 503 first, so a
    // balancer stops sending visitors while they drain.
    (void)server::NotifyServiceManager("STOPPING=1");
    if (ops) ops->SetServing(false);
    http.Stop();
    if (ops) ops->Stop();
  }
  if (StopRequested()) StopInOrder(log);

  log.Error("%s", status);
  server::ShutdownLogger(log);
  return 0;
}
