// The audio captcha and the page in the visitor's language, through the real
// binary with a private redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "audio/audio.h"
#include "tests/fixtures/e2e_stack.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kBase[] = "/captcha";

// Reads `bytes` bytes from offset `at` as a little-endian unsigned number, with byte i shifted
// left by 8*i; for example, bytes 0x80 0x3E give 0x3E80 = 16000. Callers must keep at+bytes within
// the string, which the WAV test does by asserting more than 44 bytes first.
uint32_t Le(const std::string& s, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

class AudioTest : public E2eSuite<AudioTest> {
 public:
  static E2eStackOptions StackOptions() {
    return {.waf = false, .conf = {{"base_url", kBase}, {"log_level", "debug"}}};
  }

 protected:
  static ClientReply Get(const std::string& target, const http::Headers& headers = {}) {
    auto res = stack().Client().Get(kBase + target, headers);
    // A failed exchange records a failure and returns an empty reply with status 0, so the
    // caller's status checks fail instead of touching a missing value.
    EXPECT_TRUE(res) << target;
    return res.value_or(ClientReply{});
  }
  static std::string Create() {
    ClientReply r = Get("/create");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // A page's <html lang="..."> value.
  static std::string PageLanguage(const std::string& page) {
    const std::string mark = "<html lang=\"";
    const size_t at = page.find(mark);
    // With no lang attribute, the function returns a marker that no case expects, so the
    // comparison fails and shows why.
    if (at == std::string::npos) return "<missing>";
    return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
  }
};

TEST_F(AudioTest, FreshCaptchaGivesAFreshWavEachTimeAndSharesGetsDrawLimit) {
  const std::string hash = Create();
  std::string first;
  // The first fetch is plain and the second asks for lang=zh. Each WAV must differ from the one
  // before it; `first` starts empty, so the first fetch passes that check trivially.
  for (const char* lang : {"", "&lang=zh"}) {
    SCOPED_TRACE(lang);
    ClientReply r = Get("/audio?hash=" + hash + lang);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(r.get_header_value("Cache-Control"), "no-store");
    const std::string& wav = r.body;
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le(wav, 20, 2), 1u);      // PCM
    EXPECT_EQ(Le(wav, 22, 2), 1u);      // mono
    EXPECT_EQ(Le(wav, 24, 4), 16000u);  // samples per second
    EXPECT_EQ(Le(wav, 34, 2), 16u);     // bits per sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    // The data chunk size at offset 40 must equal every byte after the 44-byte header.
    EXPECT_EQ(Le(wav, 40, 4), wav.size() - 44);
    // Four characters with their gaps: more than a second, within the most
    // a reply can take.
    const double seconds = (wav.size() - 44) / 2.0 / 16000;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LE(seconds, audio::MaxAudioSeconds(4));
    EXPECT_NE(wav, first);
    first = wav;
  }
  // The third draw of the captcha is a picture; the fourth is refused as
  // recording and as picture alike.
  EXPECT_EQ(Get("/get?hash=" + hash).status, 200);
  // After two recordings and one picture, both routes answer 429 with a Retry-After header, so
  // draws are counted per captcha across routes.
  for (const std::string route : {"/audio", "/get"}) {
    ClientReply r = Get(route + "?hash=" + hash);
    EXPECT_EQ(r.status, 429) << route;
    EXPECT_FALSE(r.get_header_value("Retry-After").empty()) << route;
  }
}

TEST_F(AudioTest, UnknownOrIllFormedHashIsNotFound) {
  // This key holds a value but is not a captcha, and it must still give the same 404. The other
  // queries cover no hash, an empty hash, an unknown hash, the wrong length, an encoded trailing
  // newline, and lang without a hash.
  redis().Cli({"SET", "session:12345678", "abcd"});
  for (const std::string query : {"", "?hash=", "?hash=AAAAAAAAAAAAAAAA", "?hash=short",
                                  "?hash=session:12345678", "?hash=AAAAAAAAAAAAAAA%0A",
                                  "?lang=zh"}) {
    ClientReply r = Get("/audio" + query);
    EXPECT_EQ(r.status, 404) << query;
    EXPECT_EQ(r.body, "captcha not found\n") << query;
  }
}

TEST_F(AudioTest, AcceptLanguagePicksThePage) {
  struct Case {
    const char* accept_language;  // nullptr: no header
    const char* lang;
  };
  // The first listed language with a page wins: zh at any region or weight picks zh-CN, q=0
  // refuses a language, and tags without a page fall through to en. A path-like tag never picks a
  // file.
  const Case cases[] = {
      {"zh-CN,zh;q=0.9", "zh-CN"},
      {"fr", "en"},
      {nullptr, "en"},
      {"en-US,zh;q=0.8", "en"},
      {"fr,zh;q=0.5", "zh-CN"},
      {"zh;q=0,fr", "en"},
      {"zh-TW;q=0.2,de;q=0.9", "zh-CN"},
      {"../index.zh", "en"},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (c.accept_language) headers.emplace("Accept-Language", c.accept_language);
    ClientReply r = Get("/index", headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(PageLanguage(r.body), c.lang) << (c.accept_language ? c.accept_language : "-");
  }
  // The Chinese page asks for the Mandarin recording; the English one for
  // the default voice.
  EXPECT_THAT(Get("/index", {{"Accept-Language", "zh"}}).body,
              HasSubstr("/captcha/audio?lang=zh&amp;hash="));
  EXPECT_THAT(Get("/index").body, HasSubstr("src=\"/captcha/audio?hash="));
}

TEST_F(AudioTest, PageEditsShowWithoutRestart) {
  const TempDir& dir = service().dir();
  const std::string zh = dir.Read("tpl/index.zh.html");
  auto page = [](const char* accept_language) {
    return Get("/index", {{"Accept-Language", accept_language}}).body;
  };
  ASSERT_THAT(page("zh"), HasSubstr("安全验证"));

  // Templates are read on each request, so edits, additions and removals under tpl/ show at once.
  dir.Write("tpl/index.zh.html", "<p>改过的 {{.Hash}}</p>");
  EXPECT_THAT(page("zh"), HasSubstr("<p>改过的 "));
  dir.Write("tpl/index.fr.html", "<p>Vérification {{.Hash}}</p>");
  EXPECT_THAT(page("fr-FR"), HasSubstr("<p>Vérification "));
  std::filesystem::remove(dir.File("tpl/index.zh.html"));
  EXPECT_EQ(PageLanguage(page("zh")), "en");
  // An unknown template field makes the page fail with 500 and a fixed body.
  dir.Write("tpl/index.zh.html", "<p>{{.Nope}}</p>");
  ClientReply broken = Get("/index", {{"Accept-Language", "zh"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "parse file error.");

  // This restores the shipped templates, because the stack is shared with the suite's other tests.
  std::filesystem::remove(dir.File("tpl/index.fr.html"));
  dir.Write("tpl/index.zh.html", zh);
  EXPECT_THAT(page("zh"), HasSubstr("安全验证"));
}

}  // namespace
}  // namespace glyphgate::testing
