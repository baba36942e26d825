// The measuring cells (Counter, Gauge, Histogram) and TextWriter, the one
// place that writes Prometheus's text exposition format, version 0.0.4.
//
// Cells are updated on the request path, so each update is a few relaxed
// atomic operations and never takes a lock; a scrape reads them while they
// move. Relaxed order is enough: each cell is monotonic on its own, and a
// scrape only needs every update to land exactly once, not an order between
// cells. A histogram keeps per-bucket counts and derives its _count from them
// at read time, so a scrape never shows a count that disagrees with its
// buckets.
//
// Label values are written as given; callers take them from small fixed sets
// (route names, status codes, outcome names), never from client text, so no
// client can grow the number of series.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace glyphgate::metrics {

// The Content-Type of a reply that carries TextWriter's output.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Raised for a broken precondition: a malformed metric or label name, a
// family written twice, a sample outside a family, unsorted histogram bounds.
// Names are constants of the program, so this is a programming error.
class MetricsError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A monotonic count.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (open connections).
class Gauge {
 public:
  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// What a histogram held at one moment: `cumulative[i]` counts observations
// <= upper_bounds[i]; its last element (one past the bounds) is the +Inf
// bucket and equals `count`.
struct HistogramSnapshot {
  std::vector<double> upper_bounds;
  std::vector<uint64_t> cumulative;
  uint64_t count = 0;
  double sum = 0;
};

// Observations sorted into buckets by fixed upper bounds (inclusive).
class Histogram {
 public:
  // `upper_bounds`: finite and strictly increasing, at least one; the +Inf
  // bucket is implicit. Throws MetricsError otherwise.
  explicit Histogram(std::vector<double> upper_bounds);

  // A NaN is ignored: it belongs to no bucket and would poison the sum.
  void Observe(double value) noexcept;

  HistogramSnapshot Read() const;

 private:
  std::vector<double> bounds_;
  // Per bucket, not cumulative; the last one is +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

struct Label {
  std::string_view name;
  std::string_view value;
};

// Builds one exposition. Each family starts with Family(), which writes its
// HELP and TYPE lines; samples of that family follow it. Text escaping
// (HELP: backslash and line feed; label values: also the double quote) and
// number formatting (integers as digits, +Inf, -Inf, NaN) happen here only.
class TextWriter {
 public:
  // Throws MetricsError for a malformed name or one already written.
  void Family(std::string_view name, Type type, std::string_view help);

  // A sample named after the current family plus `suffix` ("", "_bucket",
  // "_sum", "_count"). Throws MetricsError before any Family() or for a
  // malformed label name.
  void Sample(std::string_view suffix, std::span<const Label> labels, uint64_t value);
  void Sample(std::string_view suffix, std::span<const Label> labels, int64_t value);
  void Sample(std::string_view suffix, std::span<const Label> labels, double value);

  // The _bucket (with "le"), _sum and _count samples of a histogram family,
  // each with `labels` first.
  void Histogram(std::span<const Label> labels, const HistogramSnapshot& snapshot);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Start(std::string_view suffix, std::span<const Label> labels);

  std::string out_;
  std::string family_;
  std::unordered_set<std::string> written_;
};

// `v` as the exposition format writes a sample value or an "le" bound:
// integers without a fraction, other finite values in the shortest form that
// reads back as the same double, and "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace glyphgate::metrics
