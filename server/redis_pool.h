// The connection pool to the store's Redis server (or, with Sentinel, to
// its current master). The contract is RedisPool's comment below.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logging/logger.h"

struct redisContext;

namespace glyphgate::server {

// How a RedisPool connects and how many connections it keeps.
struct RedisPoolOptions {
  std::string host = "127.0.0.1:6379";  // host:port ("[v6addr]:port" for IPv6)
  std::string password;                 // sent with AUTH after connecting when not empty
  int64_t max_idle = 20;                // idle connections kept; beyond, the longest idle closes
  int64_t max_active = 120;             // open connections at most; 0 (or less): no limit
  // The longest wait for each connect, read and write, on the server and on
  // the sentinels alike. Zero or less: 1000 ms.
  std::chrono::milliseconds timeout{1000};
  // Sentinels (host:port each). When not empty they name the master, and
  // `host` is not used.
  std::vector<std::string> sentinels;
  std::string sentinel_master = "mymaster";  // the name the sentinels know the master by
  std::string sentinel_password;             // AUTH sent to each sentinel when not empty
};

// A pool of plain TCP connections to one Redis server, shared by any number
// of threads; its bookkeeping sits under its own lock. Every connect, read
// and write waits at most options.timeout; a command that runs out of time
// fails with "redis: timed out after N ms", and its connection is closed,
// never reused (a late reply would otherwise answer the next command).
//
// Borrow hands out an idle connection (the most recently released) or,
// when none is idle, a new connection. An idle connection is tested with
// PING before its first command: the PING goes out in the same write as
// that command, so the test costs no round trip of its own. When the PING
// fails (the server dropped the link, or answers it with an error), the
// command's reply is not used: the connection is closed and the command is
// sent again on the next idle connection, or on a new one. When max_active
// connections are open (idle plus borrowed), Borrow fails at once with a
// "connection pool exhausted" error instead of waiting. A RedisPool is a
// handle: copies share one pool, and the pool lives on until its last handle
// and its last borrowed connection are gone.
//
// With sentinels, the pool asks them for the master (SENTINEL
// get-master-addr-by-name, one sentinel after the other until one names a
// server that ROLE confirms as master) before its first connection. When a
// command meets a broken link, a failed connect, or a READONLY or LOADING
// reply, the pool looks for the master again, closes its connections to the
// old one (idle ones at once, borrowed ones when handed back) and sends the
// command once more on a connection to the master it found. One discovery
// runs at a time: other threads that need it wait for its end at most
// options.timeout, then fail. After a discovery that found no master,
// connections fail at once with its error for kRediscoverPause, so a lost
// master costs callers a quick error, not a wait each. Discoveries are
// logged to the pool's logger (none: not logged): the first master found
// at INFO, a new master after a failover or an outage at WARNING, and an
// outage (no master found) once at ERROR. The logger outlives the pool.
class RedisPool {
 public:
  class Conn;

  // The pause after a discovery that found no master.
  static constexpr std::chrono::milliseconds kRediscoverPause{100};

  explicit RedisPool(RedisPoolOptions options, logging::Logger* log = nullptr);

  // A connection, or the reason none could be had (see Conn::status).
  // Never blocks on the pool's limit; it connects outside the pool's lock.
  Conn Borrow() const;

  // Open connections (idle plus borrowed) and idle connections right now.
  int64_t active_count() const;
  int64_t idle_count() const;

  const RedisPoolOptions& options() const;

  // The master connections go to ("host:port"), "" while none is known
  // (with sentinels, before the first discovery or after a failed one).
  std::string master() const;

  struct Impl;

 private:
  static Conn BorrowFrom(const std::shared_ptr<Impl>& impl);

  std::shared_ptr<Impl> impl_;
};

// One borrowed connection; handed back to its pool when the handle is
// destroyed or Release is called, on every path. A connection whose link
// failed (network or protocol failure; not an error reply) is closed
// instead of kept. Move-only; one thread at a time.
class RedisPool::Conn {
 public:
  Conn() = default;
  ~Conn() { Release(); }
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // True when a connection is held.
  bool ok() const { return ctx_ != nullptr; }
  // Why the borrow failed; OK when a connection is held.
  const base::Status& status() const { return status_; }

  // Sends one command (arguments as binary-safe strings) and waits for the
  // reply; on a connection that came from the idle list, the PING test goes
  // first, and with sentinels a failover sends it once more (see RedisPool).
  // A status or bulk reply comes back as its text, an integer in decimal,
  // nil as "" with *nil set to true (when nil is given). An error
  // reply, a broken link or a failed borrow gives the error: the server's
  // error text, the client's error text or the borrow's error.
  base::StatusOr<std::string> Command(const std::vector<std::string_view>& args,
                                    bool* nil = nullptr);

  // Hands the connection back now (idempotent).
  void Release();

 private:
  friend class RedisPool;
  Conn(std::shared_ptr<Impl> pool, redisContext* ctx, bool untested, uint64_t generation)
      : pool_(std::move(pool)), ctx_(ctx), untested_(untested), generation_(generation) {}
  Conn(std::shared_ptr<Impl> pool, base::Status status, bool link_failed)
      : pool_(std::move(pool)), status_(std::move(status)), link_failed_(link_failed) {}

  // One try of Command on this connection; `failover` tells whether the
  // failure is one that a new master may cure.
  base::StatusOr<std::string> CommandOnce(const std::vector<std::string_view>& args, bool* nil,
                                        bool* failover);

  std::shared_ptr<Impl> pool_;
  redisContext* ctx_ = nullptr;
  bool untested_ = false;    // taken from the idle list; PING not yet answered
  uint64_t generation_ = 0;  // the pool's master generation when it connected
  base::Status status_;
  bool link_failed_ = false;  // the borrow failed to connect (not the pool's limit)
};

}  // namespace glyphgate::server
