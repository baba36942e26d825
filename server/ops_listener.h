// The operators' side of the service: the listener set by metrics_listen,
// serving /metrics, /healthz and /readyz on an HTTP server of its own, and
// the hook that counts every visitor reply into the service's metrics.
//
// The operators' paths never exist on the visitors' listener: a visitor
// must not read traffic figures or store errors, nor make the service PING
// its store at will. The listener has its own small limits and one I/O
// thread; /readyz waits on the store (bounded by redis_timeout_ms) on a
// pool of its own, so a hung store never holds the scrape.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "http/server.h"
#include "logging/logger.h"
#include "metrics/ops.h"
#include "metrics/service.h"
#include "server/redis_pool.h"

namespace glyphgate::server {

class OpsListener {
 public:
  // Serves `metrics`, and readiness through `pool`; its own errors go to
  // `log`. All three outlive the listener.
  OpsListener(const metrics::ServiceMetrics& metrics, std::shared_ptr<const RedisPool> pool,
              logging::Logger& log);
  ~OpsListener();
  OpsListener(const OpsListener&) = delete;
  OpsListener& operator=(const OpsListener&) = delete;

  // Binds host:port (port 0: a free one); the error carries the reason.
  base::Status Listen(const std::string& host, int port);
  int port() const { return server_.port(); }
  void Start() { server_.Start(); }
  // /healthz answers 200 only while serving (see metrics::OpsEndpoints).
  void SetServing(bool serving) { ops_.SetServing(serving); }
  void Stop() { server_.Stop(); }

 private:
  metrics::OpsEndpoints ops_;
  http::Server server_;
};

// The readiness probe: a PING through `pool`, which bounds it by
// redis_timeout_ms, and a probe that the store runs scripts (the answer
// check cannot do without them). OK when Redis answers both; otherwise
// "redis <host>: " and the store's error, or "redis <host>: scripting is
// refused (NOPERM): allow the ACL category @scripting for glyphgate's
// user".
base::Status PingStore(const RedisPool& pool);

// At start-up: logs the refused-scripting error above to `log` at ERROR
// when the store answers but refuses scripts. A store that cannot be
// reached is not reported here: each request that needs it reports it.
void ReportStoreScripting(const RedisPool& pool, logging::Logger& log);

// Counts one visitor reply (route, status code, time since the request
// arrived, overload refusals) into `metrics`. Called by the visitors'
// server's on_reply; it does not block.
void CountReply(metrics::ServiceMetrics& metrics, const http::Exchange& exchange);

}  // namespace glyphgate::server
