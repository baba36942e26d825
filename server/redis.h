// The captcha store, in one include: the connection pool and its
// process-wide instance (server/redis_pool.h) and the store's operations
// (server/redis_store.h). The wire protocol (server/redis_wire.h) and
// Sentinel discovery (server/redis_sentinel.h) sit under the pool.
#pragma once

#include "server/redis_pool.h"
#include "server/redis_store.h"
