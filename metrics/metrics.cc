/*
 * Checks metric and label names, escapes text and formats numbers for the Prometheus text
 * exposition, and sorts histogram observations into buckets. A Histogram keeps atomic per-bucket
 * counts plus a running sum. Read adds these counts up into cumulative form. TextWriter::Family
 * must come before the samples of each family, and every sample goes through Start, which
 * validates label names and writes the series name. Problems with names or call order throw
 * MetricsError, which stops the text from being built.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace glyphgate::metrics {

namespace {

// If any of these atomics were not lock-free, an update could take a lock; the build fails
// instead.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);

bool IsMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted only after the first character, so "1a" fails and "a1" passes.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Names starting with "__" are Prometheus's own.
bool IsLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // The double quote is escaped only inside label values; HELP text keeps it as is.
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  // Reached only for a value outside the listed enumerators.
  return "untyped";
}

}  // namespace

Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  if (bounds_.empty()) throw MetricsError("histogram without bucket bounds");
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i])) throw MetricsError("histogram bound is not finite");
    // Written as !(a < b) so that equal neighbours also throw.
    if (i > 0 && !(bounds_[i - 1] < bounds_[i])) {
      throw MetricsError("histogram bounds are not strictly increasing");
    }
  }
  // One counter per bound plus one for values above the last bound.
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double value) noexcept {
  if (std::isnan(value)) return;
  // lower_bound finds the first bound >= value, which makes bounds inclusive: with bounds {0.1,
  // 0.5}, 0.5 goes to bucket 1 and 0.7 to bucket 2, the +Inf bucket.
  size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Read() const {
  HistogramSnapshot s;
  s.upper_bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  // Counts are loaded one at a time, so the running total is the cumulative count and its last
  // value is the count.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // Fixed notation reads best for the bounds and sums in use (0.0005, 2.5);
  // far from 1 it grows long, where the shortest form takes over.
  double magnitude = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e15) use the shortest fixed form, e.g. 2.5 as "2.5"; others use
  // the shortest form overall, e.g. 1e20 as "1e+20".
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  return std::string(buf, r.ptr);
}

void TextWriter::Family(std::string_view name, Type type, std::string_view help) {
  if (!IsMetricName(name)) throw MetricsError("malformed metric name: " + std::string(name));
  // emplace reports false when the name is already present, so a second Family call for the same
  // name throws.
  if (!written_.emplace(name).second) {
    throw MetricsError("metric family written twice: " + std::string(name));
  }
  family_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += TypeName(type);
  out_ += '\n';
}

void TextWriter::Start(std::string_view suffix, std::span<const Label> labels) {
  // family_ stays empty until the first Family call.
  if (family_.empty()) throw MetricsError("sample written outside a metric family");
  out_ += family_;
  out_ += suffix;
  if (labels.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!IsLabelName(l.name)) throw MetricsError("malformed label name: " + std::string(l.name));
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    AppendEscaped(out_, l.value, true);
    out_ += '"';
  }
  out_ += "} ";
}

void TextWriter::Sample(std::string_view suffix, std::span<const Label> labels, uint64_t value) {
  Start(suffix, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view suffix, std::span<const Label> labels, int64_t value) {
  Start(suffix, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view suffix, std::span<const Label> labels, double value) {
  Start(suffix, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Histogram(std::span<const Label> labels, const HistogramSnapshot& snapshot) {
  std::vector<Label> with_le(labels.begin(), labels.end());
  // Placing "le" last puts it after the caller's labels; its value is replaced for each bucket.
  with_le.push_back({"le", ""});
  for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    std::string le =
        i < snapshot.upper_bounds.size() ? FormatValue(snapshot.upper_bounds[i]) : "+Inf";
    with_le.back().value = le;
    Sample("_bucket", with_le, snapshot.cumulative[i]);
  }
  Sample("_sum", labels, snapshot.sum);
  Sample("_count", labels, snapshot.count);
}

}  // namespace glyphgate::metrics
