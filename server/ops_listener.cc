#include "server/ops_listener.h"

#include <chrono>

#include "server/limits.h"

namespace glyphgate::server {
namespace {

// Small on purpose: a handful of scrapers and probes, on loopback or a
// management network.
http::ServerOptions OpsServerOptions(logging::Logger& log) {
  http::ServerOptions options;
  options.limits.max_connections = 64;
  options.limits.header_timeout = std::chrono::seconds(5);
  options.limits.idle_timeout = std::chrono::seconds(30);
  options.limits.write_timeout = std::chrono::seconds(10);
  options.io_threads = 1;
  options.drain_limit = std::chrono::seconds(1);
  options.log_error = [&log](const std::string& text) {
    log.Error("metrics listener: %s", text);
  };
  return options;
}

metrics::Route RouteOf(std::string_view name) {
  using metrics::Route;
  if (name == "index") return Route::kIndex;
  if (name == "create") return Route::kCreate;
  if (name == "get") return Route::kGet;
  if (name == "check") return Route::kCheck;
  if (name == "tpl") return Route::kTpl;
  if (name == "audio") return Route::kAudio;
  return Route::kOther;
}

}  // namespace

OpsListener::OpsListener(const metrics::ServiceMetrics& metrics, std::shared_ptr<const RedisPool> pool,
                         logging::Logger& log)
    : ops_(metrics, [pool = std::move(pool)] { return PingStore(*pool); }),
      server_(OpsServerOptions(log)) {
  auto serve = [this](const http::Request& req, http::Response& res) {
    metrics::OpsReply reply = ops_.Serve(req.method, req.path);
    res.status = reply.status;
    res.set_header("Content-Type", std::string(reply.content_type));
    res.set_header("Cache-Control", "no-store");
    if (reply.status == 405) res.set_header("Allow", "GET, HEAD");
    res.body = std::move(reply.body);
  };
  // The scrape and the health answer take microseconds and run on the I/O
  // thread; readiness waits on the store, on a pool of one thread whose
  // short queue turns a pile of probes into quick 503s.
  http::BlockingPool* probes = server_.AddPool("readyz", 1, 4);
  server_.router().Exact("/metrics", {"metrics", serve, nullptr});
  server_.router().Exact("/healthz", {"healthz", serve, nullptr});
  server_.router().Exact("/readyz", {"readyz", serve, probes});
}

OpsListener::~OpsListener() { server_.Stop(); }

base::Status OpsListener::Listen(const std::string& host, int port) {
  return server_.Listen(host, port);
}

base::Status PingStore(const RedisPool& pool) {
  auto fail = [&](const base::Status& why) {
    return why.Prefixed("redis " + pool.options().host + ": ");
  };
  RedisPool::Conn conn = pool.Borrow();
  if (!conn.ok()) return fail(conn.status());
  base::StatusOr<std::string> reply = conn.Command({"PING"});
  if (!reply.ok()) return fail(reply.status());
  if (*reply != "PONG") return fail(base::Status::Unavailable("unexpected reply to PING"));
  // A store that answers but refuses scripts cannot take an answer check.
  if (base::Status scripting = ProbeScripting(conn); !scripting.ok()) return fail(scripting);
  return base::Status::OK();
}

void ReportStoreScripting(const RedisPool& pool, logging::Logger& log) {
  RedisPool::Conn conn = pool.Borrow();
  if (!conn.ok()) return;
  base::Status scripting = ProbeScripting(conn);
  if (scripting.code() == base::Code::kFailedPrecondition) {
    log.Error("redis %s: %s", pool.options().host, scripting.message());
  }
}

void CountReply(metrics::ServiceMetrics& m, const http::Exchange& exchange) {
  // A delayed reply (the pause before a released visitor is sent back)
  // reaches the visitor only after its delay.
  auto elapsed = std::chrono::steady_clock::now() - exchange.started;
  if (exchange.response) elapsed += exchange.response->delay;
  const int code = exchange.response ? exchange.response->status : 0;
  m.CountRequest(RouteOf(exchange.route), code,
                 std::chrono::duration<double>(elapsed).count());
  if (exchange.overloaded) m.CountOverload();
}

}  // namespace glyphgate::server
