/*
 * Checks the exposition ServiceMetrics produces. promtool must accept the scrape of fresh metrics
 * and again after traffic. Each counting call must land in its own labelled series, and request
 * codes outside 100..599 must be dropped from the request counts while their durations are still
 * recorded. The build info series must carry the version and commit strings.
 */
#include "metrics/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/fixtures/temp_dir.h"
#include "tests/metrics/promtool.h"

namespace glyphgate::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// promtool reads the exposition on standard input and also lints it
// (counter suffixes, unit names, HELP text), failing on any complaint.
void ExpectPromtoolAccepts(const std::string& text) {
  // The text goes through a temporary file because RunPromtool hands its arguments to the shell,
  // which then redirects the file into standard input.
  testing::TempDir dir;
  dir.Write("metrics.txt", text);
  testing::ToolRun run = testing::RunPromtool("check metrics < '" + dir.File("metrics.txt") + "'");
  EXPECT_EQ(run.status, 0) << run.output << "\n--- text ---\n" << text;
  EXPECT_EQ(run.output, "") << text;
}

void DriveSomeTraffic(ServiceMetrics& m) {
  m.CountRequest(Route::kIndex, 200, 0.002);
  m.CountRequest(Route::kGet, 200, 0.0007);
  m.CountRequest(Route::kGet, 200, 0.03);
  m.CountRequest(Route::kGet, 429, 0.0001);
  m.CountRequest(Route::kCheck, 302, 2.1);
  m.CountRequest(Route::kOther, 404, 0.0001);
  m.ObserveDraw(0.0004);
  m.CountIssued();
  m.CountAnswer(Answer::kRight);
  m.CountAnswer(Answer::kLimited);
  m.CountRelease(Release::kTimeout);
  m.CountStoreError();
  m.CountRefusal(Refusal::kDraws);
  m.CountOverload();
  // Both sources are callbacks, so the scrape reports the values they return, 3 and 5.
  m.SetConnectionsSource([] { return uint64_t{3}; });
  m.SetLogDropSource([] { return uint64_t{5}; });
}

TEST(ServiceMetrics, PromtoolAcceptsTheScrapeBeforeAndAfterTraffic) {
  ServiceMetrics m;
  ExpectPromtoolAccepts(m.Scrape());
  DriveSomeTraffic(m);
  ExpectPromtoolAccepts(m.Scrape());
}

// The get route saw 0.0001, 0.0007 and 0.03, giving cumulative buckets 1 then 2 and a count of 3.
// Outcomes, kinds and routes never counted still appear with 0, but request counts exist only for
// codes sent; the 404 went to kOther, not kIndex.
TEST(ServiceMetrics, CountsLandInTheirSeries) {
  ServiceMetrics m;
  DriveSomeTraffic(m);
  const std::string text = m.Scrape();
  for (const char* line : {
           "glyphgate_http_requests_total{route=\"get\",code=\"200\"} 2\n",
           "glyphgate_http_requests_total{route=\"get\",code=\"429\"} 1\n",
           "glyphgate_http_requests_total{route=\"check\",code=\"302\"} 1\n",
           "glyphgate_http_request_duration_seconds_bucket{route=\"get\",le=\"0.0005\"} 1\n",
           "glyphgate_http_request_duration_seconds_bucket{route=\"get\",le=\"0.001\"} 2\n",
           "glyphgate_http_request_duration_seconds_count{route=\"get\"} 3\n",
           "glyphgate_http_request_duration_seconds_bucket{route=\"check\",le=\"2.5\"} 1\n",
           "glyphgate_http_request_duration_seconds_count{route=\"create\"} 0\n",
           "glyphgate_image_draw_duration_seconds_bucket{le=\"0.0005\"} 1\n",
           "glyphgate_image_draw_duration_seconds_count 1\n",
           "glyphgate_captchas_issued_total 1\n",
           "glyphgate_answers_total{outcome=\"right\"} 1\n",
           "glyphgate_answers_total{outcome=\"wrong\"} 0\n",
           "glyphgate_answers_total{outcome=\"unknown\"} 0\n",
           "glyphgate_answers_total{outcome=\"limited\"} 1\n",
           "glyphgate_releases_total{outcome=\"ok\"} 0\n",
           "glyphgate_releases_total{outcome=\"timeout\"} 1\n",
           "glyphgate_store_errors_total 1\n",
           "glyphgate_rate_limit_refusals_total{kind=\"issue\"} 0\n",
           "glyphgate_rate_limit_refusals_total{kind=\"draws\"} 1\n",
           "glyphgate_open_connections 3\n",
           "glyphgate_overload_replies_total 1\n",
           "glyphgate_log_records_dropped_total 5\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Only codes that were sent have a request series.
  EXPECT_THAT(text, Not(HasSubstr("route=\"index\",code=\"404\"")));
}

TEST(ServiceMetrics, CodesNoReplyCarriesAreNotSeries) {
  ServiceMetrics m;
  // Each of these codes lies outside 100..599, and the two calls below sit at its edges.
  for (int code : {-1, 0, 99, 600, 1000000}) m.CountRequest(Route::kGet, code, 0.001);
  m.CountRequest(Route::kGet, 100, 0.001);
  m.CountRequest(Route::kGet, 599, 0.001);
  const std::string text = m.Scrape();
  std::smatch match;
  std::string rest = text;
  int series = 0;
  // Counts every request-count sample line in the whole scrape.
  const std::regex request_line("glyphgate_http_requests_total\\{[^}]*\\} ");
  while (std::regex_search(rest, match, request_line)) {
    ++series;
    rest = match.suffix();
  }
  // 7 = five refused codes + two accepted, since durations are recorded whatever the code.
  EXPECT_EQ(series, 2) << text;
  EXPECT_THAT(text, HasSubstr("code=\"100\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("code=\"599\"} 1\n"));
  // The durations are kept whatever the code.
  EXPECT_THAT(text, HasSubstr("glyphgate_http_request_duration_seconds_count{route=\"get\"} 7\n"));
}

TEST(ServiceMetrics, BuildInfoNamesVersionAndCommit) {
  EXPECT_FALSE(BuildVersion().empty());
  // The commit must be 4 to 40 lowercase hex digits or the word "unknown".
  EXPECT_TRUE(std::regex_match(std::string(BuildCommit()), std::regex("[0-9a-f]{4,40}|unknown")))
      << BuildCommit();
  const std::string line = "glyphgate_build_info{version=\"" + std::string(BuildVersion()) +
                           "\",commit=\"" + std::string(BuildCommit()) + "\"} 1\n";
  EXPECT_THAT(ServiceMetrics().Scrape(), HasSubstr(line));
}

}  // namespace
}  // namespace glyphgate::metrics
