/*
 * Builds the service's parts from the settings it keeps.
 */
#include "server/service.h"

#include <utility>

namespace glyphgate::server {

// Depends on member order: settings_ and log_ are set before pool_ and limits_ read
// settings_.redis and &log_.
Service::Service(Settings settings, logging::Logger log, std::unique_ptr<captcha::Painter> painter)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      pool_(std::make_shared<const RedisPool>(settings_.redis, &log_)),
      limits_(settings_.limits, pool_, &log_),
      painter_(std::move(painter)) {}

}  // namespace glyphgate::server
