/*
 * Checks the metric cells, the exposition writer and number formatting. Four threads update a
 * Counter, Gauge and Histogram at once, and every update must show in the totals. Single-thread
 * cases pin down how bucket bounds are compared and accumulated and how NaN is treated. Other
 * cases check that TextWriter escapes text and refuses bad names or a Sample before any Family,
 * that Histogram refuses bad bounds, and that FormatValue prints each double in a short form that
 * reads back to the same value.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace glyphgate::metrics {
namespace {

// Each thread raises the gauge and then lowers it, so the gauge must end at zero; any lost
// increment, decrement or observation shows up as a wrong total.
TEST(Cells, ConcurrentUpdatesLandExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200000;
  Counter counter;
  Gauge gauge;
  Histogram histogram({1.0});  // 0.5 and 1.0 fall in the first bucket, 2.0 in +Inf

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.Inc();
        gauge.Inc();
        // 200000 = 3 * 66666 + 2, so per thread the residues 0 and 1 each occur 66667 times and
        // residue 2 occurs 66666 times.
        histogram.Observe(i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.0);
        gauge.Dec();
      }
    });
  }
  for (auto& t : threads) t.join();

  // 4 * 200000 = 800000.
  const uint64_t total = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(counter.Value(), total);
  EXPECT_EQ(gauge.Value(), 0);
  HistogramSnapshot s = histogram.Read();
  // Per thread: i % 3 == 2 for 66666 of the 200000 values.
  const uint64_t over = uint64_t{kThreads} * 66666;
  EXPECT_EQ(s.count, total);
  // One entry per bound plus a final +Inf entry equal to the count: 800000 - 266664 = 533336 at
  // bound 1.0, then 800000.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{total - over, total}));
  // Halves, ones and twos add up exactly in a double at this size.
  const double per_thread_sum = 66667 * 0.5 + 66667 * 1.0 + 66666 * 2.0;
  // 33333.5 + 66667 + 133332 = 233332.5 per thread, so 933330 in all.
  EXPECT_EQ(s.sum, kThreads * per_thread_sum);
}

TEST(Histogram, BucketsAreInclusiveAndCumulative) {
  Histogram h({0.1, 1, 10});
  // A value equal to a bound lands in that bound's bucket, as 0.1 does here.
  for (double v : {-1.0, 0.1, 0.5, 1.0, 10.0, 11.0, 1e300, std::nan("")}) h.Observe(v);
  HistogramSnapshot s = h.Read();
  // -1 and 0.1 | 0.5 and 1 | 10 | 11 and 1e300; NaN nowhere.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 5, 7}));
  EXPECT_EQ(s.count, 7u);
  // NaN must be left out of the sum as well as the count, or the sum would be NaN and never
  // compare equal.
  EXPECT_EQ(s.sum, -1.0 + 0.1 + 0.5 + 1.0 + 10.0 + 11.0 + 1e300);

  TextWriter w;
  w.Family("x_seconds", Type::kHistogram, "x.");
  Label route{"route", "get"};
  // An empty histogram still writes every bucket, the +Inf bucket, sum and count. `le` follows the
  // caller's labels on bucket lines only, and bounds print through FormatValue, so 2 appears as
  // "2".
  w.Histogram(std::span(&route, 1), Histogram({0.25, 2}).Read());
  EXPECT_EQ(w.text(),
            "# HELP x_seconds x.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{route=\"get\",le=\"0.25\"} 0\n"
            "x_seconds_bucket{route=\"get\",le=\"2\"} 0\n"
            "x_seconds_bucket{route=\"get\",le=\"+Inf\"} 0\n"
            "x_seconds_sum{route=\"get\"} 0\n"
            "x_seconds_count{route=\"get\"} 0\n");
}

// HELP text escapes backslash and newline but leaves double quotes alone; label values also escape
// double quotes. An empty suffix gives the bare family name, and empty help still writes "# HELP b
// " with its trailing space.
TEST(TextWriter, EscapesHelpAndLabelValues) {
  TextWriter w;
  w.Family("a_total", Type::kCounter, "back\\slash \"quoted\"\nsecond line");
  std::vector<Label> labels = {{"path", "C:\\x \"y\"\nz"}, {"code", "200"}};
  // The largest uint64 must print as all 20 digits, which a detour through double would round.
  w.Sample("", labels, uint64_t{18446744073709551615u});
  w.Family("b", Type::kGauge, "");
  w.Sample("", {}, int64_t{-3});
  EXPECT_EQ(w.text(),
            "# HELP a_total back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE a_total counter\n"
            "a_total{path=\"C:\\\\x \\\"y\\\"\\nz\",code=\"200\"} 18446744073709551615\n"
            "# HELP b \n"
            "# TYPE b gauge\n"
            "b -3\n");
}

// Each case gets a fresh writer. A colon is allowed in a metric name (see the last check) but not
// in a label name, and a name beginning with "__" is refused as a label.
TEST(TextWriter, RefusesMalformedUse) {
  struct Case {
    const char* what;
    std::function<void(TextWriter&)> act;
  };
  const Case cases[] = {
      {"empty name", [](TextWriter& w) { w.Family("", Type::kGauge, ""); }},
      {"leading digit", [](TextWriter& w) { w.Family("1x", Type::kGauge, ""); }},
      {"dash", [](TextWriter& w) { w.Family("a-b", Type::kGauge, ""); }},
      {"blank", [](TextWriter& w) { w.Family("a b", Type::kGauge, ""); }},
      {"written twice",
       [](TextWriter& w) {
         // Reusing a family name is refused even when the type differs.
         w.Family("a", Type::kGauge, "");
         w.Family("a", Type::kCounter, "");
       }},
      {"sample first", [](TextWriter& w) { w.Sample("", {}, uint64_t{1}); }},
      {"reserved label",
       [](TextWriter& w) {
         w.Family("a", Type::kGauge, "");
         Label l{"__name__", "x"};
         w.Sample("", std::span(&l, 1), uint64_t{1});
       }},
      {"colon in label",
       [](TextWriter& w) {
         w.Family("a", Type::kGauge, "");
         Label l{"a:b", "x"};
         w.Sample("", std::span(&l, 1), uint64_t{1});
       }},
  };
  for (const Case& c : cases) {
    TextWriter w;
    EXPECT_THROW(c.act(w), MetricsError) << c.what;
  }
  TextWriter ok;
  EXPECT_NO_THROW(ok.Family("ns:sub_name_total", Type::kCounter, ""));
}

// Bounds must be non-empty, strictly increasing and finite, with no NaN; the +Inf bucket comes
// from the histogram itself.
TEST(Histogram, RefusesUnusableBounds) {
  const std::vector<std::vector<double>> cases = {
      {},
      {1, 1},
      {2, 1},
      {1, std::numeric_limits<double>::infinity()},
      {std::nan("")},
  };
  for (const auto& bounds : cases) {
    EXPECT_THROW(Histogram h(bounds), MetricsError) << bounds.size();
  }
}

// Whole numbers print without a decimal point, and 0.1 + 0.2 needs 17 digits to read back. Very
// small or large values use an exponent with at least two digits, and infinities and NaN are
// spelled as the exposition format expects.
TEST(FormatValue, ReadsBackAndStaysReadable) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {2.5, "2.5"},
      {0.0005, "0.0005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-7, "-7"},
      {1e-9, "1e-09"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace glyphgate::metrics
