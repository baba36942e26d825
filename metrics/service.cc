/*
 * Defines the label names for the service's metric enums and renders every ServiceMetrics counter
 * and histogram as one exposition text. Each enum becomes a label value by indexing a name table
 * by its underlying value. Visitor threads fill a dense route-by-code grid of counters and one
 * duration histogram per route through CountRequest. Scrape reads every counter, histogram and
 * optional callback through one TextWriter. It writes the families in a fixed order, each Family
 * call followed by its samples, and returns the writer's text.
 */
#include "metrics/service.h"

#include <vector>

#ifndef GLYPHGATE_VERSION
// Used when the build defines no version, so BuildVersion and the build_info label still have a
// value.
#define GLYPHGATE_VERSION "unknown"
#endif
#ifndef GLYPHGATE_COMMIT
#define GLYPHGATE_COMMIT "unknown"
#endif

namespace glyphgate::metrics {

namespace {

// The order must follow Route's declaration, because RouteName and Scrape index this table by the
// enum's value.
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "index", "create", "get", "check", "tpl", "audio", "other"};
// Indexed by Answer's value, like the tables below by theirs, so each must keep its enum's order.
constexpr std::array<std::string_view, kAnswerCount> kAnswerNames = {
    "right", "wrong", "unknown", "limited", "stale", "unproven"};
constexpr std::array<std::string_view, kReleaseCount> kReleaseNames = {"ok", "failed", "timeout"};
constexpr std::array<std::string_view, kRefusalCount> kRefusalNames = {"issue", "wrong", "draws"};

// From a cached static file (well under a millisecond) to a check that waits
// out redirect_sleep and a slow WAF (seconds).
std::vector<double> RequestBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// One image takes a fraction of a millisecond to a few milliseconds to draw.
std::vector<double> DrawBounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1};
}

// Shared by the four *Name functions; the template takes the table size from the array it is
// given.
template <size_t N, class E>
std::string_view NameOf(const std::array<std::string_view, N>& names, E e) {
  size_t i = static_cast<size_t>(e);
  // An index at or past N, e.g. a cast value 9 against the seven route names, yields "unknown"
  // instead of reading past the table.
  return i < N ? names[i] : std::string_view("unknown");
}

// Writes one sample per value of an enumerated label, zeros included, so
// that a rate over any of them exists from the first scrape on.
template <size_t N>
void WriteByLabel(TextWriter& w, std::string_view label,
                  const std::array<std::string_view, N>& names,
                  const std::array<Counter, N>& counters) {
  for (size_t i = 0; i < N; ++i) {
    Label l{label, names[i]};
    w.Sample("", std::span(&l, 1), counters[i].Value());
  }
}

}  // namespace

std::string_view RouteName(Route route) { return NameOf(kRouteNames, route); }
std::string_view AnswerName(Answer answer) { return NameOf(kAnswerNames, answer); }
std::string_view ReleaseName(Release release) { return NameOf(kReleaseNames, release); }
std::string_view RefusalName(Refusal refusal) { return NameOf(kRefusalNames, refusal); }

std::string_view BuildVersion() { return GLYPHGATE_VERSION; }
std::string_view BuildCommit() { return GLYPHGATE_COMMIT; }

// One histogram per route, written out because each Histogram is built from its own bounds; the
// static_assert fails the build if Route gains a value and this list does not grow with it.
ServiceMetrics::ServiceMetrics()
    : durations_{Histogram(RequestBounds()), Histogram(RequestBounds()),
                 Histogram(RequestBounds()), Histogram(RequestBounds()),
                 Histogram(RequestBounds()), Histogram(RequestBounds()),
                 Histogram(RequestBounds())},
      draws_(DrawBounds()) {
  static_assert(kRouteCount == 7, "one duration histogram per route");
}

void ServiceMetrics::CountRequest(Route route, int code, double seconds) noexcept {
  size_t r = Index(route);
  // A route value past the table, e.g. a cast 9, is counted under "other" rather than indexing out
  // of range.
  if (r >= kRouteCount) r = Index(Route::kOther);
  // A code maps to the cell code - 100, e.g. 404 to cell 304; a code such as 0 or 600 skips the
  // count, but the duration below is still observed.
  if (code >= kMinCode && code <= kMaxCode) requests_[r][code - kMinCode].Inc();
  durations_[r].Observe(seconds);
}

