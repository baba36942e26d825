// The running service: one object, made by main from the settings, that
// owns everything a request reads. A handler's signature names it, so what
// a handler touches is what it reaches through this object; nothing is
// looked up process-wide.
//
// Made once before the server listens and never replaced: the settings and
// the parts are read by every request thread without a lock. Tests make
// their own, as many side by side as they like.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "metrics/service.h"
#include "server/limits.h"
#include "server/redis_pool.h"
#include "server/settings.h"

namespace glyphgate::server {

class Service {
 public:
  // The parts the service shares with main (which wires the logger, the
  // metrics and the listeners around it) and that outlive it.
  struct Shared {
    logging::Logger* log = nullptr;
    metrics::ServiceMetrics* metrics = nullptr;
  };

  // Makes the store pool (no connection is opened yet: an unreachable
  // store shows at the first request that needs it) and the limits on it.
  Service(Settings settings, Shared shared);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Settings& settings() const { return settings_; }
  logging::Logger& log() const { return *log_; }
  metrics::ServiceMetrics& metrics() const { return *metrics_; }
  // The store; shared, since a borrowed connection keeps its pool alive.
  const std::shared_ptr<const RedisPool>& pool() const { return pool_; }
  Limits& limits() { return limits_; }

 private:
  const Settings settings_;
  logging::Logger* const log_;
  metrics::ServiceMetrics* const metrics_;
  const std::shared_ptr<const RedisPool> pool_;
  Limits limits_;
};

}  // namespace glyphgate::server
