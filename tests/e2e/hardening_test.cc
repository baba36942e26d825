// The hardened picture style and the proof of work, through the real binary
// with a private redis-server and the stand-in WAF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/sha256.h"
#include "tests/fixtures/e2e_stack.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kFrom[] = "aHR0cHM6Ly9zaG9wLmV4YW1wbGUvY2FydA==";  // https://shop.example/cart
constexpr int kPowBits = 8;

// Width, height and whether every entry of the first quantisation table is
// 1 (JPEG quality 100), read from the markers of a baseline JPEG.
struct JpegHead {
  bool ok = false;
  unsigned width = 0, height = 0;
  bool lossless_quant = false;
};

JpegHead ReadJpegHead(const std::string& d) {
  JpegHead h;
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(d[i])); };
  if (d.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return h;
  bool quant_seen = false;
  for (size_t i = 2; i + 4 <= d.size() && u8(i) == 0xFF;) {
    const unsigned marker = u8(i + 1);
    const size_t length = (u8(i + 2) << 8) | u8(i + 3);
    if (i + 2 + length > d.size()) return h;
    if (marker == 0xDB && !quant_seen) {
      quant_seen = true;
      h.lossless_quant = true;
      for (size_t k = 0; k < 64; ++k) h.lossless_quant &= u8(i + 5 + k) == 1;  // 8-bit table
    }
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      h.height = (u8(i + 5) << 8) | u8(i + 6);
      h.width = (u8(i + 7) << 8) | u8(i + 8);
      h.ok = quant_seen;
      return h;
    }
    i += 2 + length;
  }
  return h;
}

// Whether `nonce` proves `bits` of work for `hash`, computed here rather
// than by the service's own check.
bool Proves(const std::string& hash, const std::string& nonce, int bits) {
  const base::Sha256Digest d = base::Sha256Of(hash + ":" + nonce);
  for (int i = 0; i < bits; ++i) {
    if (d[i / 8] & (0x80 >> (i % 8))) return false;
  }
  return true;
}

// The first nonce from 0 up for which Proves(hash, nonce, bits) is `want`.
std::string FindNonce(const std::string& hash, int bits, bool want) {
  for (uint64_t n = 0;; ++n) {
    if (Proves(hash, std::to_string(n), bits) == want) return std::to_string(n);
  }
}

TEST(ImageStyleTest, HardenedServesAJpegOfTheConfiguredSize) {
  for (const auto& [style, lossless] : {std::pair{"classic", true}, std::pair{"hardened", false}}) {
    SCOPED_TRACE(style);
    E2eStack stack({.waf = false, .conf = {{"image_style", style}, {"dx", "180"}, {"dy", "60"}}});
    ASSERT_TRUE(stack.started());
    HttpClient client = stack.Client();
    auto hash = client.Get("/create");
    ASSERT_TRUE(hash && hash->status == 200);
    auto picture = client.Get("/get?hash=" + hash->body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
    const JpegHead head = ReadJpegHead(picture->body);
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.width, 180u);
    EXPECT_EQ(head.height, 60u);
    // Classic goes out at quality 100, hardened below it: the table tells
    // which style drew the picture.
    EXPECT_EQ(head.lossless_quant, lossless);
  }
}

TEST(ImageStyleTest, BadStyleOrPowDifficultyStopsStartUp) {
  const std::pair<const char*, const char*> bad[] = {
      {"image_style", "Hardened"},
      {"image_style", "ocr-proof"},
      {"pow_difficulty", "31"},
      {"pow_difficulty", "-1"},
      {"pow_difficulty", "twenty"},
  };
  for (const auto& [key, value] : bad) {
    ServiceOptions o;
    o.conf[key] = value;
    Service s(o);
    EXPECT_FALSE(s.Start()) << key << " = " << value;
    EXPECT_EQ(s.Wait(), 1) << key << " = " << value;
    EXPECT_THAT(s.Stderr(), HasSubstr(key)) << value;
    EXPECT_THAT(s.Stderr(), HasSubstr(value)) << key;
  }
}

