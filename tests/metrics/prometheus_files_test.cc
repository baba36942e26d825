// The Prometheus files shipped in deploy/prometheus/: the scrape config and
// alert rules load, the alerts fire (and stay quiet) on the series their
// unit tests feed them, and they name only metrics the service exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "metrics/service.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/metrics/promtool.h"

namespace glyphgate::metrics {
namespace {

const std::string kDir = std::string(GLYPHGATE_SOURCE_DIR) + "/deploy/prometheus/";

TEST(PrometheusFiles, ConfigAndRulesLoad) {
  testing::ToolRun config = testing::RunPromtool("check config '" + kDir + "prometheus.yml'");
  EXPECT_EQ(config.status, 0) << config.output;
  EXPECT_THAT(config.output, ::testing::HasSubstr("1 rule files found"));

  testing::ToolRun rules = testing::RunPromtool("check rules '" + kDir + "glyphgate.rules.yml'");
  EXPECT_EQ(rules.status, 0) << rules.output;
}

TEST(PrometheusFiles, AlertsPassTheirUnitTests) {
  testing::ToolRun run = testing::RunPromtool("test rules '" + kDir + "glyphgate.rules.test.yml'");
  EXPECT_EQ(run.status, 0) << run.output;
}

// A misspelt metric in an alert is no error to Prometheus: the alert just
// never fires.
TEST(PrometheusFiles, RulesNameOnlyExportedMetrics) {
  const std::string rules = testing::ReadFile(kDir + "glyphgate.rules.yml");
  ASSERT_FALSE(rules.empty());
  const std::string scrape = ServiceMetrics().Scrape();

  std::set<std::string> named;
  const std::regex metric("glyphgate_[a-z_]+");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), metric);
       it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  EXPECT_GE(named.size(), 4u);
  for (const std::string& name : named) {
    EXPECT_THAT(scrape, ::testing::HasSubstr("# TYPE " + name + " ")) << name;
  }
}

}  // namespace
}  // namespace glyphgate::metrics
