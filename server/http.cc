#include "server/http.h"

#include <sys/resource.h>

#include "config/config.h"
#include "server/log.h"

namespace glyphgate::server {
namespace {

// The setting's value when it is a positive number, else `fallback`.
int64_t Positive(const char* key, int64_t fallback) {
  int64_t v = config::GetInt(key);
  return v > 0 ? v : fallback;
}

}  // namespace

http::ServerOptions ServerOptionsFromSettings() {
  http::ServerOptions options;
  http::Limits& limits = options.limits;
  limits.max_connections = static_cast<size_t>(Positive("max_connections", 10000));
  limits.header_timeout = std::chrono::seconds(Positive("header_timeout_second", 10));
  limits.idle_timeout = std::chrono::seconds(Positive("idle_timeout_second", 60));
  limits.write_timeout = std::chrono::seconds(Positive("write_timeout_second", 10));
  options.log_error = [](const std::string& text) { Log.Error("%q", text); };
  return options;
}

long ShortOpenFileLimit(size_t max_connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const auto need = static_cast<rlim_t>(max_connections) + kDescriptorMargin;
  return rl.rlim_cur < need ? static_cast<long>(rl.rlim_cur) : 0;
}

}  // namespace glyphgate::server
