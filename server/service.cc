#include "server/service.h"

#include <utility>

namespace glyphgate::server {

Service::Service(Settings settings, logging::Logger log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      pool_(std::make_shared<const RedisPool>(settings_.redis, &log_)),
      limits_(settings_.limits, pool_, &log_) {}

}  // namespace glyphgate::server
