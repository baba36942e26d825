/*
 * Exercises the two steps that turn a settings file into typed settings. ReadConfigFile reads
 * glyphgate.conf from the working directory into a key-to-string map and fills in defaults.
 * ReadSettings turns such a map into a Settings value: it falls back per key, clamps some values
 * and rejects others with a message that names the key. LevelFromSetting maps a log level name to
 * a logging level. The fixture moves into a temporary directory first, because the file is looked
 * up relative to the current path.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "server/log.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using namespace std::chrono_literals;
using Conf = std::map<std::string, std::string>;

// Runs ReadConfigFile in a temporary working directory.
class ReadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // ReadConfigFile looks in the working directory, so the fixture moves into the temporary one
    // and TearDown moves back.
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  base::StatusOr<config::Map> Read(const std::string& file) {
    // Writes the given text as the config file and reads it back through the real entry point.
    dir_.Write("glyphgate.conf", file);
    return ReadConfigFile();
  }

  // The directory outlives the path member, and TearDown has already restored the old directory
  // before the fixture is destroyed.
  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(ReadConfigFileTest, FileValuesWinAndEmptyKeysTakeTheirDefault) {
  // The case covers an inline "#" kept as part of the value, a commented-out line skipped, the
  // later of two log_level lines winning, and an empty value and a quoted "" both taking the
  // default.
  base::StatusOr<config::Map> read = Read("listen = 0.0.0.0:9000 # public\nlog_level = debug\n"
                                          "#log_level = error\nlog_level = warning\n"
                                          "redis_passwd = secret\ndx =\ndy = \"\"\n");
  ASSERT_TRUE(read.ok()) << read.status().message();
  config::Map& conf = *read;
  EXPECT_EQ(conf["listen"], "0.0.0.0:9000 # public");
  EXPECT_EQ(conf["log_level"], "warning");
  EXPECT_EQ(conf["redis_passwd"], "secret");
  EXPECT_EQ(conf["dx"], "150");
  EXPECT_EQ(conf["dy"], "50");
  // Keys that have a default appear even when the file omits them; keys without one stay absent.
  EXPECT_EQ(conf["log_file"], "glyphgate.log");  // the logger set-up reads it there
  EXPECT_EQ(conf.count("redis_sentinel_passwd"), 0u);  // no default: left absent
}

TEST_F(ReadConfigFileTest, MissingFileIsTheReadError) {
  // No file is written here, so the fixture's directory holds none and the read fails.
  const base::StatusOr<config::Map> read = ReadConfigFile();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().message(), "stat ./glyphgate.conf: no such file or directory");
}

TEST(ReadSettingsTest, NothingGivenIsEveryDefault) {
  const Settings s = ReadSettings(Conf{}).value();
  EXPECT_EQ(s.dx, 150);
  EXPECT_EQ(s.dy, 50);
  EXPECT_EQ(s.base_url, "");
  EXPECT_EQ(s.redirect_sleep, 2s);
  EXPECT_EQ(s.listen, "127.0.0.1:8080");
  EXPECT_EQ(s.redis.sentinel_master, "mymaster");
  EXPECT_TRUE(s.redis.sentinels.empty());
  EXPECT_TRUE(s.trusted_proxies.Contains("127.0.0.1"));
  EXPECT_TRUE(s.trusted_proxies.Contains("::1"));
  EXPECT_TRUE(s.return_hosts.any());
  EXPECT_EQ(s.limits.wrong_window, 600s);
  EXPECT_EQ(s.limits.captcha_lifetime, 60s);
}

TEST(ReadSettingsTest, ValuesAsTheComponentsTakeThem) {
  struct Case {
    Conf conf;
    std::function<void(const Settings&)> check;
  };
  // Each case gives a few keys and checks how ReadSettings stores them. Keys not given take their
  // defaults.
  const Case cases[] = {
      {{{"dx", "200"}, {"dy", "80"}, {"redirect_sleep", "0"}},
       [](const Settings& s) {
         EXPECT_EQ(s.dx, 200);
         EXPECT_EQ(s.dy, 80);
         EXPECT_EQ(s.redirect_sleep, 0s);
       }},
      // A negative pause waits not at all, but reads as it stands.
      {{{"redirect_sleep", "-3"}}, [](const Settings& s) { EXPECT_EQ(s.redirect_sleep, -3s); }},
      {{{"base_url", "/captcha/"}}, [](const Settings& s) { EXPECT_EQ(s.base_url, "/captcha/"); }},
      // Server limits and peer timeouts that are not positive take the default.
      {{{"max_connections", "0"}, {"header_timeout_second", "-1"}, {"waf_timeout_ms", "x"},
        {"redis_timeout_ms", "250"}},
       [](const Settings& s) {
         // 0, −1 and a non-number all fall back to the defaults 10000, 10 s and 5000 ms, while a
         // positive 250 is kept.
         EXPECT_EQ(s.http.max_connections, 10000u);
         EXPECT_EQ(s.http.header_timeout, 10s);
         EXPECT_EQ(s.waf.timeout, 5000ms);
         EXPECT_EQ(s.redis.timeout, 250ms);
       }},
      {{{"redis_sentinels", " a:1, ,b:2 "}, {"redis_sentinel_master", ""}},
       [](const Settings& s) {
         // The list is split on commas with spaces trimmed and empty entries dropped; an empty
         // master name falls back to "mymaster".
         EXPECT_EQ(s.redis.sentinels, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(s.redis.sentinel_master, "mymaster");
       }},
      // 0 turns a limit off; a captcha that expires at once still gives its
      // draw counter a second.
      {{{"limit_issue_per_minute", "0"}, {"limit_window_second", "30"},
        {"limit_draws_per_captcha", ""}, {"captcha_expire_second", "-5"}},
       [](const Settings& s) {
         // 0 is stored as is; an empty draw count takes the default 3; an expiry of −5 is raised
         // to 1 s.
         EXPECT_EQ(s.limits.issue_per_minute, 0);
         EXPECT_EQ(s.limits.wrong_window, 30s);
         EXPECT_EQ(s.limits.draws_per_captcha, 3);
         EXPECT_EQ(s.limits.captcha_lifetime, 1s);
       }},
      {{{"image_style", "hardened"}, {"pow_difficulty", "030"}},
       [](const Settings& s) {
         EXPECT_EQ(s.image_style, captcha::ImageStyle::kHardened);
         // "030" is read as decimal 30, the top of the allowed range.
         EXPECT_EQ(s.pow.bits, 30);
       }},
      // An empty or absent difficulty is the algorithm's own; a given one,
      // 0 included, is kept whatever the algorithm.
      {{{"pow_algorithm", "argon2id"}, {"pow_memory_kib", "8192"}},
       [](const Settings& s) {
         EXPECT_EQ(s.pow.algorithm, PowAlgorithm::kArgon2id);
         // With no difficulty given, bits come from DefaultPowDifficulty for the chosen algorithm.
         EXPECT_EQ(s.pow.bits, DefaultPowDifficulty(PowAlgorithm::kArgon2id));
         EXPECT_GT(s.pow.bits, 0);
         EXPECT_EQ(s.pow.memory_kib, 8192);
       }},
      {{{"pow_algorithm", "sha256"}, {"pow_difficulty", ""}},
       [](const Settings& s) { EXPECT_EQ(s.pow.bits, 0); }},
      {{{"pow_algorithm", "argon2id"}, {"pow_difficulty", "0"}},
       [](const Settings& s) { EXPECT_EQ(s.pow.bits, 0); }},
      {{{"pow_algorithm", "sha256"}, {"pow_difficulty", "18"}},
       [](const Settings& s) {
         EXPECT_EQ(s.pow.algorithm, PowAlgorithm::kSha256);
         EXPECT_EQ(s.pow.bits, 18);
       }},
  };
  // A case's check runs only after ReadSettings succeeded for its map.
  for (const Case& c : cases) {
    auto s = ReadSettings(c.conf);
    ASSERT_TRUE(s.ok()) << s.status().message();
    c.check(*s);
  }
}

TEST(ReadSettingsTest, UnusableValuesAreNamed) {
  const std::pair<Conf, std::string> cases[] = {
      // Not a number reads as 0, which no picture can take.
      {{{"dx", "wide"}}, "captcha image size dx=0, dy=50 cannot be drawn: dx must be at least 20"},
      {{{"dy", "75"}}, "captcha image size dx=150, dy=75 cannot be drawn: dy must differ from dx/2 "
                       "(the sine line needs it)"},
      {{{"image_style", "Hardened"}},
       "image_style \"Hardened\" is not one of \"classic\" and \"hardened\""},
      {{{"pow_difficulty", "31"}}, "pow_difficulty 31 is out of range: 0 (off) to 30 bits"},
      {{{"pow_difficulty", "16 bits"}},
       "pow_difficulty \"16 bits\" is not a number of bits from 0 (off) to 30"},
      {{{"pow_difficulty", "99999999999"}},
       "pow_difficulty \"99999999999\" is not a number of bits from 0 (off) to 30"},
      {{{"pow_algorithm", "Argon2id"}, {"pow_difficulty", "5"}},
       "pow_algorithm \"Argon2id\" is not one of sha256, argon2id"},
      {{{"pow_memory_kib", "4"}}, "pow_memory_kib \"4\" is not a number of KiB from 8 to 1048576"},
      {{{"trusted_proxies", "10.0.0.0/8, nonsense"}},
       "trusted_proxies: invalid entry \"nonsense\": not an IPv4 or IPv6 address"},
      {{{"limit_wrong_per_window", "-1"}},
       "limit_wrong_per_window: want a whole number of 0 or more, got \"-1\""},
      {{{"limit_issue_per_minute", "99999999999999999999"}},
       "limit_issue_per_minute: want a whole number of 0 or more, got \"99999999999999999999\""},
      {{{"limit_draws_per_captcha", " 3"}},
       "limit_draws_per_captcha: want a whole number of 0 or more, got \" 3\""},
      {{{"return_hosts", "good.com:443"}}, "return_hosts: bad entry \"good.com:443\": a character "
                                           "outside letters, digits, '-', '_' and '.'"},
      // Two bad values: the one start-up has always checked first is named.
      {{{"return_hosts", "*"}, {"limit_window_second", "x"}, {"trusted_proxies", "y"},
        {"pow_difficulty", "99"}},
       "pow_difficulty 99 is out of range: 0 (off) to 30 bits"},
      {{{"return_hosts", "*"}, {"limit_window_second", "x"}},
       "limit_window_second: want a whole number of 0 or more, got \"x\""},
  };
  // Each map must fail, and the message must match word for word, so any change in wording shows
  // up here.
  for (const auto& [given, message] : cases) {
    auto s = ReadSettings(given);
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.status().message(), message);
  }
}

// The match is exact: case, abbreviations and leading spaces all miss, and every miss, the empty
// name included, gives kInfo.
TEST(LogLevelTest, NamesMatchExactly) {
  const std::pair<const char*, logging::Level> cases[] = {
      {"finest", logging::kFinest}, {"fine", logging::kFine},       {"debug", logging::kDebug},
      {"trace", logging::kTrace},   {"info", logging::kInfo},       {"warning", logging::kWarning},
      {"error", logging::kError},   {"critical", logging::kCritical},
      // Anything else is INFO.
      {"DEBUG", logging::kInfo},    {"warn", logging::kInfo},       {"Info", logging::kInfo},
      {" debug", logging::kInfo},   {"", logging::kInfo},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(LevelFromSetting(name), level) << name;
}

}  // namespace
}  // namespace glyphgate::server
