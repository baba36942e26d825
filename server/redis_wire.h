// The Redis wire protocol as the store speaks it over hiredis: connecting
// with deadlines and AUTH, sending one command, and turning a reply into a
// Status-coded result.
//
// Contract: every connect, read and write waits at most the timeout given
// to Connect; a read or write that runs out of time leaves the text
// TimedOut(timeout) as the context's error. A reply becomes its text (a
// status or bulk reply as is, an integer in decimal, nil as ""); an error
// reply becomes an error whose message is the server's text, unchanged,
// and whose code tells callers what they may do about it without reading
// that text:
//   NOSCRIPT            kNotFound: the script is not in the server's cache
//                       (send its body with EVAL instead)
//   NOPERM              kPermissionDenied: the user's ACL refuses the
//                       command (scripting, say)
//   READONLY, LOADING   kUnavailable: this server cannot take the command
//                       now, a master elsewhere could (a failover)
//   any other           kFailedPrecondition
// A broken link gives kUnavailable (kDeadlineExceeded for a timed-out
// connect) with the client's error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct redisContext;
struct redisReply;

namespace glyphgate::server {

struct ReplyDeleter {
  void operator()(redisReply* r) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// What a connect gave: the connection, or why there is none.
struct Dialed {
  redisContext* ctx = nullptr;
  base::Status status;
  bool link_failed = false;  // no link could be had (not a refusal by the server)
  uint64_t generation = 0;   // the pool's master generation it belongs to
};

// The error text of a connect, read or write that ran out of time.
std::string TimedOut(std::chrono::milliseconds timeout);

// Queues one command in the context's output buffer.
void ArgvAppend(redisContext* ctx, const std::vector<std::string_view>& args);

// The next reply; writes what is queued first. Null when the link failed;
// a socket that ran out of time gets TimedOut's text as its error.
ReplyPtr GetReply(redisContext* ctx, std::chrono::milliseconds timeout);

// ArgvAppend then GetReply.
ReplyPtr Send(redisContext* ctx, const std::vector<std::string_view>& args,
              std::chrono::milliseconds timeout);

// The client's error text for a context whose link failed.
std::string ClientError(const redisContext* ctx);

// A reply as its text or its coded error (see above); `nil`, when given,
// tells a missing value from an empty one.
base::StatusOr<std::string> ReplyText(redisContext* ctx, const ReplyPtr& reply, bool* nil);

// Connects to `address` ("host:port", "[v6addr]:port") within `timeout`
// (each later read and write gets the same limit) and sends AUTH when
// `password` is not empty.
Dialed Connect(const std::string& address, const std::string& password,
               std::chrono::milliseconds timeout);

}  // namespace glyphgate::server
