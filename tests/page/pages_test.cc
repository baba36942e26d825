// The shipped captcha pages (deploy/tpl/index*.html): each parses under the
// template engine, carries everything the flow needs, keeps its controls in
// order and speaks one language.
#include <gtest/gtest.h>

#include <string>

#include "page/file_cache.h"

namespace glyphgate::server {
namespace {

// `lang_attr` and `audio_url` are the exact strings expected in the rendered page; the zh URL
// expects `&amp;`, which is how the rendered page writes the `&` between its query fields.
struct Page {
  const char* file;
  const char* lang_attr;
  const char* audio_url;  // for Hash "H4sh" and BaseUrl "/captcha"
};

const Page kPages[] = {
    {"index.html", "<html lang=\"en\">", "/captcha/audio?hash=H4sh"},
    {"index.zh.html", "<html lang=\"zh-CN\">", "/captcha/audio?lang=zh&amp;hash=H4sh"},
};

// Loads from the source tree through a fresh cache and renders with fixed values. Expected strings
// such as action="/captcha/check" follow from BaseUrl. A load failure is recorded and "" is
// returned, so the caller's own checks fail too.
std::string Render(const Page& page) {
  page::TemplateCache pages;
  auto tpl = pages.Load(std::string(GLYPHGATE_SOURCE_DIR) + "/deploy/tpl/" + page.file);
  EXPECT_TRUE(tpl.ok()) << page.file << ": " << tpl.status().message();
  if (!tpl.ok()) return "";
  std::string out;
  EXPECT_TRUE(
      (*tpl)->Execute({{"Hash", "H4sh"}, {"From", "aHR0cDovL3g="}, {"BaseUrl", "/captcha"}}, &out)
          .ok());
  return out;
}

TEST(PagesTest, EachPageCarriesTheFormThePictureAndTheRecording) {
  for (const Page& page : kPages) {
    const std::string html = Render(page);
    SCOPED_TRACE(page.file);
    // Each string must appear somewhere in the page; only their presence is checked here, and
    // their order is checked in the next test.
    for (const std::string& part : {
             std::string(page.lang_attr),
             std::string("action=\"/captcha/check\""),
             std::string("src=\"/captcha/get?hash=H4sh\""),
             std::string("name=\"hash\" value=\"H4sh\""),
             std::string("name=\"from\" value=\"aHR0cDovL3g=\""),
             std::string("name=\"value\""),
             std::string("controls preload=\"none\" aria-labelledby=\"listen-label\""),
             std::string("<span id=\"listen-label\">"),
             "src=\"" + std::string(page.audio_url) + "\"",
             "href=\"" + std::string(page.audio_url) + "\" download=\"captcha.wav\"",
             std::string("href=\"/captcha/tpl/style.css\""),
             std::string("src=\"/captcha/tpl/captcha.js\""),
         }) {
      EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    // The answer is never in the page, and nothing grabs the focus ahead of
    // the picture and the recording.
    EXPECT_EQ(html.find("autofocus"), std::string::npos);
  }
}

// Each control must appear strictly after the one before. `last` starts at 0, so the picture must
// not be at the very start of the page.
TEST(PagesTest, ControlsComeInOrderPictureNewPictureListenAnswerSubmit) {
  for (const Page& page : kPages) {
    const std::string html = Render(page);
    size_t last = 0;
    for (const char* part : {"id=\"captcha\"", "id=\"reload\"", "id=\"captcha-audio\"",
                             "id=\"audio-download\"", "id=\"value\"", "type=\"submit\""}) {
      const size_t at = html.find(part);
      ASSERT_NE(at, std::string::npos) << page.file << " " << part;
      EXPECT_GT(at, last) << page.file << " " << part;
      last = at;
    }
  }
}

TEST(PagesTest, EachPageSpeaksOneLanguage) {
  // Relies on kPages listing the English page first and the Chinese page second.
  const std::string en = Render(kPages[0]);
  // Each byte is read as unsigned char, so any UTF-8 byte, which is at least 0x80, fails the
  // check.
  for (unsigned char c : en) ASSERT_LT(c, 0x80) << "index.html holds a non-ASCII character";
  const std::string zh = Render(kPages[1]);
  // The Chinese page must show none of the English page's visible words.
  for (const char* word : {"Security", "Continue", "New picture", "Listen", "Download", "characters"}) {
    EXPECT_EQ(zh.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace glyphgate::server
