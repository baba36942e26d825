// Limits per client, kept in Redis so that every instance sharing the
// server sees the same counts.
//
// What a client meets:
//   - issue: captchas issued (/index, /create) per client, in a window of
//     60 s that starts with the client's first captcha; beyond it, 429;
//   - work: the proof of work a client's captchas ask for grows with its
//     wrong answers and its releases in a window of `limit_window_second`
//     (below). A person on a busy shared address does a few seconds more
//     work; nobody is locked out by what others on the address did;
//   - wrong answers past the work's cap: 429 until the window ends; nothing
//     is compared, nothing taken from the store, the WAF never called;
//   - draws: pictures drawn per captcha. The count lives as long as the
//     captcha, so a refused hash stays refused until it expires.
// Only a check that names a captcha the store holds counts: a post with no
// hash, a malformed one or one the store does not know costs the client
// nothing, so a third party cannot spend a visitor's allowance by making
// the visitor's browser post nonsense.
//
// The work. With w the client's wrong answers in the window, L
// limit_wrong_per_window, r its releases in the window, over =
// max(0, w - L + 1), the client's captchas ask for
//   min(max, base + step * (over + r))
// leading zero bits (base pow_difficulty, step limit_pow_step_bits, max
// limit_pow_max_bits). A check is refused once base + step * over passes
// max; releases alone never refuse. step 0: no growth, the count reaching
// L refuses. L 0 or a window of 0: wrong answers neither grow the work
// nor refuse. Each captcha keeps the bits it was issued with; a check whose
// proof is short of today's demand but meets the captcha's own (the count
// rose after the page was shown) spends the captcha without counting it.
// The demand is taken at check time, so captchas fetched in bulk before the
// guessing get no discount.
//
// Cost. Each operation is one Lua script, one round trip, sent by EVALSHA
// and, on NOSCRIPT (a server that restarted or flushed its scripts), again
// by EVAL on the same connection. Issuing stores the answer inside its
// script (one round trip for the limit, the demand and the store); /get's
// script reads the answer; /check runs two: one to look (the captcha
// exists, the demand, the captcha's bits, or a refusal) before the proof
// is verified, one to decide (compare, take, count) after it. The second
// reads the counts again, so concurrent guesses from one client cannot
// slip past them.
//
// Failure. /check fails closed: when a script cannot run (store down,
// scripting refused by an ACL) it replies 503 and compares nothing, as a
// check without its limits would be an open door for guessing. Issuing
// and drawing fail open: their plain store command runs on the same
// connection (which costs nothing more when the link is gone), the
// captcha asks for the base work, and the failure is logged at ERROR at
// most once a minute, with the number held back.
//
// Keys. Counters live in database 0 beside the captchas under the prefix
// "gg:lim:" (issue, wrong, rel, draw), a captcha's issued work under
// "gg:pow:<hash>" with the captcha's lifetime (only when it asks for some;
// the answer's own value stays as it always was, so instances of an older
// build sharing the store read it). The ':' is outside the captcha
// alphabet, so no captcha hash names one of them (see hash_shape.h). A
// client is its address as the release would use it, IPv4 as it stands,
// IPv6 by its /64 prefix: one IPv6 host holds a whole /64, and counting
// its addresses one by one would give it 2^64 allowances.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/message.h"
#include "logging/logger.h"
#include "metrics/service.h"
#include "server/redis_pool.h"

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
  // The proof of work: pow_difficulty, limit_pow_step_bits,
  // limit_pow_max_bits.
  int pow_base_bits = 0;
  int pow_step_bits = 2;
  int pow_max_bits = 22;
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
  // The answer; "" when the hash is unknown or not shaped as
  // a hash; the store's error when the store failed.
  base::StatusOr<std::string> answer = std::string();
};

// What /index and /create need.
struct IssueOutcome {
  std::optional<Refusal> refused;  // over the issue limit: nothing stored
  // The store's error when the answer could not be stored: the captcha
  // must not be handed out.
  base::Status store_error;
  int pow_bits = 0;  // the proof of work the captcha asks for
};

// What /check needs.
struct CheckOutcome {
  // kRight and kWrong: the answer was compared (and the captcha taken).
  // kUnknown: no such captcha (expired, already checked, or not shaped as
  // a hash); nothing counted. kStale: the proof met the captcha's own
  // bits but not the client's demand, which rose after the page was
  // issued; the captcha is spent, nothing counted. kUnproven: the proof is
  // missing or short; the captcha is spent and the post counts as wrong.
  // kRefused: past the cap, nothing compared or taken. kUnavailable: the
  // store (or its scripting) failed; nothing compared.
  enum class Verdict { kRight, kWrong, kUnknown, kStale, kUnproven, kRefused, kUnavailable };
  Verdict verdict = Verdict::kWrong;
  std::optional<Refusal> refused;  // set for kRefused
  base::Status store_error;        // set for kUnavailable
};

