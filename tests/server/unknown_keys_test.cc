// Keys of glyphgate.conf that no setting reads: named, with the nearest one
// that is read, so a typo does not silently leave a default in force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "server/settings.h"
#include "tests/server/log_capture.h"

namespace glyphgate::server {

void PrintTo(const UnknownKey& u, std::ostream* os) { *os << u.key << " -> " << u.nearest; }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UnknownKeysTest, EveryRowIsKnown) {
  std::map<std::string, std::string> conf;
  for (const SettingRow& row : SettingRows()) conf[std::string(row.key)] = "x";
  EXPECT_THAT(UnknownKeys(conf), IsEmpty());
}

// A one-letter slip in any row's key (dropped, doubled or two swapped)
// points back at that row, for rows added later too.
TEST(UnknownKeysTest, SlipsPointBackAtTheirRow) {
  for (const SettingRow& row : SettingRows()) {
    const std::string key(row.key);
    if (key.size() < 8) continue;  // "dx" and "dy" are one edit apart
    const size_t mid = key.size() / 2;
    std::string swapped = key;
    std::swap(swapped[mid], swapped[mid + 1]);
    for (const std::string& slip :
         {key.substr(0, mid) + key.substr(mid + 1), key.substr(0, mid + 1) + key.substr(mid), swapped}) {
      if (slip == key) continue;
      EXPECT_THAT(UnknownKeys({{slip, "1"}}), ElementsAre(UnknownKey{slip, key})) << slip;
    }
  }
}

TEST(UnknownKeysTest, WarningNamesBothKeys) {
  auto log = glyphgate::testing::CaptureLog();
  WarnUnknownKeys({{"redis_hots", "10.0.0.1:6379"}, {"log_levle", "debug"}, {"dx", "150"}, {"a\tb", "1"}},
                  log->logger);
  EXPECT_THAT(log->Take(),
              ElementsAre("WARN unknown key \"a\\tb\" in glyphgate.conf is ignored; the nearest "
                          "known key is \"dx\"",
                          "WARN unknown key \"log_levle\" in glyphgate.conf is ignored; the nearest "
                          "known key is \"log_level\"",
                          "WARN unknown key \"redis_hots\" in glyphgate.conf is ignored; the "
                          "nearest known key is \"redis_host\""));
}

}  // namespace
}  // namespace glyphgate::server
