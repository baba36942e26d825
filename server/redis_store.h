// The captcha store's operations: answers kept in Redis under the
// captcha's hash, with a time to live, through the process-wide pool
// (server/redis_pool.h). The limits' scripts (server/limits.h) read and take
// the answers; this file only writes them.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace glyphgate::server {

// Stores `value` under `key` with a lifetime of `seconds`, in one command
// ("set" key value "EX" seconds): the answer never outlives its lifetime.
// With seconds <= 0 nothing is kept: any value under `key` is deleted
// ("del" key). Returns the server's reply ("OK"), or the error (the
// client's or the server's text, for the caller to log unchanged).
base::StatusOr<std::string> RedisSet(const std::string& key, const std::string& value,
                                   int64_t seconds);

}  // namespace glyphgate::server
