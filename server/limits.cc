#include "server/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "server/service_metrics.h"
#include "server/hash_shape.h"
#include "server/log.h"

namespace glyphgate::server {
namespace {

constexpr std::string_view kIssuePrefix = "gg:lim:issue:";
constexpr std::string_view kWrongPrefix = "gg:lim:wrong:";
constexpr std::string_view kReleasePrefix = "gg:lim:rel:";
constexpr std::string_view kDrawPrefix = "gg:lim:draw:";
constexpr std::string_view kPowPrefix = "gg:pow:";

// Scripts reply with one text: "x<ms>" refused, with the counter's time
// left in milliseconds; otherwise a code of their own. A counter found
// without a lifetime (written by hand, or left by a server that failed
// between two writes) is given one, so no counter outlives its window.

// The demand, shared by the scripts that take it. ARGV[1..6]: L (0: wrong
// answers do not count), the wrong-answer window in ms, the release window
// in ms (0: releases do not count), base, step and max bits.
constexpr char kDemandLua[] = R"lua(
local L, wrong_ms, release_ms = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local base, step, cap = tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
local function count(key) return tonumber(redis.call('GET', key) or '0') or 0 end
local function demand(w, r)
  local over = 0
  if L > 0 then over = math.max(0, w - L + 1) end
  if step == 0 then return base, over > 0 end
  if base + step * over > cap then return cap, true end
  return math.min(cap, base + step * (over + r)), false
end
local function ttl_of(key, window)
  local ttl = redis.call('PTTL', key)
  if ttl < 0 then
    ttl = window
    redis.call('PEXPIRE', key, ttl)
  end
  return ttl
end
local function bump(key, window)
  redis.call('INCR', key)
  if redis.call('PTTL', key) < 0 then redis.call('PEXPIRE', key, window) end
end
)lua";

// KEYS: issue counter, wrong-answer counter, release counter, captcha hash,
// its work key. ARGV after the demand's: issue limit (0: none), issue
// window in ms, the answer, its lifetime in seconds. Reply "x<ms>" (nothing
// stored) or "b<bits>": the answer stored, with its bits when they are
// more than none.
constexpr char kIssueScript[] = R"lua(
local limit = tonumber(ARGV[7])
if limit > 0 then
  local n = redis.call('INCR', KEYS[1])
  local ttl = ttl_of(KEYS[1], tonumber(ARGV[8]))
  if n > limit then return 'x' .. ttl end
end
local bits = demand(count(KEYS[2]), count(KEYS[3]))
local life = tonumber(ARGV[10])
if life <= 0 then
  redis.call('DEL', KEYS[4])
  return 'b' .. bits
end
redis.call('SET', KEYS[4], ARGV[9], 'EX', life)
if bits > 0 then redis.call('SET', KEYS[5], bits, 'EX', life) end
return 'b' .. bits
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

// The check's first look, before any proof is verified. KEYS: captcha
// hash, its work key, wrong-answer counter, release counter. ARGV: the
// demand's. Reply "x<ms>", "u" (no such captcha) or "k<demand>:<issued>":
// the bits the client must show now, and those the captcha was issued with
// (base when it has no work key: issued by a build that kept none, or
// while the issue script failed).
constexpr char kLookScript[] = R"lua(
local bits, refused = demand(count(KEYS[3]), count(KEYS[4]))
if refused then return 'x' .. ttl_of(KEYS[3], wrong_ms) end
if redis.call('EXISTS', KEYS[1]) == 0 then return 'u' end
local issued = tonumber(redis.call('GET', KEYS[2]) or '') or base
return 'k' .. bits .. ':' .. issued
)lua";

