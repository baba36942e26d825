#include "server/redis_pool.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "server/redis_sentinel.h"
#include "server/redis_wire.h"

namespace glyphgate::server {

using Clock = std::chrono::steady_clock;

struct RedisPool::Impl {
  Impl(RedisPoolOptions o, logging::Logger* l) : options(std::move(o)), log(l) {
    if (options.timeout <= std::chrono::milliseconds::zero()) {
      options.timeout = std::chrono::milliseconds(1000);
    }
    if (options.sentinels.empty()) master = options.host;
  }
  ~Impl() {
    for (auto* ctx : idle) redisFree(ctx);
  }

  bool sentinel_mode() const { return !options.sentinels.empty(); }

  // Opens and (with a password) authenticates a new connection to the
  // master, finding it first when it is not known.
  Dialed Dial();
  // Takes back a borrowed connection: closes it when its link failed, when
  // it leads to a master the pool has since left, or when the idle list
  // grows past max_idle (the longest idle goes).
  void Put(redisContext* ctx, uint64_t generation);
  // Closes a borrowed connection that will not be used again.
  void Discard(redisContext* ctx);

  // The master to connect to and its generation. With `failed` set, the
  // caller's connection of that generation has just failed: unless a newer
  // master is already known, a discovery runs (or is waited for).
  base::StatusOr<std::string> Master(std::optional<uint64_t> failed, uint64_t* generation);

  RedisPoolOptions options;
  logging::Logger* const log;  // discoveries are reported here; none: not reported
  mutable std::mutex mu;
  std::deque<redisContext*> idle;  // front: idle longest; back: most recently released
  int64_t active = 0;              // open connections, idle and borrowed

  // The master; with sentinels, "" until a discovery finds one.
  std::string master;
  uint64_t generation = 0;  // bumped by every discovery that finds a master
  bool discovering = false;
  std::condition_variable discovery_done;
  base::Status discovery_error;     // why the last discovery found no master
  Clock::time_point discovery_failed_at{};
  bool discovery_failing = false;   // the last discovery found no master
};

namespace {

// Whether an error reply says the server cannot take the command now but a
// master elsewhere could: a replica refusing a write, or a server still
// loading its data (kUnavailable from an error reply, server/redis_wire.h).
bool FailoverReply(const base::Status& status) { return status.code() == base::Code::kUnavailable; }

}  // namespace

Dialed RedisPool::Impl::Dial() {
  uint64_t gen = 0;
  auto addr = Master(std::nullopt, &gen);
  if (!addr.ok()) {
    Dialed d;
    d.status = addr.status();
    return d;
  }
  Dialed d = Connect(*addr, options.password, options.timeout);
  d.generation = gen;
  return d;
}

base::StatusOr<std::string> RedisPool::Impl::Master(std::optional<uint64_t> failed,
                                                   uint64_t* gen) {
  std::unique_lock<std::mutex> lock(mu);
  if (!sentinel_mode()) {
    *gen = generation;
    return master;
  }
  // A master found since the caller's connection was made is the answer.
  if (!master.empty() && (!failed || *failed != generation)) {
    *gen = generation;
    return master;
  }
  if (discovering) {
    const bool ended =
        discovery_done.wait_for(lock, options.timeout, [this] { return !discovering; });
    if (!ended) {
      return base::Status::DeadlineExceeded("redis: still looking for the master after " +
                                            std::to_string(options.timeout.count()) + " ms");
    }
    if (master.empty()) return discovery_error;
    *gen = generation;
    return master;
  }
  if (discovery_failing && Clock::now() - discovery_failed_at < kRediscoverPause) {
    return discovery_error;
  }
  discovering = true;
  const std::string old_master = master;
  lock.unlock();
  base::StatusOr<std::string> found = AskSentinels(options);
  lock.lock();
  discovering = false;
  std::deque<redisContext*> to_close;
  const bool was_failing = discovery_failing;
  if (found.ok()) {
    master = *found;
    ++generation;
    discovery_failing = false;
    // Whatever the idle connections lead to, they belong to the master the
    // pool has left behind.
    to_close.swap(idle);
    active -= static_cast<int64_t>(to_close.size());
    *gen = generation;
  } else {
    master.clear();
    discovery_error = found.status();
    discovery_failed_at = Clock::now();
    discovery_failing = true;
  }
  discovery_done.notify_all();
  lock.unlock();
  for (auto* ctx : to_close) redisFree(ctx);

  const std::string& name = options.sentinel_master;
  if (!found.ok()) {
    // One line per outage, not one per request that meets it.
    if (!was_failing && log) log->Error("%s", found.status());
    return found;
  }
  if (!log) return found;
  if (old_master.empty() && !was_failing) {
    log->Info("redis: master %s is %s", base::Quote(name), *found);
  } else if (*found != old_master || was_failing) {
    // A failover, or the end of an outage: worth the operator's eye.
    (void)log->Warn("redis: master %s is %s", base::Quote(name), *found);
  }
  return found;
}

void RedisPool::Impl::Put(redisContext* ctx, uint64_t gen) {
  redisContext* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ctx->err || gen != generation) {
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

RedisPool::RedisPool(RedisPoolOptions options, logging::Logger* log)
    : impl_(std::make_shared<Impl>(std::move(options), log)) {}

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
      return Conn(impl, ctx, true, p.generation);
    }
    if (p.options.max_active > 0 && p.active >= p.options.max_active) {
      return Conn(impl, base::Status::ResourceExhausted("redis: connection pool exhausted"), false);
    }
    ++p.active;  // reserved while connecting, outside the lock
  }
  Dialed dialed = p.Dial();
  if (!dialed.ctx) {
    std::lock_guard<std::mutex> lock(p.mu);
    --p.active;
    Conn failed(impl, dialed.status, dialed.link_failed);
    failed.generation_ = dialed.generation;
    return failed;
  }
  return Conn(impl, dialed.ctx, false, dialed.generation);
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

