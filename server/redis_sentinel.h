// Sentinel discovery: which server is the master now.
//
// Contract: asks each sentinel of options.sentinels in turn for the master
// named options.sentinel_master (SENTINEL get-master-addr-by-name, with
// AUTH options.sentinel_password when set) and takes the first address
// whose server says it is the master (ROLE, with AUTH options.password).
// Every connect, read and write waits at most options.timeout. Returns
// "host:port", or kUnavailable naming, per sentinel and candidate, why it
// was passed over. Takes no lock and logs nothing: the pool does both.
#pragma once

#include <string>

#include "base/status.h"

namespace glyphgate::server {

struct RedisPoolOptions;

base::StatusOr<std::string> AskSentinels(const RedisPoolOptions& options);

}  // namespace glyphgate::server
