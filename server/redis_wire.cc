/*
 * Thin hiredis helpers shared by the pool and the sentinel lookup. Connect splits the address,
 * dials within the timeout, applies the same timeout to reads and writes, and sends AUTH. Send
 * queues a command with ArgvAppend, and GetReply flushes it and reads the reply, turning a socket
 * timeout into the TimedOut text. ReplyText maps a reply to its text or a coded Status. A Dialed's
 * ctx belongs to the caller, who frees it with redisFree.
 */
#include "server/redis_wire.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/hostport.h"

namespace glyphgate::server {

void ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

void ArgvAppend(redisContext* ctx, const std::vector<std::string_view>& args) {
  // Explicit lengths keep arguments binary-safe: no NUL terminators are needed, and embedded NULs
  // survive. hiredis formats the command into its output buffer, so the caller's strings need only
  // live through this call.
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), argvlen.data());
}

namespace {

// The code of an error reply, from the word the server starts it with.
base::Status ErrorReply(std::string text) {
  // The code comes from the text up to the first space, or the whole text when there is none. For
  // "NOSCRIPT No matching script" the word is "NOSCRIPT", which gives kNotFound.
  const std::string_view word = std::string_view(text).substr(0, text.find(' '));
  base::Code code = base::Code::kFailedPrecondition;
  if (word == "NOSCRIPT") {
    code = base::Code::kNotFound;
  } else if (word == "NOPERM") {
    code = base::Code::kPermissionDenied;
  } else if (word == "READONLY" || word == "LOADING") {
    code = base::Code::kUnavailable;
  }
  return base::Status(code, std::move(text));
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  // For 1500 ms: tv_sec is 1 and tv_usec is 500 * 1000 = 500000.
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::string TimedOut(std::chrono::milliseconds timeout) {
  return "redis: timed out after " + std::to_string(timeout.count()) + " ms";
}

ReplyPtr GetReply(redisContext* ctx, std::chrono::milliseconds timeout) {
  void* reply = nullptr;
  // errno is cleared so that the check below sees only what this read or write set.
  errno = 0;
  if (redisGetReply(ctx, &reply) != REDIS_OK) {
    const int err = errno;
    if (reply) freeReplyObject(reply);
    // A read or write that hits the socket timeout fails as an I/O error with EAGAIN/EWOULDBLOCK.
    // Its errstr is rewritten to the TimedOut text, which ClientError later returns; snprintf
    // truncates to the fixed buffer.
    if (ctx->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK)) {
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", TimedOut(timeout).c_str());
    }
    return nullptr;
  }
  return ReplyPtr(static_cast<redisReply*>(reply));
}

ReplyPtr Send(redisContext* ctx, const std::vector<std::string_view>& args,
              std::chrono::milliseconds timeout) {
  ArgvAppend(ctx, args);
  return GetReply(ctx, timeout);
}

std::string ClientError(const redisContext* ctx) {
  if (ctx->errstr[0] != '\0') return ctx->errstr;
  return "redis: connection failed";
}

base::StatusOr<std::string> ReplyText(redisContext* ctx, const ReplyPtr& reply, bool* nil) {
  // `nil` is reset first so that it never reports true on an error path.
  if (nil) *nil = false;
  // A null reply means the link failed, so the client's text is returned, the TimedOut text
  // included.
  if (!reply) return base::Status::Unavailable(ClientError(ctx));
  switch (reply->type) {
    case REDIS_REPLY_ERROR:
      return ErrorReply(std::string(reply->str, reply->len));
    case REDIS_REPLY_NIL:
      if (nil) *nil = true;
      return std::string();
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    // Arrays and any other reply types have no text form here.
    default:
      return base::Status::Internal("redis: unexpected reply type " + std::to_string(reply->type));
  }
}

namespace {

// Splits "host:port" (or "[v6addr]:port") at the last colon. Looser than
// base::SplitHostPort on purpose: a bare IPv6 host ("::1:6379") has always
// been taken here, and an empty host is the local server.
base::StatusOr<base::HostPort> SplitRedisAddress(const std::string& address) {
  const base::Status bad =
      base::Status::InvalidArgument("redis: bad address \"" + address + "\": want host:port");
  // The last colon is taken, so "[::1]:6379" gives port 6379 and "::1:6379" gives host "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return bad;
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto port = base::ParsePort(std::string_view(address).substr(colon + 1));
  if (!port.ok()) return bad;
  return base::HostPort{h.empty() ? "127.0.0.1" : h, std::to_string(*port)};
}

}  // namespace

Dialed Connect(const std::string& address, const std::string& password,
               std::chrono::milliseconds timeout) {
  Dialed d;
  auto split = SplitRedisAddress(address);
  if (!split.ok()) {
    d.status = split.status();
    return d;
  }
  // errno is cleared so that a timed-out connect can be told apart by ETIMEDOUT below.
  errno = 0;
  redisContext* ctx =
      redisConnectWithTimeout(split->host.c_str(), std::stoi(split->port), ToTimeval(timeout));
  if (!ctx) {
    d.status = base::Status::ResourceExhausted("redis: cannot allocate a connection");
    return d;
  }
  // The connect timeout is reused as the read and write timeout, so no single later socket
  // operation waits longer than `timeout`.
  if (ctx->err || redisSetTimeout(ctx, ToTimeval(timeout)) != REDIS_OK) {
    d.status = errno == ETIMEDOUT ? base::Status::DeadlineExceeded(TimedOut(timeout))
                                : base::Status::Unavailable(ClientError(ctx));
    d.link_failed = true;
    redisFree(ctx);
    return d;
  }
  if (!password.empty()) {
    ReplyPtr reply = Send(ctx, {"AUTH", password}, timeout);
    auto r = ReplyText(ctx, reply, nullptr);
    if (!r.ok()) {
      d.status = r.status();
      // Only a missing reply counts as a failed link. An error reply to AUTH, such as a wrong
      // password, is a refusal by the server. The context is freed in both cases.
      d.link_failed = reply == nullptr;
      redisFree(ctx);
      return d;
    }
  }
  d.ctx = ctx;
  return d;
}

}  // namespace glyphgate::server
