// The service's HTTP server settings: the limits from the settings table
// and the server's reports sent to the service's log.
#pragma once

#include "http/server.h"

namespace glyphgate::server {

// Limits from max_connections, header_timeout_second, idle_timeout_second
// and write_timeout_second (a value that is not a positive number takes
// the default); the server's error reports go to Log at ERROR, quoted.
http::ServerOptions ServerOptionsFromSettings();

// Open files a process needs beyond one descriptor per connection (log
// files, the store's and the WAF's connections, fonts, listening sockets).
inline constexpr long kDescriptorMargin = 256;

// The open-file limit when it is below max_connections + kDescriptorMargin
// (start-up warns then); 0 when it is enough.
long ShortOpenFileLimit(size_t max_connections);

}  // namespace glyphgate::server
