#include "server/redis.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "config/config.h"

namespace glyphgate::server {

struct RedisPool::Impl {
  explicit Impl(RedisPoolOptions o) : options(std::move(o)) {}
  ~Impl() {
    for (auto* ctx : idle) redisFree(ctx);
  }

  // Opens and (with a password) authenticates a new connection.
  base::Result<redisContext*> Dial() const;
  // Takes back a borrowed connection: closes it when its link failed or
  // when the idle list grows past max_idle (the longest idle goes).
  void Put(redisContext* ctx);
  // Closes a borrowed connection that failed its PING test.
  void Discard(redisContext* ctx);

  const RedisPoolOptions options;
  mutable std::mutex mu;
  std::deque<redisContext*> idle;  // front: idle longest; back: most recently released
  int64_t active = 0;              // open connections, idle and borrowed
};

namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Queues one command in the context's output buffer.
void ArgvAppend(redisContext* ctx, const std::vector<std::string_view>& args) {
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

// The next reply; writes what is queued first. Null when the link failed.
ReplyPtr GetReply(redisContext* ctx) {
  void* reply = nullptr;
  if (redisGetReply(ctx, &reply) != REDIS_OK) {
    if (reply) freeReplyObject(reply);
    return nullptr;
  }
  return ReplyPtr(static_cast<redisReply*>(reply));
}

ReplyPtr Send(redisContext* ctx, const std::vector<std::string_view>& args) {
  ArgvAppend(ctx, args);
  return GetReply(ctx);
}

// The client's error text for a context whose link failed.
std::string ClientError(const redisContext* ctx) {
  if (ctx->errstr[0] != '\0') return ctx->errstr;
  return "redis: connection failed";
}

// A reply as (text, error); `nil` tells a missing value from an empty one.
base::Result<std::string> ReplyText(redisContext* ctx, const ReplyPtr& reply, bool* nil) {
  if (nil) *nil = false;
  if (!reply) return {"", base::Status::Error(ClientError(ctx))};
  switch (reply->type) {
    case REDIS_REPLY_ERROR:
      return {"", base::Status::Error(std::string(reply->str, reply->len))};
    case REDIS_REPLY_NIL:
      if (nil) *nil = true;
      return {"", {}};
    case REDIS_REPLY_INTEGER:
      return {std::to_string(reply->integer), {}};
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return {std::string(reply->str, reply->len), {}};
    default:
      return {"", base::Status::Error("redis: unexpected reply type " +
                                      std::to_string(reply->type))};
  }
}

// Splits "host:port" (or "[v6addr]:port").
bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  std::string p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h.empty() ? "127.0.0.1" : h;
  *port = n;
  return true;
}

}  // namespace

base::Result<redisContext*> RedisPool::Impl::Dial() const {
  std::string host;
  int port = 0;
  if (!SplitHostPort(options.host, &host, &port)) {
    return {nullptr,
            base::Status::Error("redis: bad address \"" + options.host + "\": want host:port")};
  }
  redisContext* ctx = redisConnect(host.c_str(), port);
  if (!ctx) return {nullptr, base::Status::Error("redis: cannot allocate a connection")};
  if (ctx->err) {
    base::Status err = base::Status::Error(ClientError(ctx));
    redisFree(ctx);
    return {nullptr, err};
  }
  if (!options.password.empty()) {
    ReplyPtr reply = Send(ctx, {"AUTH", options.password});
    auto r = ReplyText(ctx, reply, nullptr);
    if (!r.ok()) {
      redisFree(ctx);
      return {nullptr, r.status};
    }
  }
  return {ctx, {}};
}

void RedisPool::Impl::Put(redisContext* ctx) {
  redisContext* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ctx->err) {
      to_close = ctx;
    } else {
      idle.push_back(ctx);
      if (static_cast<int64_t>(idle.size()) > std::max<int64_t>(options.max_idle, 0)) {
        to_close = idle.front();
        idle.pop_front();
      }
    }
    if (to_close) --active;
  }
  if (to_close) redisFree(to_close);
}

void RedisPool::Impl::Discard(redisContext* ctx) {
  redisFree(ctx);
  std::lock_guard<std::mutex> lock(mu);
  --active;
}

