/*
 * Writes captcha answers through the process-wide pool. Run borrows one connection for a single
 * command, and the connection goes back when `conn` leaves scope.
 */
#include "server/redis_store.h"

#include <string_view>
#include <vector>

#include "server/redis_pool.h"

namespace glyphgate::server {
namespace {

base::StatusOr<std::string> Run(const std::vector<std::string_view>& args) {
  auto p = CurrentPool();
  if (!p) return base::Status::FailedPrecondition("redis: pool not initialised");
  RedisPool::Conn conn = p->Borrow();
  // A failed borrow needs no check of its own: Command on it returns the borrow's error.
  return conn.Command(args);
}

}  // namespace

base::StatusOr<std::string> RedisSet(const std::string& key, const std::string& value,
                                   int64_t seconds) {
  if (seconds <= 0) {
    // A lifetime that has already run out: keep nothing under the key.
    auto r = Run({"del", key});
    if (!r.ok()) return r;
    // del answers with a count, so it is replaced by "OK" and both paths give the same reply.
    return std::string("OK");
  }
  const std::string ttl = std::to_string(seconds);
  return Run({"set", key, value, "EX", ttl});
}

}  // namespace glyphgate::server
