// The service's own metric families, all named glyphgate_*, and the scrape
// that writes them.
//
// Every label value comes from an enum below or is a status code number, so
// the series a scrape can hold are fixed by the program; nothing a client
// sends becomes a label. Updates are lock-free (see metrics.h). There is no
// process-wide instance: the service constructs one ServiceMetrics and hands
// it to whatever counts or scrapes, and it must outlive every thread that
// may still count into it (the visitors' pools, the metrics listener).
//
// Families (each in one line for operators in the README):
//   glyphgate_build_info{version,commit}                 gauge, always 1
//   glyphgate_http_requests_total{route,code}            counter
//   glyphgate_http_request_duration_seconds{route}       histogram
//   glyphgate_image_draw_duration_seconds                histogram
//   glyphgate_captchas_issued_total                      counter
//   glyphgate_answers_total{outcome}                     counter
//   glyphgate_releases_total{outcome}                    counter
//   glyphgate_store_errors_total                         counter
//   glyphgate_rate_limit_refusals_total{kind}            counter
//   glyphgate_open_connections                           gauge
//   glyphgate_overload_replies_total                     counter
//   glyphgate_log_records_dropped_total                  counter
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace glyphgate::metrics {

// Where a visitor's request went. kOther is every path no route covers.
enum class Route : uint8_t { kIndex, kCreate, kGet, kCheck, kTpl, kAudio, kOther };
inline constexpr size_t kRouteCount = 7;
std::string_view RouteName(Route route);  // "index", "create", "get", "check", "tpl", "audio", "other"

// How an answer posted to the check route ended: it matched, it did not, its
// hash was unknown (expired, taken, malformed), the client was over its
// wrong-answer limit and nothing was compared, its proof met the captcha's
// own work but not the client's risen demand (spent, not counted), or its
// proof was missing or short (spent, counted as wrong).
enum class Answer : uint8_t { kRight, kWrong, kUnknown, kLimited, kStale, kUnproven };
inline constexpr size_t kAnswerCount = 6;
// "right", "wrong", "unknown", "limited", "stale", "unproven"
std::string_view AnswerName(Answer answer);

// How a release call to the WAF ended.
enum class Release : uint8_t { kOk, kFailed, kTimeout };
inline constexpr size_t kReleaseCount = 3;
std::string_view ReleaseName(Release release);  // "ok", "failed", "timeout"

// Which per-client limit refused a request: captchas issued per minute,
// wrong answers per window, draws per captcha.
enum class Refusal : uint8_t { kIssue, kWrong, kDraws };
inline constexpr size_t kRefusalCount = 3;
std::string_view RefusalName(Refusal refusal);  // "issue", "wrong", "draws"

// The version and commit this binary was built from ("unknown" when the
// build had no git checkout).
std::string_view BuildVersion();
std::string_view BuildCommit();

class ServiceMetrics {
 public:
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // One visitor request finished with status `code` after `seconds`. Codes
  // outside 100-599 (no reply carries one) are left out of the request
  // count; the duration is kept either way.
  void CountRequest(Route route, int code, double seconds) noexcept;
  // Drawing one captcha image (canvas to encoded bytes) took `seconds`.
  void ObserveDraw(double seconds) noexcept;
  void CountIssued() noexcept { issued_.Inc(); }
  void CountAnswer(Answer answer) noexcept { answers_[Index(answer)].Inc(); }
  void CountRelease(Release release) noexcept { releases_[Index(release)].Inc(); }
  void CountStoreError() noexcept { store_errors_.Inc(); }
  void CountRefusal(Refusal refusal) noexcept { refusals_[Index(refusal)].Inc(); }
  // A request turned away with 503 because the service was full.
  void CountOverload() noexcept { overload_.Inc(); }

  // Counts kept elsewhere and read at scrape time: the visitors' server
  // knows its open connections, the log writers their drops. Set each once
  // at start-up, before any scrape; one not set reads 0.
  void SetConnectionsSource(std::function<uint64_t()> source) {
    connections_ = std::move(source);
  }
  void SetLogDropSource(std::function<uint64_t()> source) { log_drops_ = std::move(source); }

  // Every family above in the text exposition format.
  std::string Scrape() const;

 private:
  template <class E>
  static size_t Index(E e) noexcept {
    return static_cast<size_t>(e);
  }

  static constexpr int kMinCode = 100;
  static constexpr int kMaxCode = 599;
  static constexpr size_t kCodeCount = kMaxCode - kMinCode + 1;

  // Dense by route and code so that counting needs no lookup structure that
  // could change under a scrape; only the non-zero cells are written.
  std::array<std::array<Counter, kCodeCount>, kRouteCount> requests_;
  std::array<Histogram, kRouteCount> durations_;
  Histogram draws_;
  Counter issued_;
  std::array<Counter, kAnswerCount> answers_;
  std::array<Counter, kReleaseCount> releases_;
  Counter store_errors_;
  std::array<Counter, kRefusalCount> refusals_;
  Counter overload_;
  std::function<uint64_t()> connections_;
  std::function<uint64_t()> log_drops_;
};

}  // namespace glyphgate::metrics
