// Choosing the captcha page's language from Accept-Language.
#include "server/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using Ranges = std::vector<LanguageRange>;

}  // namespace

// Defined in the server namespace, LanguageRange's own, so gtest finds it by argument-dependent
// lookup and prints a failing range as "tag;q=value".
void PrintTo(const LanguageRange& r, std::ostream* os) { *os << r.tag << ";q=" << r.q; }

namespace {

TEST(AcceptLanguageTest, RangesComeOutMostPreferredFirst) {
  struct Case {
    std::string header;
    Ranges want;
  };
  // Tags come out lowercased and sorted by falling q, with ties kept in header order. A zero q, a
  // malformed q or a malformed tag removes only its own entry. On length: the 35-character tag is
  // kept, while adding "-6" makes 37 characters and drops it.
  const Case cases[] = {
      {"", {}},
      {"zh-CN,zh;q=0.9", {{"zh-cn", 1}, {"zh", 0.9}}},
      {"fr;q=0.5, de , en;q=0.8", {{"de", 1}, {"en", 0.8}, {"fr", 0.5}}},
      // equal q-values keep the header's order
      {"b;q=0.5,a;q=0.5,c", {{"c", 1}, {"b", 0.5}, {"a", 0.5}}},
      {"EN-us ; Q=1.000", {{"en-us", 1}}},
      {"*;q=0.1,ja", {{"ja", 1}, {"*", 0.1}}},
      {"zh-Hant-TW;q=0.3", {{"zh-hant-tw", 0.3}}},
      // q = 0 means "not this one"
      {"zh;q=0,en", {{"en", 1}}},
      {"zh;q=0.000", {}},
      // malformed q-values and tags drop their entry, not the header
      {"zh;q=2,en", {{"en", 1}}},
      {"zh;q=0.1234,en", {{"en", 1}}},
      {"zh;q=.5,en", {{"en", 1}}},
      {"zh;q=1.1,en", {{"en", 1}}},
      {"zh;q=,en", {{"en", 1}}},
      {"../../etc/passwd,en", {{"en", 1}}},
      {"zh/../x,en", {{"en", 1}}},
      {"zh.html,en", {{"en", 1}}},
      {"1zh,zh-,-zh,zh--cn,en", {{"en", 1}}},
      {"zh-abcdefghi,en", {{"en", 1}}},
      {"zh-cn_tw,en", {{"en", 1}}},
      {"zh\xe4\xb8\xad,en", {{"en", 1}}},
      {std::string("zh\0x", 4) + ",en", {{"en", 1}}},
      {"abcdefgh-ijklmnop-qrstuvwx-yz012345-6,en", {{"en", 1}}},  // 37 characters
      {"abcdefgh-ijklmnop-qrstuvwx-yz012345", {{"abcdefgh-ijklmnop-qrstuvwx-yz012345", 1}}},
      {",,zh,,", {{"zh", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAcceptLanguage(c.header), c.want) << c.header;
}

TEST(AcceptLanguageTest, OnlyTheHeadOfAHugeHeaderIsRead) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "de;q=0.1,";
  // Forty low-q entries come before "zh", and the result stops at kMaxLanguageRanges entries.
  EXPECT_EQ(ParseAcceptLanguage(many + "zh").size(), kMaxLanguageRanges);
  // The leading blanks fill all kMaxAcceptLanguageBytes, so "zh" lies past what is read and
  // nothing comes out.
  EXPECT_TRUE(ParseAcceptLanguage(std::string(kMaxAcceptLanguageBytes, ' ') + "zh").empty());
}

class ChoosePageTest : public ::testing::Test {
 protected:
  // The directory holds the default, zh and pt-br pages, plus a directory named like a French
  // page, to show that a directory is not taken for a page.
  void SetUp() override {
    for (const char* name : {"index.html", "index.zh.html", "index.pt-br.html"}) {
      dir_.Write(name, "<p>");
    }
    std::filesystem::create_directory(dir_.path() / "index.fr.html");  // not a page
  }

  // The directory is looked at again on each call, which the last test depends on.
  PageChoice Choose(const std::string& header) { return ChoosePage(header, dir_.path().string()); }
  // The full path that PageChoice.path is expected to equal.
  std::string Page(const std::string& file) { return dir_.File(file); }

  testing::TempDir dir_;
};

TEST_F(ChoosePageTest, PicksTheMostPreferredLanguageThatHasAPage) {
  struct Case {
    std::string header;
    std::string file;
    std::string lang;
  };
  // "zh-Hant-TW" and "zh-x-private" fall back to their first subtag, but "pt" does not reach the
  // pt-br page. When "en" or "*" is preferred over zh, the default page with lang "en" wins over
  // the zh page.
  const Case cases[] = {
      {"zh-CN,zh;q=0.9", "index.zh.html", "zh"},
      {"zh-Hant-TW", "index.zh.html", "zh"},
      {"zh-x-private", "index.zh.html", "zh"},
      {"fr", "index.html", "en"},        // a directory is no page
      {"fr,zh;q=0.5", "index.zh.html", "zh"},
      {"", "index.html", "en"},
      {"de, ja", "index.html", "en"},
      // English is the default page's language: a visitor who prefers it to
      // Chinese gets it, though there is no index.en.html
      {"en-US,zh;q=0.8", "index.html", "en"},
      {"en;q=0.9,zh;q=0.8", "index.html", "en"},
      {"zh;q=0.4,en;q=0.6", "index.html", "en"},
      {"*,zh;q=0.5", "index.html", "en"},
      {"pt-BR", "index.pt-br.html", "pt-br"},
      {"pt", "index.html", "en"},   // a region's page does not serve the language
      {"zh;q=0,fr", "index.html", "en"},
      {"../index.zh", "index.html", "en"},
  };
  for (const Case& c : cases) {
    const PageChoice got = Choose(c.header);
    EXPECT_EQ(got.path, Page(c.file)) << c.header;
    EXPECT_EQ(got.lang, c.lang) << c.header;
  }
}

TEST_F(ChoosePageTest, AnEnglishPageOfItsOwnWinsOverTheDefault) {
  // With its own file, English gets that page rather than index.html.
  dir_.Write("index.en.html", "<p>");
  EXPECT_EQ(Choose("en-GB").path, Page("index.en.html"));
}

TEST_F(ChoosePageTest, APageAddedOrRemovedShowsOnTheNextRequest) {
  // Added and removed files are seen on the next call, so no earlier answer is reused.
  EXPECT_EQ(Choose("ja,zh;q=0.5").path, Page("index.zh.html"));
  dir_.Write("index.ja.html", "<p>");
  EXPECT_EQ(Choose("ja,zh;q=0.5").path, Page("index.ja.html"));
  std::filesystem::remove(dir_.path() / "index.ja.html");
  std::filesystem::remove(dir_.path() / "index.zh.html");
  EXPECT_EQ(Choose("ja,zh;q=0.5").path, Page("index.html"));
}

}  // namespace
}  // namespace glyphgate::server
