#include "server/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "metrics/service.h"
#include "server/hash_shape.h"
#include "server/log.h"

namespace glyphgate::server {
namespace {

constexpr std::string_view kIssuePrefix = "gg:lim:issue:";
constexpr std::string_view kWrongPrefix = "gg:lim:wrong:";
constexpr std::string_view kDrawPrefix = "gg:lim:draw:";

// Scripts reply with one text: "x<ms>" refused, with the counter's time
// left in milliseconds; otherwise a code of their own. A counter found
// without a lifetime (written by hand, or left by a server that failed
// between two writes) is given one, so no counter outlives its window.

// KEYS: counter. ARGV: limit, window in ms. Reply "x<ms>" or "ok".
constexpr char kIssueScript[] = R"lua(
local n = redis.call('INCR', KEYS[1])
local ttl = redis.call('PTTL', KEYS[1])
if ttl < 0 then
  ttl = tonumber(ARGV[2])
  redis.call('PEXPIRE', KEYS[1], ttl)
end
if n > tonumber(ARGV[1]) then return 'x' .. ttl end
return 'ok'
)lua";

// KEYS: captcha hash, its draw counter. ARGV: limit, lifetime in ms for a
// counter whose captcha has none. Reply nil (no captcha), "x<ms>", or "v"
// followed by the answer.
constexpr char kDrawScript[] = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return false end
local n = redis.call('INCR', KEYS[2])
local ttl = redis.call('PTTL', KEYS[2])
if ttl < 0 then
  ttl = redis.call('PTTL', KEYS[1])
  if ttl <= 0 then ttl = tonumber(ARGV[2]) end
  redis.call('PEXPIRE', KEYS[2], ttl)
end
if n > tonumber(ARGV[1]) then return 'x' .. ttl end
return 'v' .. v
)lua";

// KEYS: wrong-answer counter, and the captcha hash when it is shaped as
// one. ARGV: limit, window in ms, the client's answer. Reply "x<ms>", "r"
// (right) or "w" (wrong or unknown, counted).
constexpr char kCheckScript[] = R"lua(
local n = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if n >= tonumber(ARGV[1]) then
  local ttl = redis.call('PTTL', KEYS[1])
  if ttl < 0 then
    ttl = tonumber(ARGV[2])
    redis.call('PEXPIRE', KEYS[1], ttl)
  end
  return 'x' .. ttl
end
local v = false
if #KEYS > 1 then v = redis.call('GETDEL', KEYS[2]) end
if v and v ~= '' and v == ARGV[3] then return 'r' end
redis.call('INCR', KEYS[1])
if redis.call('PTTL', KEYS[1]) < 0 then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
if v and v ~= '' then return 'w' end
return 'u'
)lua";

std::string Sha1Hex(std::string_view text) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  char hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", digest[i]);
  return std::string(hex, 40);
}

// "x<ms>" as milliseconds; -1 when `reply` is no refusal.
int64_t RefusedMs(std::string_view reply) {
  if (reply.size() < 2 || reply[0] != 'x') return -1;
  int64_t ms = config::ParseInt(reply.substr(1));
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string LimitClientKey(std::string_view client) {
  std::string text(client);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char out[INET6_ADDRSTRLEN];
    if (std::equal(kMapped, kMapped + 12, v6.s6_addr)) {
      inet_ntop(AF_INET, v6.s6_addr + 12, out, sizeof out);
      return out;
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out) + "/64";
  }
  return std::string(client.substr(0, 64));
}

bool ReportGate::Admit(std::chrono::steady_clock::time_point now, uint64_t* held) {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t next = next_ns_.load();
  if (now_ns >= next && next_ns_.compare_exchange_strong(next, now_ns + interval_.count())) {
    *held = held_.exchange(0);
    return true;
  }
  ++held_;
  return false;
}

