// The service's HTTP server settings: its limits, and the server's reports
// sent to the service's log.
#pragma once

#include "http/server.h"
#include "logging/logger.h"

namespace glyphgate::server {

// The visitors' server with `limits` (the settings max_connections,
// header_timeout_second, idle_timeout_second and write_timeout_second); its
// error reports go to `log` at ERROR, quoted. The logger outlives the server.
http::ServerOptions ServerOptionsFromSettings(const http::Limits& limits, logging::Logger& log);

// Open files a process needs beyond one descriptor per connection (log
// files, the store's and the WAF's connections, fonts, listening sockets).
inline constexpr long kDescriptorMargin = 256;

// The open-file limit when it is below max_connections + kDescriptorMargin
// (start-up warns then); 0 when it is enough.
long ShortOpenFileLimit(size_t max_connections);

}  // namespace glyphgate::server