RedisPool::RedisPool(RedisPoolOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

RedisPool::Conn RedisPool::Borrow() const { return BorrowFrom(impl_); }

RedisPool::Conn RedisPool::BorrowFrom(const std::shared_ptr<Impl>& impl) {
  Impl& p = *impl;
  {
    // Idle connections first, most recently released first; the first
    // command on one tests it (Conn::Command).
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      redisContext* ctx = p.idle.back();
      p.idle.pop_back();
      return Conn(impl, ctx, true);
    }
    if (p.options.max_active > 0 && p.active >= p.options.max_active) {
      return Conn(base::Status::Error("redis: connection pool exhausted"));
    }
    ++p.active;  // reserved while connecting, outside the lock
  }
  auto dialed = p.Dial();
  if (!dialed.ok()) {
    std::lock_guard<std::mutex> lock(p.mu);
    --p.active;
    return Conn(dialed.status);
  }
  return Conn(impl, dialed.value, false);
}

int64_t RedisPool::active_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->active;
}

int64_t RedisPool::idle_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int64_t>(impl_->idle.size());
}

const RedisPoolOptions& RedisPool::options() const { return impl_->options; }

RedisPool::Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      untested_(other.untested_),
      status_(std::move(other.status_)) {}

RedisPool::Conn& RedisPool::Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    untested_ = other.untested_;
    status_ = std::move(other.status_);
  }
  return *this;
}

void RedisPool::Conn::Release() {
  if (ctx_) pool_->Put(std::exchange(ctx_, nullptr));
  pool_.reset();
}

base::Result<std::string> RedisPool::Conn::Command(const std::vector<std::string_view>& args,
                                                   bool* nil) {
  if (nil) *nil = false;
  while (ctx_ && untested_) {
    // PING and the command in one write. A failed PING means the link or
    // the server's session is unusable: neither reply is used, and the
    // command goes to the next connection the pool gives.
    untested_ = false;
    redisAppendCommand(ctx_, "PING");
    ArgvAppend(ctx_, args);
    ReplyPtr ping = GetReply(ctx_);
    if (ping && ping->type != REDIS_REPLY_ERROR) return ReplyText(ctx_, GetReply(ctx_), nil);
    std::shared_ptr<Impl> pool = std::move(pool_);
    pool->Discard(std::exchange(ctx_, nullptr));
    *this = BorrowFrom(pool);
  }
  if (!ctx_) {
    return {"", status_.ok() ? base::Status::Error("redis: no connection") : status_};
  }
  if (ctx_->err) return {"", base::Status::Error(ClientError(ctx_))};
  ReplyPtr reply = Send(ctx_, args);
  return ReplyText(ctx_, reply, nil);
}

namespace {

std::mutex pool_mu;
std::shared_ptr<const RedisPool> pool;

base::Result<std::string> Run(const std::vector<std::string_view>& args) {
  auto p = CurrentPool();
  if (!p) return {"", base::Status::Error("redis: pool not initialised")};
  RedisPool::Conn conn = p->Borrow();
  return conn.Command(args);
}

}  // namespace

void InitPool() {
  RedisPoolOptions options;
  options.host = config::Get("redis_host");
  options.password = config::Get("redis_passwd");
  options.max_idle = config::GetInt("redis_max_idle");
  options.max_active = config::GetInt("redis_max_active");
  auto made = std::make_shared<const RedisPool>(std::move(options));
  std::lock_guard<std::mutex> lock(pool_mu);
  pool = std::move(made);
}

std::shared_ptr<const RedisPool> CurrentPool() {
  std::lock_guard<std::mutex> lock(pool_mu);
  return pool;
}

base::Result<std::string> RedisSet(const std::string& key, const std::string& value,
                                   int64_t seconds) {
  if (seconds <= 0) {
    // A lifetime that has already run out: keep nothing under the key.
    auto r = Run({"del", key});
    if (!r.ok()) return r;
    return {"OK", {}};
  }
  const std::string ttl = std::to_string(seconds);
  return Run({"set", key, value, "EX", ttl});
}

base::Result<std::string> RedisGet(const std::string& key) { return Run({"get", key}); }

base::Result<std::string> RedisTake(const std::string& key) { return Run({"getdel", key}); }

}  // namespace glyphgate::server