std::string RedisPool::master() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->master;
}

RedisPool::Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      untested_(other.untested_),
      generation_(other.generation_),
      status_(std::move(other.status_)),
      link_failed_(other.link_failed_) {}

RedisPool::Conn& RedisPool::Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    untested_ = other.untested_;
    generation_ = other.generation_;
    status_ = std::move(other.status_);
    link_failed_ = other.link_failed_;
  }
  return *this;
}

void RedisPool::Conn::Release() {
  if (ctx_) pool_->Put(std::exchange(ctx_, nullptr), generation_);
  pool_.reset();
}

base::StatusOr<std::string> RedisPool::Conn::Command(const std::vector<std::string_view>& args,
                                                   bool* nil) {
  bool failover = false;
  auto result = CommandOnce(args, nil, &failover);
  if (!failover || !pool_ || !pool_->sentinel_mode()) return result;

  // The master may have moved: find it again, leave this connection (a
  // replica's, or a broken one) and send the command once more.
  std::shared_ptr<Impl> pool = pool_;
  const uint64_t failed = generation_;
  if (ctx_) {
    pool->Discard(std::exchange(ctx_, nullptr));
  }
  pool_.reset();
  uint64_t gen = 0;
  auto found = pool->Master(failed, &gen);
  if (!found.ok()) {
    *this = Conn(pool, found.status(), false);
    return found.status();
  }
  *this = BorrowFrom(pool);
  return CommandOnce(args, nil, &failover);
}

base::StatusOr<std::string> RedisPool::Conn::CommandOnce(const std::vector<std::string_view>& args,
                                                       bool* nil, bool* failover) {
  if (nil) *nil = false;
  *failover = false;
  while (ctx_ && untested_) {
    // PING and the command in one write. A failed PING means the link or
    // the server's session is unusable: neither reply is used, and the
    // command goes to the next connection the pool gives.
    untested_ = false;
    const auto timeout = pool_->options.timeout;
    redisAppendCommand(ctx_, "PING");
    ArgvAppend(ctx_, args);
    ReplyPtr ping = GetReply(ctx_, timeout);
    if (ping && ping->type != REDIS_REPLY_ERROR) {
      ReplyPtr reply = GetReply(ctx_, timeout);
      auto r = ReplyText(ctx_, reply, nil);
      *failover = !reply || (!r.ok() && FailoverReply(r.status()));
      return r;
    }
    // A server that lets the PING run out of time is stalled, not one
    // that dropped an idle link: trying the next idle connection would only
    // wait once more.
    const bool stalled = !ping && ClientError(ctx_) == TimedOut(timeout);
    std::shared_ptr<Impl> pool = std::move(pool_);
    pool->Discard(std::exchange(ctx_, nullptr));
    if (stalled) {
      pool_ = std::move(pool);
      *failover = true;
      return base::Status::DeadlineExceeded(TimedOut(timeout));
    }
    *this = BorrowFrom(pool);
  }
  if (!ctx_) {
    *failover = link_failed_;
    if (status_.ok()) return base::Status::FailedPrecondition("redis: no connection");
    return status_;
  }
  if (ctx_->err) return base::Status::Unavailable(ClientError(ctx_));
  ReplyPtr reply = Send(ctx_, args, pool_->options.timeout);
  auto r = ReplyText(ctx_, reply, nil);
  *failover = !reply || (!r.ok() && FailoverReply(r.status()));
  return r;
}

}  // namespace glyphgate::server
