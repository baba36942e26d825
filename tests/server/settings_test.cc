#include "server/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "config/config.h"
#include "server/log.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using config::conf;

// Runs InitConfig in a temporary working directory.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    conf.clear();
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    conf.clear();
  }
  void Init(const std::string& file) {
    dir_.Write("glyphgate.conf", file);
    InitConfig();
  }

  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(InitConfigTest, CommentsOnlyGivesEveryDefault) {
  Init("# nothing here\n\n   # dx = 3\n");
  const std::map<std::string, std::string> want = {
      {"listen", "127.0.0.1:8080"},
      {"redis_host", "127.0.0.1:6379"},
      {"redis_max_idle", "20"},
      {"redis_max_active", "120"},
      {"dx", "150"},
      {"dy", "50"},
      {"base_url", ""},
      {"log_level", "info"},
      {"log_file", "glyphgate.log"},
      {"enable_log_rotate", "true"},
      {"log_rotate_size", "100"},
      {"log_rotate_keep", "5"},
      {"captcha_expire_second", "60"},
      {"redirect_sleep", "2"},
      {"waf_undirect_api", "http://127.0.0.1:8081/api/unredirect_ip"},
      {"waf_undirect_api_user", ""},
      {"waf_undirect_api_token", ""},
      {"trusted_proxies", "127.0.0.0/8,::1"},
      {"max_connections", "10000"},
      {"header_timeout_second", "10"},
      {"idle_timeout_second", "60"},
      {"write_timeout_second", "10"},
      {"waf_timeout_ms", "5000"},
      {"redis_timeout_ms", "1000"},
      {"redis_sentinels", ""},
      {"redis_sentinel_master", "mymaster"},
      {"limit_issue_per_minute", "60"},
      {"limit_wrong_per_window", "10"},
      {"limit_window_second", "600"},
      {"limit_draws_per_captcha", "3"},
      {"return_hosts", ""},
      {"metrics_listen", ""},
      {"image_style", "classic"},
      {"pow_difficulty", "0"},
  };
  EXPECT_EQ(conf, want);  // redis_passwd and redis_sentinel_passwd stay absent
  EXPECT_EQ(dx, 150);
  EXPECT_EQ(dy, 50);
  EXPECT_EQ(base_url, "");
  EXPECT_EQ(redirect_sleep, std::chrono::seconds(2));
}

TEST_F(InitConfigTest, DerivedValues) {
  struct Case {
    const char* file;
    int64_t dx, dy;
    const char* base_url;
    int64_t sleep;
  };
  const Case cases[] = {
      {"dx = 200\ndy = 80\nredirect_sleep = 0\n", 200, 80, "", 0},
      {"dx =\ndy = \"\"\n", 150, 50, "", 2},             // empty: defaults
      {"dx = wide\ndy = 1 2\n", 0, 0, "", 2},             // not integers: 0
      {"redirect_sleep = -3\n", 150, 50, "", -3},
      {"base_url = /captcha\n", 150, 50, "/captcha", 2},
      {"base_url = \"/captcha\"\n", 150, 50, "/captcha", 2},
      {"base_url = /captcha/\n", 150, 50, "/captcha/", 2},  // trailing slash kept
  };
  for (const auto& c : cases) {
    conf.clear();
    Init(c.file);
    EXPECT_EQ(dx, c.dx) << c.file;
    EXPECT_EQ(dy, c.dy) << c.file;
    EXPECT_EQ(base_url, c.base_url) << c.file;
    EXPECT_EQ(redirect_sleep, std::chrono::seconds(c.sleep)) << c.file;
  }
}

TEST_F(InitConfigTest, StyleAndPowAreReadStrictly) {
  struct Case {
    const char* file;
    const char* error;  // "" for none
    captcha::ImageStyle style;
    int pow;
  };
  const Case cases[] = {
      {"", "", captcha::ImageStyle::kClassic, 0},
      {"image_style = hardened\npow_difficulty = 18\n", "", captcha::ImageStyle::kHardened, 18},
      {"pow_difficulty = 030\n", "", captcha::ImageStyle::kClassic, 30},
      {"image_style = Hardened\n", "image_style \"Hardened\"", {}, 0},
      {"image_style =\npow_difficulty =\n", "", captcha::ImageStyle::kClassic, 0},  // defaults
      {"pow_difficulty = 31\n", "pow_difficulty 31 is out of range", {}, 0},
      {"pow_difficulty = -1\n", "pow_difficulty \"-1\"", {}, 0},
      {"pow_difficulty = 16 bits\n", "pow_difficulty \"16 bits\"", {}, 0},
      {"pow_difficulty = 99999999999\n", "pow_difficulty \"99999999999\"", {}, 0},
  };
  for (const auto& c : cases) {
    conf.clear();
    image_style = captcha::ImageStyle::kClassic;
    pow_difficulty = 0;
    Init(c.file);
    const base::Status status = ReadStyleAndPow();
    if (*c.error == '\0') {
      EXPECT_TRUE(status.ok()) << c.file << status.message();
      EXPECT_EQ(image_style, c.style) << c.file;
      EXPECT_EQ(pow_difficulty, c.pow) << c.file;
    } else {
      EXPECT_NE(status.message().find(c.error), std::string::npos) << c.file << status.message();
      EXPECT_EQ(pow_difficulty, 0) << c.file;  // left as it was
    }
  }
}

TEST_F(InitConfigTest, FileValuesWinOverDefaults) {
  Init("listen = 0.0.0.0:9000 # public\nlog_level = debug\n#log_level = error\n"
       "log_level = warning\nredis_passwd = secret\n");
  EXPECT_EQ(conf["listen"], "0.0.0.0:9000 # public");
  EXPECT_EQ(conf["log_level"], "warning");
  EXPECT_EQ(conf["redis_passwd"], "secret");
}

TEST_F(InitConfigTest, MissingFileEndsWithDatedLineAndStatusOne) {
  // The logging package runs a thread from start-up: re-execute rather
  // than fork a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InitConfig(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "stat \\./glyphgate\\.conf: no such file or directory\n$");
}

TEST(LogLevelTest, NamesMatchExactly) {
  const std::pair<const char*, logging::Level> cases[] = {
      {"finest", logging::FINEST}, {"fine", logging::FINE},       {"debug", logging::DEBUG},
      {"trace", logging::TRACE},   {"info", logging::INFO},       {"warning", logging::WARNING},
      {"error", logging::ERROR},   {"critical", logging::CRITICAL},
      // Anything else is INFO.
      {"DEBUG", logging::INFO},    {"warn", logging::INFO},       {"Info", logging::INFO},
      {" debug", logging::INFO},   {"", logging::INFO},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(LevelFromSetting(name), level) << name;
}

}  // namespace
}  // namespace glyphgate::server