// The check's decision, with the counts read again. KEYS as the look's.
// ARGV after the demand's: the bits the proof shows (-1: none), the
// client's answer. Reply "x<ms>"; "u" (taken meanwhile); or, the captcha
// taken: "s" (short of the demand but not of the captcha's own bits: not
// counted), "p" (short proof, counted), "r" (right, a release counted),
// "w" (wrong, counted).
constexpr char kDecideScript[] = R"lua(
local bits, refused = demand(count(KEYS[3]), count(KEYS[4]))
if refused then return 'x' .. ttl_of(KEYS[3], wrong_ms) end
local v = redis.call('GET', KEYS[1])
if not v then return 'u' end
local issued = tonumber(redis.call('GET', KEYS[2]) or '') or base
redis.call('DEL', KEYS[1], KEYS[2])
local proven = tonumber(ARGV[7])
local function meets(b) return b <= 0 or proven >= b end
if not meets(bits) then
  if meets(issued) then return 's' end
  if L > 0 then bump(KEYS[3], wrong_ms) end
  return 'p'
end
if v ~= '' and v == ARGV[8] then
  if release_ms > 0 then bump(KEYS[4], release_ms) end
  return 'r'
end
if L > 0 then bump(KEYS[3], wrong_ms) end
return 'w'
)lua";

constexpr char kProbeScript[] = "return 1";

constexpr std::string_view kScriptingRefused =
    "scripting is refused (NOPERM): allow the ACL category @scripting for glyphgate's user";

bool IsNoPermission(const base::Status& status) {
  return status.code() == base::Code::kPermissionDenied;
}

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
      issue_script_{std::string(kDemandLua) + kIssueScript,
                    Sha1Hex(std::string(kDemandLua) + kIssueScript)},
      draw_script_{kDrawScript, Sha1Hex(kDrawScript)},
      look_script_{std::string(kDemandLua) + kLookScript,
                   Sha1Hex(std::string(kDemandLua) + kLookScript)},
      decide_script_{std::string(kDemandLua) + kDecideScript,
                     Sha1Hex(std::string(kDemandLua) + kDecideScript)} {}

std::shared_ptr<const RedisPool> Limits::Pool() const { return pool_ ? pool_ : CurrentPool(); }

bool Limits::CountsWrong() const {
  return options_.wrong_per_window > 0 && options_.wrong_window.count() > 0;
}

bool Limits::CountsReleases() const {
  return options_.pow_step_bits > 0 && options_.wrong_window.count() > 0;
}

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

