// Limits per client, kept in Redis so that every instance sharing the
// server sees the same counts.
//
// Three limits, each a setting that 0 turns off:
//   - issue: captchas issued (/index, /create) per client, in a window of
//     60 s that starts with the client's first captcha;
//   - wrong: wrong answers (and answers for unknown or malformed hashes)
//     per client, in a window of `limit_window_second` that starts with the
//     first wrong answer. Once the count is reached, checks are refused
//     until the window ends: nothing is compared, nothing is taken from the
//     store, and the WAF is never called, even for a right answer;
//   - draws: pictures drawn per captcha. The count lives as long as the
//     captcha, so a refused hash stays refused until it expires.
// The windows are fixed, not sliding: a client can spend a window's
// allowance at its end and the next one's at the start of the next.
//
// Cost. Each operation is one Lua script, one round trip, sent by EVALSHA
// and, on NOSCRIPT (a server that restarted or flushed its scripts), again
// by EVAL on the same connection. The draw and check scripts also do the
// store's own work (GET of the answer; the check's GETDEL), so /get and a
// right or wrong /check cost no round trip beyond the store's own, and
// /index and /create one more. A check is decided inside its script, so
// concurrent guesses from one client cannot slip past the count between a
// read and an increment.
//
// Failure. A limit never fails a request: when its script fails (store
// down, pool exhausted, scripting refused) the request goes through
// unlimited, the store's plain command runs on the same connection (which
// costs nothing more when the link is gone), and the failure is logged at
// ERROR at most once a minute, with the number held back.
//
// Keys. Counters live in database 0 beside the captchas under the prefix
// "gg:lim:"; the ':' is outside the captcha alphabet, so no captcha hash
// names a counter (see hash_shape.h). A client is its address as the
// release would use it, IPv4 as it stands, IPv6 by its /64 prefix: one
// IPv6 host holds a whole /64, and counting its addresses one by one would
// give it 2^64 allowances.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/redis.h"
#include "http/message.h"

namespace glyphgate::server {

struct LimitOptions {
  int64_t issue_per_minute = 60;  // per issue_window, which is a minute but in tests
  int64_t wrong_per_window = 10;
  int64_t draws_per_captcha = 3;
  std::chrono::milliseconds issue_window{60'000};
  // limit_window_second; zero turns the wrong-answer limit off too.
  std::chrono::milliseconds wrong_window{600'000};
  // Lifetime given to a draw counter whose captcha has none (a key written
  // without expiry by hand): captcha_expire_second, at least a second.
  std::chrono::milliseconds captcha_lifetime{60'000};
};

enum class LimitKind { kIssue = 0, kDraw = 1, kWrong = 2 };
inline constexpr size_t kLimitKinds = 3;

// A request refused by a limit: the reply is 429 with
// "Retry-After: <retry_after_second>" and `text` as its body.
struct Refusal {
  LimitKind kind = LimitKind::kIssue;
  int64_t retry_after_second = 1;  // at least 1
  std::string text;                // short, one line, no client text
};

// What /get needs: the answer to draw, or a refusal.
struct DrawOutcome {
  std::optional<Refusal> refused;
  // As RedisGet: the answer; "" when the hash is unknown or not shaped as
  // a hash; the store's error when the store failed.
  base::StatusOr<std::string> answer = std::string();
};

// What /check needs.
struct CheckOutcome {
  // kUnknown: no such captcha (expired, already checked, or not shaped as
  // a hash); it counts against the wrong-answer limit like a wrong answer.
  enum class Verdict { kRight, kWrong, kUnknown, kRefused };
  Verdict verdict = Verdict::kWrong;
  std::optional<Refusal> refused;  // set for kRefused
  base::Status store_error;        // the store failed: the verdict is kWrong
};

// The key under which a client is counted: an IPv4 address (IPv4-mapped
// IPv6 included) in dotted form, an IPv6 address as its /64 prefix
// ("2001:db8:1:2::/64"); brackets and an IPv6 zone are ignored. Any other
// text (only a trusted proxy can send one) is used as it is, cut to 64
// bytes.
std::string LimitClientKey(std::string_view client);

// Lets one report through per `interval` and counts the ones held back;
// safe for concurrent use.
class ReportGate {
 public:
  explicit ReportGate(std::chrono::nanoseconds interval) : interval_(interval) {}
  // True when a report may be written at `now` (a steady-clock reading);
  // *held is then the number of reports held back since the last one.
  bool Admit(std::chrono::steady_clock::time_point now, uint64_t* held);

 private:
  const std::chrono::nanoseconds interval_;
  std::atomic<int64_t> next_ns_{INT64_MIN};
  std::atomic<uint64_t> held_{0};
};

class Limits {
 public:
  // `pool`: the store; none means CurrentPool() at each call.
  explicit Limits(LimitOptions options, std::shared_ptr<const RedisPool> pool = nullptr);

  // /index and /create: counts one captcha for `client`; a refusal when
  // the client is over its issue limit.
  std::optional<Refusal> Issue(std::string_view client);

  // /get: the answer for `hash`, counting one draw of it. A hash that is
  // not shaped as one is unknown without reaching the store; an unknown
  // hash is not counted.
  DrawOutcome Draw(std::string_view hash);

  // /check: refused when `client` is over its wrong-answer limit;
  // otherwise takes the answer for `hash` out of the store (single use) and
  // compares it with `value` byte for byte. A wrong answer, an unknown hash
  // and a malformed one (never sent to the store) count against `client`.
  CheckOutcome Check(std::string_view client, std::string_view hash, std::string_view value);

  // Refusals so far, by kind; and scripts that failed (requests let
  // through without their limit).
  uint64_t refusals(LimitKind kind) const { return refusals_[static_cast<size_t>(kind)]; }
  uint64_t store_failures() const { return store_failures_; }

  const LimitOptions& options() const { return options_; }

 private:
  struct Script {
    std::string body;
    std::string sha;  // SHA-1 of the body, in lower-case hex, as EVALSHA takes it
  };

  std::shared_ptr<const RedisPool> Pool() const;
  // EVALSHA, then EVAL on NOSCRIPT, on `conn`.
  base::StatusOr<std::string> Run(RedisPool::Conn& conn, const Script& script,
                                std::span<const std::string> keys,
                                std::span<const std::string> args, bool* nil);
  void StoreFailed(const base::Status& error);
  Refusal Refuse(LimitKind kind, int64_t retry_after_ms);

  const LimitOptions options_;
  const std::shared_ptr<const RedisPool> pool_;
  const Script issue_script_, draw_script_, check_script_;
  std::array<std::atomic<uint64_t>, kLimitKinds> refusals_{};
  std::atomic<uint64_t> store_failures_{0};
  ReportGate failure_reports_{std::chrono::minutes(1)};
};

// Makes the process-wide Limits from `options` (the limit_* settings), on
// the process-wide pool. Call once at start-up.
void InitLimits(LimitOptions options);

// The process-wide Limits. Without InitLimits, made with the default
// options on first use.
Limits& CurrentLimits();

// The reply to a refused request: 429, "Retry-After", the refusal's text;
// counted as a refusal of its kind in the service's metrics.
void ReplyRefused(const Refusal& refusal, http::Response& res);

}  // namespace glyphgate::server
