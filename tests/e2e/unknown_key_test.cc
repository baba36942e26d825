// A misspelt key in glyphgate.conf is named at start-up, through the real
// binary, after the listening line that opens every start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/service.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

TEST(UnknownKeyTest, StartUpWarnsWithTheNearestKey) {
  ServiceOptions o;
  o.conf = {{"pow_dificulty", "3"}, {"redirect_sleep", "0"}};
  Service svc(o);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  const std::string path = svc.dir().File("glyphgate.log");
  const std::string warning =
      "[WARN] (glyphgate::server::WarnUnknownKeys:";
  const std::string text =
      "unknown key \"pow_dificulty\" in glyphgate.conf is ignored; the nearest known key is "
      "\"pow_difficulty\"";
  EXPECT_TRUE(Eventually([&] { return ReadFile(path).find(text) != std::string::npos; }))
      << ReadFile(path);
  const std::string log = ReadFile(path);
  EXPECT_THAT(log, ::testing::HasSubstr(warning));
  EXPECT_LT(log.find("listening: "), log.find(text));
  // Keys that are read are not named.
  EXPECT_EQ(log.find("unknown key \"redirect_sleep\""), std::string::npos);
  svc.Stop();
}

}  // namespace
}  // namespace glyphgate::testing
