/*
 * Turns settings into HTTP server options, and checks whether the open-file limit covers the
 * allowed connections.
 */
#include "server/http.h"

#include <sys/resource.h>


namespace glyphgate::server {

http::ServerOptions ServerOptionsFromSettings(const http::Limits& limits, logging::Logger& log) {
  http::ServerOptions options;
  options.limits = limits;
  options.log_error = [&log](const std::string& text) { log.Error("%q", text); };
  return options;
}

long ShortOpenFileLimit(size_t max_connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const auto need = static_cast<rlim_t>(max_connections) + kDescriptorMargin;
  // Only the soft limit is compared: 1000 connections need 1256, so a soft limit of 1024 is
  // returned, while 4096 gives 0.
  return rl.rlim_cur < need ? static_cast<long>(rl.rlim_cur) : 0;
}

}  // namespace glyphgate::server