class PowTest : public E2eSuite<PowTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o{.waf_user = "u", .waf_token = "t"};
    o.conf = {{"log_level", "debug"},
              {"redirect_sleep", "0"},
              {"limit_wrong_per_window", "2"},
              // No growing work: reaching the limit refuses.
              {"limit_pow_step_bits", "0"},
              {"pow_difficulty", std::to_string(kPowBits)}};
    return o;
  }

 protected:
  void SetUp() override { waf().Clear(); }

  static std::string Create() {
    auto r = stack().Client().Get("/create");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  // Posts an answer from visitor `ip` (X-Real-IP from a trusted proxy);
  // `pow` is left out of the form when empty.
  static ClientReply Check(const std::string& ip, const std::string& hash,
                           const std::string& value, const std::string& pow) {
    std::string body = "hash=" + hash + "&value=" + value + "&from=" + kFrom;
    if (!pow.empty()) body += "&pow=" + pow;
    auto r = stack().Client().Send("POST", "/check", {{"X-Real-IP", ip}, {"Content-Type", kForm}}, body);
    EXPECT_TRUE(r);
    return r.value_or(ClientReply{});
  }
};

TEST_F(PowTest, PagesCarryTheSolverAndSayJavaScriptIsNeeded) {
  for (const char* language : {"en", "zh"}) {
    auto page = stack().Client().Get("/index?from=" + std::string(kFrom), {{"Accept-Language", language}});
    ASSERT_TRUE(page && page->status == 200) << language;
    EXPECT_THAT(page->body, HasSubstr("<script src=\"/tpl/pow.js\" defer></script>"));
    EXPECT_THAT(page->body, HasSubstr("name=\"pow\" value=\"\" data-pow-bits=\"8\""));
    EXPECT_THAT(page->body, HasSubstr("JavaScript"));
  }
  // Without the setting, neither the solver nor the notice.
  E2eStack plain({.waf = false});
  ASSERT_TRUE(plain.started());
  auto page = plain.Client().Get("/index");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_THAT(page->body, Not(HasSubstr("pow")));
  EXPECT_THAT(page->body, Not(HasSubstr("JavaScript")));
}

TEST_F(PowTest, WithoutAValidNonceARightAnswerIsWrongAndCounts) {
  const std::string ip = "203.0.113.7";
  // No nonce, and one that does not prove the work: each on a captcha of
  // its own, as only a captcha that exists counts.
  for (bool missing : {true, false}) {
    const std::string hash = Create();
    const std::string answer = redis().Cli({"GET", hash});
    ASSERT_EQ(answer.size(), 4u);
    const std::string nonce = missing ? "" : FindNonce(hash, kPowBits, false);
    ClientReply r = Check(ip, hash, answer, nonce);
    EXPECT_EQ(r.status, 302) << nonce;
    EXPECT_EQ(r.get_header_value("Location"), std::string("/index?from=") + kFrom) << nonce;
    EXPECT_EQ(redis().Cli({"GET", hash}), "");  // spent, unread
  }
  EXPECT_THAT(waf().released(), IsEmpty());

  // Two wrong answers reach the limit: a proven right answer is refused.
  const std::string next = Create();
  ClientReply r = Check(ip, next, redis().Cli({"GET", next}), FindNonce(next, kPowBits, true));
  EXPECT_EQ(r.status, 429);
  EXPECT_THAT(waf().released(), IsEmpty());
}

TEST_F(PowTest, AValidNonceLetsTheAnswerBeCompared) {
  const std::string ip = "203.0.113.8";
  // The nonce only opens the comparison: a wrong answer stays wrong.
  const std::string first = Create();
  ClientReply r = Check(ip, first, "zzzz", FindNonce(first, kPowBits, true));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), std::string("/index?from=") + kFrom);
  EXPECT_THAT(waf().released(), IsEmpty());

  const std::string hash = Create();
  r = Check(ip, hash, redis().Cli({"GET", hash}), FindNonce(hash, kPowBits, true));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), "https://shop.example/cart");
  EXPECT_THAT(waf().released(), ElementsAre(ip));
}

}  // namespace
}  // namespace glyphgate::testing
