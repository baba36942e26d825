// The captcha image end to end: the real binary with a private redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "captcha/rand.h"
#include "captcha/style.h"
#include "server/get.h"
#include "tests/captcha/generator_peer.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kBase[] = "/captcha";

struct Decoded {
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Decodes a JPEG file to RGB; ok false when libjpeg refuses its header.
Decoded DecodeJpeg(const std::string& data) {
  Decoded d;
  if (data.size() < 4 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xD8) {
    return d;
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    d.width = cinfo.output_width;
    d.height = cinfo.output_height;
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned char* row = d.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    d.ok = true;
  }
  jpeg_destroy_decompress(&cinfo);
  return d;
}

class GetTest : public E2eSuite<GetTest> {
 public:
  static E2eStackOptions StackOptions() {
    return {.waf = false, .conf = {{"base_url", kBase}, {"log_level", "debug"}}};
  }

 protected:
  ClientResult Fetch(const std::string& query) {
    return stack().Client().Get(std::string(kBase) + "/get" + query);
  }
};

// The line count and line kind come from the process-wide generator (seed 1,
// the one Random draws from), one draw below 100 each.
TEST(GetChoicesTest, LineCountAndKindFromTheProcessWideGenerator) {
  // Nothing in this process has drawn from it yet: it starts at seed 1, and
  // Random takes its turn in the same sequence.
  captcha::Generator oracle(1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(captcha::ClassicLineCount(), oracle.Below(100) / 40 + 1) << i;
    ASSERT_EQ(captcha::ClassicDrawsSineLine(), oracle.Below(100) < 50) << i;
  }
  captcha::Reseed(captcha::ProcessGenerator(), 9);
  captcha::Generator nine(9);
  const double d = nine.Fraction();
  const double want = static_cast<double>(nine.Below(5) + 2) + d;
  EXPECT_EQ(captcha::Random(2, 7), want);
  EXPECT_EQ(captcha::ClassicLineCount(), nine.Below(100) / 40 + 1);

  const std::pair<int64_t, int64_t> lines[] = {{0, 1}, {39, 1}, {40, 2}, {79, 2}, {80, 3}, {99, 3}};
  for (const auto& [draw, count] : lines) {
    captcha::Script(captcha::ProcessGenerator(), {draw});
    EXPECT_EQ(captcha::ClassicLineCount(), count) << draw;
  }
  for (const auto& [draw, sine] : {std::pair<int64_t, bool>{0, true}, {49, true}, {50, false}, {99, false}}) {
    captcha::Script(captcha::ProcessGenerator(), {draw});
    EXPECT_EQ(captcha::ClassicDrawsSineLine(), sine) << draw;
  }
}

TEST(GetChoicesTest, ImageSizesTheDrawingCanTake) {
  const std::pair<std::pair<int64_t, int64_t>, bool> cases[] = {
      {{150, 50}, true},  {{20, 4}, true},     {{19, 50}, false},   {{150, 3}, false},
      {{100, 50}, false}, {{150, 75}, false},  {{65536, 50}, false}, {{150, 65536}, false},
      {{0, 0}, false},    {{-150, 50}, false}, {{65535, 40}, true}};
  for (const auto& [size, ok] : cases) {
    EXPECT_EQ(server::CheckImageSize(size.first, size.second).ok(), ok)
        << size.first << "x" << size.second;
  }
}

TEST_F(GetTest, IssuedHashGivesADefaultSizeJpeg) {
  redis().Cli({"SET", "hashGetTest00001", "ab3d", "EX", "300"});
  auto first = Fetch("?hash=hashGetTest00001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
  const Decoded image = DecodeJpeg(first->body);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.width, 150u);
  EXPECT_EQ(image.height, 50u);

  // Nothing cached: the same hash gives a new picture; the answer stays.
  auto second = Fetch("?hash=hashGetTest00001");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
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
  EXPECT_TRUE(DecodeJpeg(res->body).ok);
}

TEST_F(GetTest, UnknownOrMissingHashIsNotFound) {
  for (const std::string query : {"?hash=neverIssued00000", "", "?hash="}) {
    auto res = Fetch(query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 404) << query;
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain")) << query;
    EXPECT_LT(res->body.size(), 100u) << query;
  }
  EXPECT_TRUE(Eventually([] {
    return service().Stdout().find("hash_key: 'neverIssued00000', value: ''") != std::string::npos;
  })) << service().Stdout();
}

TEST(GetStoreTest, StoreDownIsNotFoundAndLogged) {
  E2eStack stack({.waf = false, .conf = {{"base_url", kBase}, {"log_level", "debug"}}});
  ASSERT_TRUE(stack.started());
  Service& service = stack.service();
  stack.redis().Stop();
  HttpClient client = stack.Client();
  auto res = client.Get(std::string(kBase) + "/get?hash=DeadHashDeadHash");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(Eventually([&service] {
    return service.Stdout().find("[EROR] err: '") != std::string::npos;
  })) << service.Stdout();
}

TEST(GetFontsTest, NoFontIsAServerError) {
  E2eStack stack(
      {.waf = false, .conf = {{"base_url", kBase}}, .copy_fonts = false, .start = false});
  Service& service = stack.service();
  std::filesystem::create_directory(service.dir().path() / "fonts");  // empty
  ASSERT_TRUE(stack.Start());
  stack.redis().Cli({"SET", "hashGetTest00003", "ab3d", "EX", "300"});
  HttpClient client = stack.Client();
  auto res = client.Get(std::string(kBase) + "/get?hash=hashGetTest00003");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Eventually([&service] {
    return service.Stdout().find("[EROR] no font") != std::string::npos;
  })) << service.Stdout();
}

}  // namespace
}  // namespace glyphgate::testing
