// The visitor's flow in a real browser: headless Chromium (Debian's), driven
// by tests/e2e/browser/flow.mjs through playwright-core, against the real
// service with its own redis-server and the stand-in WAF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::testing {
namespace {

namespace fs = std::filesystem;

// Checks of flow.mjs to leave out, comma-separated ("audio", "language"):
// none, the service has what every check needs.
constexpr char kSkippedChecks[] = "";

TEST(BrowserTest, VisitorSolvesTheCaptchaAndLandsWhereTheyWereGoing) {
  const fs::path script_dir = fs::path(GLYPHGATE_SOURCE_DIR) / "tests/e2e/browser";
  ASSERT_TRUE(fs::exists(script_dir / "node_modules/playwright-core"))
      << "run `npm ci` in " << script_dir << " (scripts/setup.sh test does)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "apt-get install chromium";

  E2eStack stack({.waf_token = "s3cret-token",
                  .conf = {{"base_url", "/captcha"},
                           {"redirect_sleep", "1"},
                           {"log_level", "debug"},
                           // The flow draws one captcha's picture, its
                           // recording and two downloads of it: more than a
                           // visitor's 3 draws.
                           {"limit_draws_per_captcha", "10"},
                           // Two releases from one address, the second
                           // without JavaScript: the work a release adds
                           // would need the script.
                           {"limit_pow_step_bits", "0"}}});
  ASSERT_TRUE(stack.started());
  RedisServer& redis = stack.redis();
  StandInWaf& waf = stack.waf();
  Service& service = stack.service();

  const fs::path out = fs::path(GLYPHGATE_BUILD_DIR) / "test-output/browser";
  fs::create_directories(out);
  TempDir tmp;
  const std::string log = tmp.File("flow.log");
  const std::string cmd = "cd '" + script_dir.string() + "' && GG_URL='" +
                          service.url("/captcha") + "' GG_REDIS_PORT=" +
                          std::to_string(redis.port()) + " GG_SKIP='" + kSkippedChecks +
                          "' GG_OUT='" + out.string() +
                          "' node flow.mjs >'" + log + "' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string flow_output = ReadFile(log);
  ASSERT_EQ(status, 0) << flow_output << "\nservice stderr:\n" << service.Stderr();
  EXPECT_NE(flow_output.find("\"ok\":true"), std::string::npos) << flow_output;

  // Two right answers were posted (with and without JavaScript), from the
  // browser on loopback.
  EXPECT_EQ(waf.released(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_TRUE(fs::exists(out / "captcha-page.png"));
  if (std::string(kSkippedChecks).find("language") == std::string::npos) {
    EXPECT_TRUE(fs::exists(out / "captcha-page-zh.png"));
  }
}

}  // namespace
}  // namespace glyphgate::testing
