// The captcha image end to end: the real binary with a private redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/jpeg.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;

// Every route in this file sits under this prefix, because StackOptions sets base_url to it.
constexpr char kBase[] = "/captcha";

class GetTest : public E2eSuite<GetTest> {
 public:
  static E2eStackOptions StackOptions() {
    // No WAF, since nothing here is released; debug logging is needed for the "hash_key: ..."
    // lines the tests search for in the service's stdout.
    return {.waf = false, .conf = {{"base_url", kBase}, {"log_level", "debug"}}};
  }

 protected:
  // `query` carries its own leading "?", or is empty for a request with no query at all.
  ClientResult Fetch(const std::string& query) {
    return stack().Client().Get(std::string(kBase) + "/get" + query);
  }
};

TEST_F(GetTest, IssuedHashGivesADefaultSizeJpeg) {
  // Stored straight into redis, bypassing /create, so the test knows the answer; the key has 16
  // characters, like the hashes /create hands out.
  redis().Cli({"SET", "hashGetTest00001", "ab3d", "EX", "300"});
  auto first = Fetch("?hash=hashGetTest00001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
  const std::optional<JpegImage> image = DecodeJpeg(first->body);
  ASSERT_TRUE(image.has_value());
  // No size was asked for, so this checks the default of 150 by 50.
  EXPECT_EQ(image->width, 150);
  EXPECT_EQ(image->height, 50);

  // Nothing cached: the same hash gives a new picture; the answer stays.
  auto second = Fetch("?hash=hashGetTest00001");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // Each request draws afresh, so two images for one hash differ, while the stored answer is left
  // in place.
  EXPECT_NE(second->body, first->body);
  EXPECT_EQ(redis().Cli({"GET", "hashGetTest00001"}), "ab3d");

  // The DEBUG line shows the hash and the answer as stored.
  EXPECT_TRUE(Eventually([] {
    return service().Stdout().find("hash_key: 'hashGetTest00001', value: 'ab3d'") !=
           std::string::npos;
  })) << service().Stdout();
}

TEST_F(GetTest, HashFromAPostedBodyCounts) {
  redis().Cli({"SET", "hashGetTest00002", "xy7k", "EX", "300"});
  auto res = stack().Client().Post(std::string(kBase) + "/get", "hash=hashGetTest00002",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(DecodeJpeg(res->body).has_value());
}

TEST_F(GetTest, UnknownOrMissingHashIsNotFound) {
  // Three cases: a well-formed hash that was never stored, no query at all, and an empty hash
  // value; each gets a short plain-text 404.
  for (const std::string query : {"?hash=neverIssued00000", "", "?hash="}) {
    auto res = Fetch(query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 404) << query;
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain")) << query;
    EXPECT_LT(res->body.size(), 100u) << query;
  }
  EXPECT_TRUE(Eventually([] {
    // The debug line is written on a miss too, with an empty value.
    return service().Stdout().find("hash_key: 'neverIssued00000', value: ''") != std::string::npos;
  })) << service().Stdout();
}

// A store that fails is not a captcha that is gone: while Redis hangs past
// redis_timeout_ms, a captcha that exists is neither drawn nor called
// unknown, and it is drawn again once Redis answers.
TEST(GetStoreTest, HungStoreIsUnavailableNotUnknown) {
  // A 300 ms store timeout lets requests against a paused redis give up long before the client's
  // 60 s limit at 703.
  E2eStack stack({.waf = false,
                  .conf = {{"base_url", kBase}, {"redis_timeout_ms", "300"}}});
  ASSERT_TRUE(stack.started());
  Service& service = stack.service();
  HttpClient client = stack.Client();
  client.set_timeout(std::chrono::seconds(60));
  auto created = client.Get(std::string(kBase) + "/create");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200);
  const std::string hash = created->body;

  // Pause keeps redis's connections open but unanswered, so this exercises the timeout path;
  // StoreDownIsUnavailableAndLogged uses Stop to get refused connections instead.
  stack.redis().Pause();
  for (const char* route : {"/get", "/audio"}) {
    auto res = client.Get(std::string(kBase) + route + "?hash=" + hash);
    ASSERT_TRUE(res) << route << ": no reply while the store hangs";
    EXPECT_EQ(res->status, 503) << route;
    EXPECT_EQ(res->body, "store unavailable") << route;
    EXPECT_EQ(res->get_header_value("Retry-After"), "1") << route;
  }
  // A malformed hash never reaches the store: unknown, hung store or not.
  auto malformed = client.Get(std::string(kBase) + "/get?hash=not-a-hash");
  // If this came back 503, it would mean the hash had been sent to the store.
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 404);
  stack.redis().Resume();

  // Polled, because the first requests after Resume may still fail while the service gets through
  // to redis again.
  EXPECT_TRUE(Eventually([&] {
    auto res = client.Get(std::string(kBase) + "/get?hash=" + hash);
    return res && res->status == 200 && DecodeJpeg(res->body).has_value();
  }));
  auto unknown = client.Get(std::string(kBase) + "/get?hash=neverIssued00000");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(Eventually([&service] {
    return service.Stdout().find("[EROR] err: '") != std::string::npos;
  })) << service.Stdout();
}

// A store that is down answers the same way.
TEST(GetStoreTest, StoreDownIsUnavailableAndLogged) {
  E2eStack stack({.waf = false, .conf = {{"base_url", kBase}, {"log_level", "debug"}}});
  ASSERT_TRUE(stack.started());
  Service& service = stack.service();
  // The key exists before the stop, so a 404 here would mean a store error was taken for a missing
  // captcha.
  stack.redis().Cli({"SET", "DeadHashDeadHash", "ab3d", "EX", "300"});
  stack.redis().Stop();
  HttpClient client = stack.Client();
  auto res = client.Get(std::string(kBase) + "/get?hash=DeadHashDeadHash");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "store unavailable");
  EXPECT_TRUE(Eventually([&service] {
    return service.Stdout().find("[EROR] err: '") != std::string::npos;
  })) << service.Stdout();
}

TEST(GetFontsTest, NoFontIsAServerError) {
  // Not started yet, so the service's fonts directory can be made empty before the binary reads
  // it.
  E2eStack stack(
      {.waf = false, .conf = {{"base_url", kBase}}, .copy_fonts = false, .start = false});
  Service& service = stack.service();
  std::filesystem::create_directory(service.dir().path() / "fonts");  // empty
  ASSERT_TRUE(stack.Start());
  stack.redis().Cli({"SET", "hashGetTest00003", "ab3d", "EX", "300"});
  HttpClient client = stack.Client();
  auto res = client.Get(std::string(kBase) + "/get?hash=hashGetTest00003");
  ASSERT_TRUE(res);
  // The hash exists but nothing can be drawn, so the reply is a server error rather than 404 or
  // 503.
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Eventually([&service] {
    return service.Stdout().find("[EROR] no font") != std::string::npos;
  })) << service.Stdout();
}

}  // namespace
}  // namespace glyphgate::testing
