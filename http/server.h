// The HTTP/1.1 server: a few I/O threads serve every connection; handlers
// that block run on bounded pools. Every wait on a client has a deadline
// and every request is bounded in size, so a client cannot hold a thread
// or grow the process:
//  - at most max_connections connections; beyond, a new one is closed at
//    once;
//  - the head (and any body) of a request must arrive within
//    header_timeout of its first byte, else 408 and close;
//  - a connection with no request in flight is closed after idle_timeout;
//  - a reply the client does not read within write_timeout drops it;
//  - a head over kMaxHeadBytes gets 431, a body over kMaxBodyBytes 413,
//    a malformed request 400 (each closes the connection);
//  - a route whose pool has a full queue gets 503 with "Retry-After: 1".
// Every reply's header values are cleaned of control characters; unrouted
// paths get "404 page not found"; a handler that throws gets a logged 500.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/message.h"
#include "http/pool.h"
#include "http/router.h"

namespace glyphgate::http {

struct Limits {
  size_t max_connections = 10000;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
};

// What the server knows of one request when its reply's status is final
// (and nothing can change the reply any more).
struct Exchange {
  const Request* request = nullptr;  // null when the request could not be read
  std::string_view route;            // the route's name; "" when none matched
  const Response* response = nullptr;
  // When the request's first bytes were taken in.
  std::chrono::steady_clock::time_point started;
  // The route's pool had no room: the reply is the server's own 503.
  bool overloaded = false;
};

struct ServerOptions {
  Limits limits;
  size_t io_threads = 0;  // 0: one per core
  // How long Stop lets requests in flight finish.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(5);
  // Where the server reports what goes wrong (a handler's exception, a
  // failing accept); nothing is reported when empty. Texts may hold
  // client bytes: the callee escapes them for where they land.
  std::function<void(const std::string&)> log_error;
  // Called on the I/O thread once for every reply, just before it is
  // written; it must not block.
  std::function<void(const Exchange&)> on_reply;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops (as Stop) if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The routes; fill before Start.
  Router& router();
  // A pool owned by the server, for routes whose handler blocks.
  BlockingPool* AddPool(std::string name, size_t threads, size_t max_queued);

  // Binds `host`:`port` (port 0: a free port) and listens. The error
  // carries the system's reason.
  base::Status Listen(const std::string& host, int port);
  // The bound port; 0 before Listen.
  int port() const;

  // Starts the I/O threads and accepting; returns at once.
  void Start();
  // Stops accepting, closes connections with no request in flight, lets
  // the others finish for up to drain_limit, then stops the I/O threads.
  // Blocks until done; idempotent; safe from any thread but an I/O thread.
  void Stop();

  // Connections open right now.
  size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The serialized form of `res`: status line, header fields (values with
// control characters other than tab percent-encoded; fields with a name
// that is no token left out), Content-Length, Connection, and the body
// unless `head_only` or the status carries none.
std::string SerializeResponse(const Response& res, bool head_only, bool keep_alive, int version);

}  // namespace glyphgate::http
