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

#include "audio/audio.h"
#include "captcha/painter.h"
#include "logging/logger.h"
#include "metrics/service.h"
#include "page/file_cache.h"
#include "server/limits.h"
#include "server/redis_pool.h"
#include "server/settings.h"

namespace glyphgate::server {

class Service {
 public:
  // Makes the store pool (no connection is opened yet: an unreachable
  // store shows at the first request that needs it) and the limits on it.
  // `log` is a handle on the logger main built from the settings file: the
  // service keeps it, and shares its filters with main's own lines.
  // `painter` draws the pictures, with the fonts it was made with.
  Service(Settings settings, logging::Logger log, std::unique_ptr<captcha::Painter> painter);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Settings& settings() const { return settings_; }
  logging::Logger& log() { return log_; }
  metrics::ServiceMetrics& metrics() { return metrics_; }
  const metrics::ServiceMetrics& metrics() const { return metrics_; }
  // The store; shared, since a borrowed connection keeps its pool alive.
  const std::shared_ptr<const RedisPool>& pool() const { return pool_; }
  Limits& limits() { return limits_; }
  // The pages /index renders, reloaded when their files change.
  page::TemplateCache& pages() { return pages_; }
  // The spoken answers /audio mixes; each voice is rendered on first need
  // (main renders both once the service listens).
  audio::Voices& voices() { return voices_; }
  // The fonts, glyph caches and random sources the pictures are drawn with.
  captcha::Painter& painter() { return *painter_; }

 private:
  const Settings settings_;
  logging::Logger log_;
  metrics::ServiceMetrics metrics_;
  const std::shared_ptr<const RedisPool> pool_;
  Limits limits_;
  page::TemplateCache pages_;
  audio::Voices voices_;
  const std::unique_ptr<captcha::Painter> painter_;
};

}  // namespace glyphgate::server
