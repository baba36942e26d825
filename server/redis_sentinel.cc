/*
 * Finds the server that is the master now: each sentinel, in the order given, is asked for the
 * master's address, and that address is then dialed and asked ROLE. Only a server that answers
 * "master" is accepted. Every reason a sentinel or candidate was passed over goes into one text,
 * which becomes the Unavailable error when no candidate is confirmed. At most one connection is
 * open at a time.
 */
#include "server/redis_sentinel.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/hostport.h"
#include "server/redis_pool.h"
#include "server/redis_wire.h"

namespace glyphgate::server {

base::StatusOr<std::string> AskSentinels(const RedisPoolOptions& options) {
  const auto timeout = options.timeout;
  std::string why;
  std::vector<std::string> tried;  // masters already found wanting
  auto note = [&why](const std::string& where, const std::string& what) {
    // Reasons are joined with "; ", for example "sentinel a:26379: <error>; master b:6379: ROLE
    // does not say master".
    why += (why.empty() ? "" : "; ") + where + ": " + what;
  };
  for (const std::string& sentinel : options.sentinels) {
    Dialed s = Connect(sentinel, options.sentinel_password, timeout);
    if (!s.ctx) {
      note("sentinel " + sentinel, s.status.message());
      continue;
    }
    ReplyPtr reply = Send(s.ctx, {"SENTINEL", "get-master-addr-by-name", options.sentinel_master},
                          timeout);
    std::string address;
    if (!reply) {
      note("sentinel " + sentinel, ClientError(s.ctx));
    } else if (reply->type == REDIS_REPLY_ERROR) {
      note("sentinel " + sentinel, std::string(reply->str, reply->len));
    } else if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
               reply->element[0]->type != REDIS_REPLY_STRING ||
               reply->element[1]->type != REDIS_REPLY_STRING) {
      note("sentinel " + sentinel, "knows no master " + base::Quote(options.sentinel_master));
    } else {
      address =
          base::JoinHostPort(std::string_view(reply->element[0]->str, reply->element[0]->len),
                             std::string_view(reply->element[1]->str, reply->element[1]->len));
    }
    // The sentinel's connection is closed before the candidate is dialed.
    redisFree(s.ctx);
    if (address.empty()) continue;
    if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
    tried.push_back(address);

    // The sentinel may not have seen a failover yet: only the server itself
    // can say it is the master now.
    Dialed m = Connect(address, options.password, timeout);
    if (!m.ctx) {
      note("master " + address, m.status.message());
      continue;
    }
    ReplyPtr role = Send(m.ctx, {"ROLE"}, timeout);
    // A replica answers ROLE with "slave" first, so a sentinel that has not yet seen a failover
    // cannot hand back a demoted server.
    bool is_master = role && role->type == REDIS_REPLY_ARRAY && role->elements > 0 &&
                     role->element[0]->type == REDIS_REPLY_STRING &&
                     std::string_view(role->element[0]->str, role->element[0]->len) == "master";
    if (!is_master) {
      note("master " + address, !role ? ClientError(m.ctx)
                                      : role->type == REDIS_REPLY_ERROR
                                            ? std::string(role->str, role->len)
                                            : std::string("ROLE does not say master"));
    }
    redisFree(m.ctx);
    // The first confirmed master wins, and the remaining sentinels are not asked.
    if (is_master) return address;
  }
  // With an empty sentinel list nothing is tried, so `why` stays empty and the message ends right
  // after "found: ".
  return base::Status::Unavailable("redis: no master " + base::Quote(options.sentinel_master) +
                                   " found: " + why);
}

}  // namespace glyphgate::server