Limits::Limits(LimitOptions options, std::shared_ptr<const RedisPool> pool)
    : options_(options),
      pool_(std::move(pool)),
      issue_script_{kIssueScript, Sha1Hex(kIssueScript)},
      draw_script_{kDrawScript, Sha1Hex(kDrawScript)},
      check_script_{kCheckScript, Sha1Hex(kCheckScript)} {}

std::shared_ptr<const RedisPool> Limits::Pool() const { return pool_ ? pool_ : CurrentPool(); }

base::StatusOr<std::string> Limits::Run(RedisPool::Conn& conn, const Script& script,
                                      std::span<const std::string> keys,
                                      std::span<const std::string> args, bool* nil) {
  const std::string nkeys = std::to_string(keys.size());
  std::vector<std::string_view> command = {"EVALSHA", script.sha, nkeys};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto reply = conn.Command(command, nil);
  if (!reply.ok() && reply.status().code() == base::Code::kNotFound) {  // NOSCRIPT
    command[0] = "EVAL";
    command[1] = script.body;
    reply = conn.Command(command, nil);
  }
  return reply;
}

void Limits::StoreFailed(const base::Status& error) {
  ++store_failures_;
  uint64_t held = 0;
  if (!failure_reports_.Admit(std::chrono::steady_clock::now(), &held)) return;
  (void)Log.Error("limits: the store failed, requests pass without limits: %s (%d more such "
                  "failures since the last report)",
                  error, static_cast<int64_t>(held));
}

Refusal Limits::Refuse(LimitKind kind, int64_t retry_after_ms) {
  ++refusals_[static_cast<size_t>(kind)];
  Refusal r;
  r.kind = kind;
  r.retry_after_second = std::max<int64_t>(1, (retry_after_ms + 999) / 1000);
  switch (kind) {
    case LimitKind::kIssue: r.text = "too many captchas for your address; try again later\n"; break;
    case LimitKind::kDraw: r.text = "this captcha was drawn too often; load a new one\n"; break;
    case LimitKind::kWrong: r.text = "too many wrong answers; try again later\n"; break;
  }
  return r;
}

std::optional<Refusal> Limits::Issue(std::string_view client) {
  if (options_.issue_per_minute <= 0) return std::nullopt;
  auto pool = Pool();
  if (!pool) {
    StoreFailed(base::Status::FailedPrecondition("redis: pool not initialised"));
    return std::nullopt;
  }
  RedisPool::Conn conn = pool->Borrow();
  const std::string keys[] = {std::string(kIssuePrefix) + LimitClientKey(client)};
  const std::string args[] = {std::to_string(options_.issue_per_minute),
                              std::to_string(options_.issue_window.count())};
  auto reply = Run(conn, issue_script_, keys, args, nullptr);
  if (!reply.ok()) {
    StoreFailed(reply.status());
    return std::nullopt;
  }
  const int64_t ms = RefusedMs(*reply);
  if (ms >= 0) return Refuse(LimitKind::kIssue, ms);
  return std::nullopt;
}

DrawOutcome Limits::Draw(std::string_view hash) {
  DrawOutcome out;
  if (!IsCaptchaHash(hash)) return out;
  auto pool = Pool();
  if (!pool) {
    out.answer = base::Status::FailedPrecondition("redis: pool not initialised");
    return out;
  }
  RedisPool::Conn conn = pool->Borrow();
  bool nil = false;
  if (options_.draws_per_captcha > 0) {
    const std::string keys[] = {std::string(hash), std::string(kDrawPrefix) + std::string(hash)};
    const std::string args[] = {std::to_string(options_.draws_per_captcha),
                                std::to_string(options_.captcha_lifetime.count())};
    auto reply = Run(conn, draw_script_, keys, args, &nil);
    if (reply.ok() && nil) return out;
    if (reply.ok() && reply->starts_with("v")) {
      out.answer = reply->substr(1);
      return out;
    }
    if (reply.ok() && RefusedMs(*reply) >= 0) {
      out.refused = Refuse(LimitKind::kDraw, RefusedMs(*reply));
      return out;
    }
    StoreFailed(reply.ok() ? base::Status::Internal("limits: unexpected reply " + *reply)
                           : reply.status());
  }
  out.answer = conn.Command({"get", hash});
  return out;
}

