// The visitor's flow in a real browser: headless Chromium (Debian's), driven
// by tests/e2e/browser/flow.mjs through playwright-core, against the real
// service with its own redis-server and the stand-in WAF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "server/settings.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::testing {
namespace {

namespace fs = std::filesystem;

const fs::path& ScriptDir() {
  static const fs::path dir = fs::path(GLYPHGATE_SOURCE_DIR) / "tests/e2e/browser";
  return dir;
}

// What the browser needs, and what the page's Argon2id needs beside it.
void CheckTools() {
  ASSERT_TRUE(fs::exists(ScriptDir() / "node_modules/playwright-core"))
      << "run `npm ci` in " << ScriptDir() << " (scripts/setup.sh test does)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "apt-get install chromium";
  ASSERT_TRUE(fs::exists(fs::path(GLYPHGATE_SOURCE_DIR) / "deploy/tpl/argon2.umd.min.js"))
      << "the page's Argon2id script is missing from deploy/tpl/ (scripts/setup.sh build copies it)";
}

// The proof of work a service with these settings asks for, as flow.mjs
// takes it: "<algorithm>:<bits>", or "" for none.
std::string PowOf(const std::map<std::string, std::string>& conf) {
  const server::Settings s = server::ReadSettings(conf).value();
  if (s.pow.bits == 0) return "";
  return std::string(server::PowAlgorithmName(s.pow.algorithm)) + ":" + std::to_string(s.pow.bits);
}

struct Flow {
  int status = 0;
  std::string output;
};

// Runs flow.mjs against `stack`'s service under base_url /captcha.
Flow RunFlow(E2eStack& stack, const std::string& pow, const std::string& skipped,
             const std::string& out_name) {
  const fs::path out = fs::path(GLYPHGATE_BUILD_DIR) / "test-output" / out_name;
  fs::create_directories(out);
  TempDir tmp;
  const std::string log = tmp.File("flow.log");
  const std::string cmd = "cd '" + ScriptDir().string() + "' && GG_URL='" +
                          stack.service().url("/captcha") + "' GG_REDIS_PORT=" +
                          std::to_string(stack.redis().port()) + " GG_SKIP='" + skipped +
                          "' GG_POW='" + pow + "' GG_OUT='" + out.string() +
                          "' node flow.mjs >'" + log + "' 2>&1";
  Flow f;
  f.status = std::system(cmd.c_str());
  f.output = ReadFile(log);
  return f;
}

std::map<std::string, std::string> Conf(std::map<std::string, std::string> pow) {
  std::map<std::string, std::string> conf = {{"base_url", "/captcha"},
                                             {"redirect_sleep", "1"},
                                             {"log_level", "debug"},
                                             // The flow draws one captcha's picture, its
                                             // recording and two downloads of it: more
                                             // than a visitor's 3 draws.
                                             {"limit_draws_per_captcha", "10"}};
  conf.insert(pow.begin(), pow.end());
  return conf;
}

// At the settings the service ships with (the proof of work's included).
TEST(BrowserTest, VisitorSolvesTheCaptchaAndLandsWhereTheyWereGoing) {
  CheckTools();
  const auto conf = Conf({{"pow_algorithm", ""}, {"pow_difficulty", ""}});
  const std::string pow = PowOf(conf);
  E2eStack stack({.waf_token = "s3cret-token", .conf = conf});
  ASSERT_TRUE(stack.started());

  const Flow flow = RunFlow(stack, pow, "", "browser");
  ASSERT_EQ(flow.status, 0) << flow.output << "\nservice stderr:\n" << stack.service().Stderr();
  EXPECT_NE(flow.output.find("\"ok\":true"), std::string::npos) << flow.output;

  // The right answers posted from the browser on loopback: with script, and
  // without it unless a proof of work is asked for.
  const std::vector<std::string> released =
      pow.empty() ? std::vector<std::string>{"127.0.0.1", "127.0.0.1"} : std::vector<std::string>{"127.0.0.1"};
  EXPECT_EQ(stack.waf().released(), released) << flow.output;
  const fs::path out = fs::path(GLYPHGATE_BUILD_DIR) / "test-output/browser";
  EXPECT_TRUE(fs::exists(out / "captcha-page.png"));
  EXPECT_TRUE(fs::exists(out / "captcha-page-zh.png"));
}

// The page's own script finds each algorithm's proof, and the service
// takes it: SHA-256 at the 18 bits the limits ask of an address with 18
// wrong answers in its window (10 allowed, then 2 bits each), Argon2id at
// its default.
TEST(BrowserTest, PageSolvesTheProofOfWork) {
  CheckTools();
  struct Case {
    std::map<std::string, std::string> pow_conf;
    int wrong_before = 0;  // wrong answers already counted for the address
    std::string pow;       // what the page must ask for
  };
  const Case cases[] = {
      {{{"pow_algorithm", "sha256"}, {"pow_difficulty", "0"}}, 18, "sha256:18"},
      {{{"pow_algorithm", "argon2id"}, {"pow_difficulty", ""}}, 0, ""},
  };
  for (const Case& c : cases) {
    const auto conf = Conf(c.pow_conf);
    const std::string pow = c.pow.empty() ? PowOf(conf) : c.pow;
    SCOPED_TRACE(pow);
    ASSERT_FALSE(pow.empty());
    E2eStack stack({.waf_token = "s3cret-token", .conf = conf});
    ASSERT_TRUE(stack.started());
    if (c.wrong_before > 0) {
      // Others behind the visitor's address guessed before them.
      stack.redis().Cli({"SET", "gg:lim:wrong:127.0.0.1", std::to_string(c.wrong_before), "EX", "600"});
    }
    const Flow flow = RunFlow(stack, pow, "audio,language,extras", "browser-pow");
    ASSERT_EQ(flow.status, 0) << flow.output << "\nservice stderr:\n" << stack.service().Stderr();
    EXPECT_NE(flow.output.find("\"ok\":true"), std::string::npos) << flow.output;
    EXPECT_EQ(stack.waf().released(), std::vector<std::string>{"127.0.0.1"}) << flow.output;
  }
}

}  // namespace
}  // namespace glyphgate::testing