// Whether a proof of `proven` bits (-1: none) meets a demand of `bits`;
// a demand of 0 is met by anything, a missing proof included.
constexpr bool PowMeets(int proven, int bits) { return bits <= 0 || proven >= bits; }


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
  // `pool`: the store. `log`: where store failures are reported, at most
  // once a minute each kind (none: they are only counted); it outlives the
  // limits.
  Limits(LimitOptions options, std::shared_ptr<const RedisPool> pool,
         logging::Logger* log = nullptr);

  // /index and /create: counts one captcha for `client`, and unless the
  // client is over its issue limit stores `answer` under `hash` for
  // `lifetime_second` together with the proof of work the client's counts
  // call for.
  IssueOutcome Issue(std::string_view client, std::string_view hash, std::string_view answer,
                     int64_t lifetime_second);

  // /get: the answer for `hash`, counting one draw of it. A hash that is
  // not shaped as one is unknown without reaching the store; an unknown
  // hash is not counted.
  DrawOutcome Draw(std::string_view hash);

  // /check: refused when `client` is past the cap; unknown (nothing
  // counted) for a malformed hash (never sent to the store) or one the
  // store does not hold. Otherwise `proven_bits` is called, once and only
  // when the demand or the captcha asks for work, for the bits the posted
  // proof shows (-1: none); then the captcha is taken out of the store
  // (single use) and, when the proof meets the demand, `value` compared
  // with it byte for byte. A wrong answer or a short proof counts against
  // `client`; a right one counts as its release.
  CheckOutcome Check(std::string_view client, std::string_view hash, std::string_view value,
                     const std::function<int()>& proven_bits);

  // Refusals so far, by kind; and scripts that failed (requests let
  // through without their limit).
  uint64_t refusals(LimitKind kind) const { return refusals_[static_cast<size_t>(kind)]; }
  uint64_t store_failures() const { return store_failures_; }

  // Whether wrong answers count (L and the window both on), and whether
  // releases do (the window and the step both on).
  bool CountsWrong() const;
  bool CountsReleases() const;

  const LimitOptions& options() const { return options_; }

 private:
  struct Script {
    std::string body;
    std::string sha;  // SHA-1 of the body, in lower-case hex, as EVALSHA takes it
  };

  // EVALSHA, then EVAL on NOSCRIPT, on `conn`.
  base::StatusOr<std::string> Run(RedisPool::Conn& conn, const Script& script,
                                std::span<const std::string> keys,
                                std::span<const std::string> args, bool* nil);
  void StoreFailed(const base::Status& error);
  void CheckFailed(const base::Status& error);
  // The arguments every demand-taking script starts with.
  std::vector<std::string> DemandArgs() const;
  // The check's keys for `client` and `hash`.
  std::vector<std::string> CheckKeys(std::string_view client, std::string_view hash) const;
  // /check with no count kept: the proof against the base work, then the
  // answer taken and compared.
  CheckOutcome CheckUncounted(std::string_view hash, std::string_view value,
                              const std::function<int()>& proven_bits);
  Refusal Refuse(LimitKind kind, int64_t retry_after_ms);

  const LimitOptions options_;
  const std::shared_ptr<const RedisPool> pool_;
  logging::Logger* const log_;
  const Script issue_script_, draw_script_, look_script_, decide_script_;
  std::array<std::atomic<uint64_t>, kLimitKinds> refusals_{};
  std::atomic<uint64_t> store_failures_{0};
  ReportGate failure_reports_{std::chrono::minutes(1)};
  ReportGate check_failure_reports_{std::chrono::minutes(1)};
};

// Whether the store can run the limits' scripts on `conn`: OK when it can;
// a kFailedPrecondition error "scripting is refused (NOPERM): allow the ACL
// category @scripting for glyphgate's user" when its ACL refuses them; the
// store's error when it fails otherwise.
base::Status ProbeScripting(RedisPool::Conn& conn);

// The reply to a refused request: 429, "Retry-After", the refusal's text;
// counted as a refusal of its kind in `metrics`.
void ReplyRefused(const Refusal& refusal, metrics::ServiceMetrics& metrics, http::Response& res);

}  // namespace glyphgate::server