void ServiceMetrics::ObserveDraw(double seconds) noexcept { draws_.Observe(seconds); }

std::string ServiceMetrics::Scrape() const {
  TextWriter w;
  // Reused for every two-label sample; each assignment replaces both labels before the Sample call
  // that reads them.
  std::array<Label, 2> labels;

  w.Family("glyphgate_build_info", Type::kGauge,
           "The version and commit this binary was built from, as labels; always 1.");
  labels = {Label{"version", BuildVersion()}, Label{"commit", BuildCommit()}};
  w.Sample("", labels, int64_t{1});

  w.Family("glyphgate_http_requests_total", Type::kCounter,
           "Visitor requests answered, by route and status code.");
  for (size_t r = 0; r < kRouteCount; ++r) {
    for (size_t c = 0; c < kCodeCount; ++c) {
      uint64_t n = requests_[r][c].Value();
      // Only non-zero cells are written, so a route and code pair appears from its first request
      // on instead of 3500 mostly zero series.
      if (n == 0) continue;
      // Turns the cell index back into the status, e.g. c = 304 gives "404"; the string lives
      // through the Sample call below.
      std::string code = std::to_string(kMinCode + c);
      labels = {Label{"route", kRouteNames[r]}, Label{"code", code}};
      w.Sample("", labels, n);
    }
  }

  w.Family("glyphgate_http_request_duration_seconds", Type::kHistogram,
           "Time from a visitor request's arrival to its complete reply, by route.");
  for (size_t r = 0; r < kRouteCount; ++r) {
    Label l{"route", kRouteNames[r]};
    // Unlike the request counts, every route's histogram is written, including those that never
    // observed a request.
    w.Histogram(std::span(&l, 1), durations_[r].Read());
  }

  w.Family("glyphgate_image_draw_duration_seconds", Type::kHistogram,
           "Time to draw and encode one captcha image.");
  // The draw histogram has no labels, so an empty label list is passed.
  w.Histogram({}, draws_.Read());

  w.Family("glyphgate_captchas_issued_total", Type::kCounter,
           "Captchas issued and stored (index and create).");
  w.Sample("", {}, issued_.Value());

  w.Family("glyphgate_answers_total", Type::kCounter, "Answers checked, by outcome.");
  // The answer, release and refusal families write every label value, zeros included, through
  // WriteByLabel.
  WriteByLabel(w, "outcome", kAnswerNames, answers_);

  w.Family("glyphgate_releases_total", Type::kCounter,
           "Release calls to the WAF after a right answer, by outcome.");
  WriteByLabel(w, "outcome", kReleaseNames, releases_);

  w.Family("glyphgate_store_errors_total", Type::kCounter,
           "Captcha store (Redis) operations that failed.");
  w.Sample("", {}, store_errors_.Value());

  w.Family("glyphgate_rate_limit_refusals_total", Type::kCounter,
           "Requests refused with 429 by a per-client limit, by kind of limit.");
  WriteByLabel(w, "kind", kRefusalNames, refusals_);

  w.Family("glyphgate_open_connections", Type::kGauge,
           "Visitor connections open now.");
  // A source never set reads 0; a set one is called on the scraping thread at each scrape.
  w.Sample("", {}, connections_ ? connections_() : uint64_t{0});

  w.Family("glyphgate_overload_replies_total", Type::kCounter,
           "Requests answered 503 because the service was at capacity.");
  w.Sample("", {}, overload_.Value());

  w.Family("glyphgate_log_records_dropped_total", Type::kCounter,
           "Log records that a log writer dropped instead of writing.");
  // Same rule as the connections gauge: an unset log-drop source is written as 0.
  w.Sample("", {}, log_drops_ ? log_drops_() : uint64_t{0});

  return w.Take();
}

}  // namespace glyphgate::metrics
