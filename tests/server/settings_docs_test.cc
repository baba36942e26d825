// Every setting is in the sample settings and in the manual page, so a key
// added to the table cannot ship undocumented.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/config.h"
#include "server/settings.h"

namespace glyphgate::server {
namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(GLYPHGATE_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsDocsTest, EveryKeyIsInTheSampleAndTheManualPage) {
  const std::string sample = ReadSource("deploy/glyphgate.conf");
  const std::string manual = ReadSource("deploy/man/glyphgate.8");
  ASSERT_FALSE(sample.empty());
  ASSERT_FALSE(manual.empty());
  for (const SettingRow& row : SettingRows()) {
    const std::string key(row.key);
    // "key = value", or commented out as "# key =".
    EXPECT_TRUE(std::regex_search(sample, std::regex("(^|\n)(# )?" + key + " =")))
        << key << " is missing from deploy/glyphgate.conf";
    EXPECT_NE(manual.find("\\fB" + key + "\\fR"), std::string::npos)
        << key << " is missing from deploy/man/glyphgate.8";
  }
}

// The sample is what the package installs as /etc/glyphgate/glyphgate.conf.
// Outside comment lines the reader finds "name =" anywhere in a line, so
// prose in the sample can read as a setting and warn on every start.
TEST(SettingsDocsTest, TheSampleNamesNoUnknownKey) {
  const std::string sample = ReadSource("deploy/glyphgate.conf");
  ASSERT_FALSE(sample.empty());
  for (const UnknownKey& u : UnknownKeys(config::ParseText(sample))) {
    ADD_FAILURE() << "deploy/glyphgate.conf reads as setting \"" << u.key << "\"";
  }
}

}  // namespace
}  // namespace glyphgate::server