CheckOutcome Limits::Check(std::string_view client, std::string_view hash,
                           std::string_view value) {
  CheckOutcome out;
  const bool shaped = IsCaptchaHash(hash);
  const bool limited = options_.wrong_per_window > 0 && options_.wrong_window.count() > 0;
  if (!shaped) out.verdict = CheckOutcome::Verdict::kUnknown;
  if (!shaped && !limited) return out;
  auto pool = Pool();
  if (!pool) {
    out.store_error = base::Status::FailedPrecondition("redis: pool not initialised");
    return out;
  }
  RedisPool::Conn conn = pool->Borrow();
  if (limited) {
    std::vector<std::string> keys = {std::string(kWrongPrefix) + LimitClientKey(client)};
    if (shaped) keys.emplace_back(hash);
    const std::string args[] = {std::to_string(options_.wrong_per_window),
                                std::to_string(options_.wrong_window.count()),
                                std::string(value)};
    auto reply = Run(conn, check_script_, keys, args, nullptr);
    if (reply.ok() && *reply == "r") {
      out.verdict = CheckOutcome::Verdict::kRight;
      return out;
    }
    if (reply.ok() && *reply == "w") return out;
    if (reply.ok() && *reply == "u") {
      out.verdict = CheckOutcome::Verdict::kUnknown;
      return out;
    }
    if (reply.ok() && RefusedMs(*reply) >= 0) {
      out.verdict = CheckOutcome::Verdict::kRefused;
      out.refused = Refuse(LimitKind::kWrong, RefusedMs(*reply));
      return out;
    }
    StoreFailed(reply.ok() ? base::Status::Internal("limits: unexpected reply " + *reply)
                           : reply.status());
    if (!shaped) return out;
  }
  auto stored = conn.Command({"getdel", hash});
  if (!stored.ok()) {
    out.store_error = stored.status();
  } else if (stored->empty()) {
    out.verdict = CheckOutcome::Verdict::kUnknown;
  } else if (*stored == value) {
    out.verdict = CheckOutcome::Verdict::kRight;
  } else {
    out.verdict = CheckOutcome::Verdict::kWrong;
  }
  return out;
}

namespace {

// Every Limits ever made stays: a handler may still hold the one an
// InitLimits call replaced. Requests read `current` without a lock.
std::mutex limits_mu;
std::vector<std::unique_ptr<Limits>> made_limits;  // guarded by limits_mu
std::atomic<Limits*> current{nullptr};

Limits* Publish(std::unique_ptr<Limits> limits) {
  std::lock_guard<std::mutex> lock(limits_mu);
  made_limits.push_back(std::move(limits));
  current.store(made_limits.back().get(), std::memory_order_release);
  return made_limits.back().get();
}

}  // namespace

void InitLimits(LimitOptions options) { Publish(std::make_unique<Limits>(options)); }

Limits& CurrentLimits() {
  if (Limits* limits = current.load(std::memory_order_acquire)) return *limits;
  std::lock_guard<std::mutex> lock(limits_mu);
  if (Limits* limits = current.load(std::memory_order_acquire)) return *limits;
  made_limits.push_back(std::make_unique<Limits>(LimitOptions()));
  current.store(made_limits.back().get(), std::memory_order_release);
  return *made_limits.back();
}

void ReplyRefused(const Refusal& refusal, http::Response& res) {
  switch (refusal.kind) {
    case LimitKind::kIssue: metrics::Service().CountRefusal(metrics::Refusal::kIssue); break;
    case LimitKind::kDraw: metrics::Service().CountRefusal(metrics::Refusal::kDraws); break;
    case LimitKind::kWrong: metrics::Service().CountRefusal(metrics::Refusal::kWrong); break;
  }
  res.status = 429;
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("Retry-After", std::to_string(refusal.retry_after_second));
  res.body = refusal.text;
}

}  // namespace glyphgate::server