void Limits::CheckFailed(const base::Status& error) {
  ++store_failures_;
  uint64_t held = 0;
  if (!check_failure_reports_.Admit(std::chrono::steady_clock::now(), &held)) return;
  if (IsNoPermission(error)) {
    (void)Log.Error("limits: %s; /check replies 503 until it is: %s (%d more such failures since "
                    "the last report)",
                    kScriptingRefused, error, static_cast<int64_t>(held));
    return;
  }
  (void)Log.Error("limits: the store failed, /check replies 503: %s (%d more such failures since "
                  "the last report)",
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

std::vector<std::string> Limits::DemandArgs() const {
  return {std::to_string(CountsWrong() ? options_.wrong_per_window : 0),
          std::to_string(options_.wrong_window.count()),
          std::to_string(CountsReleases() ? options_.wrong_window.count() : 0),
          std::to_string(options_.pow_base_bits),
          std::to_string(std::max(0, options_.pow_step_bits)),
          std::to_string(options_.pow_max_bits)};
}

std::vector<std::string> Limits::CheckKeys(std::string_view client, std::string_view hash) const {
  const std::string key = LimitClientKey(client);
  return {std::string(hash), std::string(kPowPrefix) + std::string(hash),
          std::string(kWrongPrefix) + key, std::string(kReleasePrefix) + key};
}

IssueOutcome Limits::Issue(std::string_view client, std::string_view hash, std::string_view answer,
                           int64_t lifetime_second) {
  IssueOutcome out;
  out.pow_bits = options_.pow_base_bits;
  auto pool = Pool();
  if (!pool) {
    out.store_error = base::Status::FailedPrecondition("redis: pool not initialised");
    return out;
  }
  RedisPool::Conn conn = pool->Borrow();
  if (options_.issue_per_minute > 0 || CountsWrong() || CountsReleases()) {
    const std::string key = LimitClientKey(client);
    const std::string keys[] = {std::string(kIssuePrefix) + key, std::string(kWrongPrefix) + key,
                                std::string(kReleasePrefix) + key, std::string(hash),
                                std::string(kPowPrefix) + std::string(hash)};
    std::vector<std::string> args = DemandArgs();
    args.push_back(std::to_string(std::max<int64_t>(0, options_.issue_per_minute)));
    args.push_back(std::to_string(options_.issue_window.count()));
    args.emplace_back(answer);
    args.push_back(std::to_string(lifetime_second));
    auto reply = Run(conn, issue_script_, keys, args, nullptr);
    if (reply.ok() && reply->size() > 1 && (*reply)[0] == 'b') {
      out.pow_bits = static_cast<int>(config::ParseInt(std::string_view(*reply).substr(1)));
      return out;
    }
    if (reply.ok() && RefusedMs(*reply) >= 0) {
      out.refused = Refuse(LimitKind::kIssue, RefusedMs(*reply));
      return out;
    }
    // Issuing fails open: the captcha is stored as a build without limits
    // stores it, and asks for the base work.
    StoreFailed(reply.ok() ? base::Status::Internal("limits: unexpected reply " + *reply)
                           : reply.status());
  }
  const std::string h(hash);
  auto stored = lifetime_second > 0
                    ? conn.Command({"set", h, answer, "EX", std::to_string(lifetime_second)})
                    : conn.Command({"del", h});
  if (!stored.ok()) out.store_error = stored.status();
  return out;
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

namespace {

CheckOutcome Unavailable(base::Status error) {
  CheckOutcome out;
  out.verdict = CheckOutcome::Verdict::kUnavailable;
  out.store_error = std::move(error);
  return out;
}

CheckOutcome VerdictOf(CheckOutcome::Verdict verdict) {
  CheckOutcome out;
  out.verdict = verdict;
  return out;
}

}  // namespace

CheckOutcome Limits::Check(std::string_view client, std::string_view hash, std::string_view value,
                           const std::function<int()>& proven_bits) {
  using Verdict = CheckOutcome::Verdict;
  if (!IsCaptchaHash(hash)) return VerdictOf(Verdict::kUnknown);
  if (!CountsWrong() && !CountsReleases()) return CheckUncounted(hash, value, proven_bits);
  auto pool = Pool();
  if (!pool) return Unavailable(base::Status::FailedPrecondition("redis: pool not initialised"));
  const std::vector<std::string> keys = CheckKeys(client, hash);
  std::vector<std::string> args = DemandArgs();

  int demand = 0, issued = 0;
  {
    // The connection goes back before the proof is verified: an Argon2id
    // evaluation should not hold one of the pool's connections.
    RedisPool::Conn conn = pool->Borrow();
    auto reply = Run(conn, look_script_, keys, args, nullptr);
    if (!reply.ok()) {
      CheckFailed(reply.status());
      return Unavailable(reply.status());
    }
    if (const int64_t ms = RefusedMs(*reply); ms >= 0) {
      CheckOutcome out = VerdictOf(Verdict::kRefused);
      out.refused = Refuse(LimitKind::kWrong, ms);
      return out;
    }
    if (*reply == "u") return VerdictOf(Verdict::kUnknown);
    const size_t colon = reply->find(':');
    if (reply->size() < 4 || (*reply)[0] != 'k' || colon == std::string::npos) {
      base::Status odd = base::Status::Internal("limits: unexpected reply " + *reply);
      CheckFailed(odd);
      return Unavailable(odd);
    }
    demand = static_cast<int>(config::ParseInt(std::string_view(*reply).substr(1, colon - 1)));
    issued = static_cast<int>(config::ParseInt(std::string_view(*reply).substr(colon + 1)));
  }
  // No work asked for: no proof to verify.
  const int proven = demand > 0 || issued > 0 ? proven_bits() : 0;
  args.push_back(std::to_string(proven));
  args.emplace_back(value);

  RedisPool::Conn conn = pool->Borrow();
  auto reply = Run(conn, decide_script_, keys, args, nullptr);
  if (!reply.ok()) {
    CheckFailed(reply.status());
    return Unavailable(reply.status());
  }
  if (const int64_t ms = RefusedMs(*reply); ms >= 0) {
    CheckOutcome out = VerdictOf(Verdict::kRefused);
    out.refused = Refuse(LimitKind::kWrong, ms);
    return out;
  }
  if (*reply == "r") return VerdictOf(Verdict::kRight);
  if (*reply == "w") return VerdictOf(Verdict::kWrong);
  if (*reply == "u") return VerdictOf(Verdict::kUnknown);
  if (*reply == "s") return VerdictOf(Verdict::kStale);
  if (*reply == "p") return VerdictOf(Verdict::kUnproven);
  base::Status odd = base::Status::Internal("limits: unexpected reply " + *reply);
  CheckFailed(odd);
  return Unavailable(odd);
}

CheckOutcome Limits::CheckUncounted(std::string_view hash, std::string_view value,
                                    const std::function<int()>& proven_bits) {
  using Verdict = CheckOutcome::Verdict;
  auto pool = Pool();
  if (!pool) return Unavailable(base::Status::FailedPrecondition("redis: pool not initialised"));
  auto fail = [this](const base::Status& error) {
    CheckFailed(error);
    return Unavailable(error);
  };
  const int base_bits = options_.pow_base_bits;
  if (base_bits > 0) {
    {
      RedisPool::Conn conn = pool->Borrow();
      auto exists = conn.Command({"exists", hash});
      if (!exists.ok()) return fail(exists.status());
      if (*exists == "0") return VerdictOf(Verdict::kUnknown);
    }
    if (!PowMeets(proven_bits(), base_bits)) {
      RedisPool::Conn conn = pool->Borrow();
      auto taken = conn.Command({"del", hash});
      if (!taken.ok()) return fail(taken.status());
      return VerdictOf(*taken == "0" ? Verdict::kUnknown : Verdict::kUnproven);
    }
  }
  RedisPool::Conn conn = pool->Borrow();
  auto stored = conn.Command({"getdel", hash});
  if (!stored.ok()) return fail(stored.status());
  if (stored->empty()) return VerdictOf(Verdict::kUnknown);
  return VerdictOf(*stored == value ? Verdict::kRight : Verdict::kWrong);
}

base::Status ProbeScripting(RedisPool::Conn& conn) {
  // EVAL loads the probe, EVALSHA finds it: an ACL may refuse either.
  static const std::string sha = Sha1Hex(kProbeScript);
  for (std::vector<std::string_view> command :
       {std::vector<std::string_view>{"EVAL", kProbeScript, "0"},
        std::vector<std::string_view>{"EVALSHA", sha, "0"}}) {
    auto reply = conn.Command(command);
    if (reply.ok() || reply.status().code() == base::Code::kNotFound) continue;  // NOSCRIPT
    if (IsNoPermission(reply.status())) {
      return base::Status::FailedPrecondition(std::string(kScriptingRefused));
    }
    return reply.status();
  }
  return base::Status::OK();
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
    case LimitKind::kIssue: ServiceMetricsForNow().CountRefusal(metrics::Refusal::kIssue); break;
    case LimitKind::kDraw: ServiceMetricsForNow().CountRefusal(metrics::Refusal::kDraws); break;
    case LimitKind::kWrong: ServiceMetricsForNow().CountRefusal(metrics::Refusal::kWrong); break;
  }
  http::PlainText(res, 429, refusal.text);
  res.set_header("Retry-After", std::to_string(refusal.retry_after_second));
}

}  // namespace glyphgate::server
