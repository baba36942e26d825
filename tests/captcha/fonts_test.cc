#include "captcha/fonts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/stdlog.h"
#include "captcha/glyph.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"
#include "tests/captcha/generator_peer.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::captcha {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const char kSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kSerif[] = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const Color kBg{240, 240, 240, 255};

class FontsTest : public ::testing::Test {
 protected:
  // As the service wires it: font failures go to the standard logger.
  Painter painter_{PainterOptions{.failure_reporter = base::StdLog}};
  FontFamily& fonts_ = painter_.fonts();
  SharedGenerator& r_ = painter_.package_generator();
  TempDir dir_;
};

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(tmp_.File("stderr")) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Take() {
    Restore();
    return testing::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir tmp_;
  std::string path_;
  int saved_ = -1;
};

TEST_F(FontsTest, ReadFontsSortsAndMatchesSuffixInAnyCase) {
  const fs::path fonts = dir_.path() / "fonts";
  dir_.Write("fonts/b.ttf", "x");
  dir_.Write("fonts/A.TTF", "x");
  dir_.Write("fonts/c.otf", "x");
  dir_.Write("fonts/d.ttf/inner", "x");  // a directory named d.ttf
  ASSERT_TRUE(fonts_.ReadFonts(fonts.string(), ".ttf").ok());
  EXPECT_EQ(fonts_.paths(), (std::vector<std::string>{fonts.string() + "/A.TTF", fonts.string() + "/b.ttf"}));

  // Called again it appends again; a final slash gives a double slash.
  ASSERT_TRUE(fonts_.ReadFonts(fonts.string() + "/", ".TtF").ok());
  ASSERT_EQ(fonts_.paths().size(), 4u);
  EXPECT_EQ(fonts_.paths()[2], fonts.string() + "//A.TTF");
  EXPECT_EQ(fonts_.paths()[3], fonts.string() + "//b.ttf");
}

TEST_F(FontsTest, ReadFontsTakesSymlinksAndUnicodeCase) {
  const fs::path fonts = dir_.path() / "f";
  dir_.Write("f/x.otf", "x");
  dir_.Write("sub/inner", "x");
  fs::create_symlink(dir_.path() / "sub", fonts / "link.ttf");    // to a directory
  fs::create_symlink(dir_.path() / "missing", fonts / "gone.ttf");  // dangling
  dir_.Write("f/\xC3\xA9t\xC3\xA9.\xC3\x89", "x");                 // "été.É"
  ASSERT_TRUE(fonts_.ReadFonts(fonts.string(), ".ttf").ok());
  EXPECT_EQ(fonts_.paths(), (std::vector<std::string>{fonts.string() + "/gone.ttf", fonts.string() + "/link.ttf"}));
  FontFamily other;
  ASSERT_TRUE(other.ReadFonts(fonts.string(), ".\xC3\xA9").ok());  // ".é"
  EXPECT_EQ(other.paths(), (std::vector<std::string>{fonts.string() + "/\xC3\xA9t\xC3\xA9.\xC3\x89"}));
}

TEST_F(FontsTest, ReadFontsMissingAndEmptyDirectories) {
  const std::string missing = dir_.File("nope");
  const base::Status s = fonts_.ReadFonts(missing, ".ttf");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(fonts_.empty());
  fs::create_directory(dir_.path() / "empty");
  EXPECT_TRUE(fonts_.ReadFonts(dir_.File("empty"), ".ttf").ok());
  EXPECT_TRUE(fonts_.empty());

  // A painter made from a directory: the same error, or the fonts found.
  auto none = Painter::FromFontDir(missing, ".ttf");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), s.message());
  dir_.Write("fonts/a.ttf", "x");
  auto some = Painter::FromFontDir(dir_.File("fonts"), ".ttf");
  ASSERT_TRUE(some.ok()) << some.status().message();
  EXPECT_EQ((*some)->fonts().paths(), std::vector<std::string>{dir_.File("fonts") + "/a.ttf"});
}

TEST_F(FontsTest, AddAppendsInOrder) {
  fonts_.Add({"a", "b"});
  fonts_.Add(std::vector<std::string>{"c"});
  EXPECT_EQ(fonts_.paths(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FontsTest, DrawTextPreconditionsThrow) {
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  EXPECT_THROW(img.DrawText(painter_, "ab"), PreconditionError);  // no fonts
  EXPECT_THROW(fonts_.RandFont(r_), PreconditionError);
  fs::copy_file(kSans, dir_.File("s.ttf"));
  fonts_.Add({dir_.File("s.ttf")});
  EXPECT_THROW(img.DrawText(painter_, ""), PreconditionError);
  CaptchaImage low = NewCaptchaImage(150, 1, kBg);
  EXPECT_THROW(low.DrawText(painter_, "a"), PreconditionError);
  CaptchaImage two = NewCaptchaImage(150, 2, kBg);
  EXPECT_TRUE(two.DrawText(painter_, "a").ok());
}

// Per character DrawText draws k, the deep colour (R, G and k'), the font
// pick and the baseline draw below height / 2. With R = G = 0 and k' = 30
// the colour is (30, 30, 225).
TEST_F(FontsTest, DrawTextPlacesEachCharacterInItsSlot) {
  fs::copy_file(kSans, dir_.File("s.ttf"));
  fonts_.Add({dir_.File("s.ttf")});
  Script(r_, {0});
  auto font = fonts_.RandFont(r_);
  ASSERT_TRUE(font.ok()) << font.status().message();
  const Color deep{30, 30, 225, 255};
  struct Case {
    std::string text;
    int64_t k;
    std::vector<std::pair<char32_t, int64_t>> at;  // character, origin x
  };
  const Case cases[] = {
      {"ab", 0, {{'a', 1}, {'b', 76}}},                   // size 50: 75 / 50 = 1
      {"ab", 3, {{'a', 2}, {'b', 77}}},                   // size 37.5: 75 / 37 = 2
      {"\xC3\xA9" "1", 0, {{U'\u00e9', 1}, {'1', 101}}},  // slot 150 / 3 = 50
      {"\xFF" "1", 0, {{0xFFFD, 1}, {'1', 76}}},          // a bad byte is U+FFFD
  };
  for (const Case& c : cases) {
    const double size = 50 / (1.0 + c.k / 9.0);
    CaptchaImage want = NewCaptchaImage(150, 50, kBg);
    internal::GlyphRenderer renderer(painter_.renderers().glyphs());
    for (size_t i = 0; i < c.at.size(); ++i) {
      const int64_t y = static_cast<int64_t>(size * 0.5) + int64_t(7 * i) + 5;
      ASSERT_TRUE(renderer.DrawChar(want, *font, size, c.at[i].first, deep, c.at[i].second, y).ok());
      Script(r_, {c.k, 0, 0, 0, 0, int64_t(7 * i)});
    }
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    ASSERT_TRUE(img.DrawText(painter_, c.text).ok()) << c.text;
    EXPECT_EQ(img.nrgba, want.nrgba) << c.text << " k " << c.k;
    EXPECT_NE(img.nrgba, NewCaptchaImage(150, 50, kBg).nrgba);
  }
}

TEST_F(FontsTest, GlyphBlendStaysOpaqueAndAntiAliased) {
  fs::copy_file(kSans, dir_.File("s.ttf"));
  fonts_.Add({dir_.File("s.ttf")});
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  Script(r_, {0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(img.DrawText(painter_, "W").ok());
  int full = 0, partial = 0;
  for (int64_t y = 0; y < 50; ++y) {
    for (int64_t x = 0; x < 150; ++x) {
      const Color p = img.At(x, y);
      ASSERT_EQ(p.a, 255);
      if (p == Color{30, 30, 225, 255}) {
        ++full;
      } else if (!(p == kBg)) {
        ++partial;
        // Source-over with one coverage a for all channels, rounded:
        // round((240 * (255 - a) + src * a) / 255).
        bool found = false;
        for (int a = 1; a < 255 && !found; ++a) {
          auto mix = [a](int dst, int src) { return (dst * (255 - a) + src * a + 127) / 255; };
          found = p.r == mix(240, 30) && p.g == mix(240, 30) && p.b == mix(240, 225);
        }
        EXPECT_TRUE(found) << int(p.r) << "," << int(p.g) << "," << int(p.b);
      }
    }
  }
  EXPECT_GT(full, 50);
  EXPECT_GT(partial, 10);
}

TEST_F(FontsTest, RemovedFontFailsWithTwoIdenticalDatedLines) {
  fs::copy_file(kSans, dir_.File("s.ttf"));
  fonts_.Add({dir_.File("s.ttf")});
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  ASSERT_TRUE(img.DrawText(painter_, "a").ok());  // read and kept in memory
  fs::remove(dir_.File("s.ttf"));
  CaptchaImage fresh = NewCaptchaImage(150, 50, kBg);
  StderrCapture capture;
  const base::Status s = fresh.DrawText(painter_, "ab");
  const std::string err = capture.Take();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(dir_.File("s.ttf")), std::string::npos) << s.message();
  const std::string one = err.substr(0, err.size() / 2);
  ASSERT_EQ(err, one + one) << err;
  // "YYYY/MM/DD HH:MM:SS message\n"
  const std::string pattern = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(one.size(), pattern.size()) << err;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd') {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(one[i]))) << one;
    } else {
      EXPECT_EQ(one[i], pattern[i]) << one;
    }
  }
  EXPECT_EQ(one.substr(pattern.size()), s.message() + "\n");
  EXPECT_EQ(fresh.nrgba, NewCaptchaImage(150, 50, kBg).nrgba);  // nothing drawn
}

// The package itself prints nothing: without a reporter a failure is only
// returned.
TEST_F(FontsTest, WithoutAReporterAFailureIsOnlyReturned) {
  fonts_.SetFailureReporter(nullptr);
  fonts_.Add({dir_.File("missing.ttf")});
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  StderrCapture capture;
  const base::Status s = img.DrawText(painter_, "a");
  EXPECT_EQ(capture.Take(), "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), base::Code::kNotFound);
  EXPECT_EQ(s.message(), "open " + dir_.File("missing.ttf") + ": No such file or directory");
}

TEST_F(FontsTest, ChangedFontIsDrawnInItsNewForm) {
  const std::string path = dir_.File("f.ttf");
  fs::copy_file(kSans, path);
  fonts_.Add({path});
  auto draw = [this] {
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    Script(r_, {0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(img.DrawText(painter_, "g").ok());
    return img.nrgba;
  };
  const auto sans = draw();
  EXPECT_EQ(draw(), sans);
  fs::remove(path);
  fs::copy_file(kSerif, path);
  const auto serif = draw();
  EXPECT_NE(serif, sans);

  // A file that no longer parses fails the pick (logged twice).
  dir_.Write("f.ttf", "not a font");
  CaptchaImage img = NewCaptchaImage(150, 50, kBg);
  StderrCapture capture;
  EXPECT_FALSE(img.DrawText(painter_, "g").ok());
  EXPECT_NE(capture.Take().find("f.ttf"), std::string::npos);
}

// Renderers, sized faces, font bytes and rendered glyphs are shared across
// threads: concurrent drawing while a font file is swapped (atomically, by
// rename) never fails and never touches freed memory (run under ASan too).
TEST_F(FontsTest, ConcurrentDrawingWhileAFontIsSwapped) {
  const std::string path = dir_.File("f.ttf");
  fs::copy_file(kSans, path);
  fs::copy_file(kSerif, dir_.File("s.ttf"));
  fonts_.Add({path, dir_.File("s.ttf")});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &failures] {
      for (int i = 0; i < 40; ++i) {
        CaptchaImage img = NewCaptchaImage(150, 50, kBg);
        if (!img.DrawText(painter_, "aW9\xC3\xA9").ok()) ++failures;
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    fs::copy_file(i % 2 == 0 ? kSerif : kSans, dir_.File("next.ttf"),
                  fs::copy_options::overwrite_existing);
    fs::rename(dir_.File("next.ttf"), path);
    std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FontsTest, DrawTextNoiseCountsByLevel) {
  fs::copy_file(kSans, dir_.File("s.ttf"));
  fonts_.Add({dir_.File("s.ttf")});
  // Each character takes one font pick: count them with the scripted picks
  // (a draw below 1 is always 0, so count what the light colours consume).
  for (auto [level, chars] : {std::pair<int64_t, int64_t>{3, 3}, {4, 5}, {5, 7}, {9, 5}}) {
    Reseed(r_, 11);
    CaptchaImage img = NewCaptchaImage(150, 50, kBg);
    ASSERT_TRUE(img.DrawTextNoise(painter_, level).ok());
    // Per character: three draws for the light colour and one pick.
    Generator oracle(11);
    for (int64_t i = 0; i < chars * 4; ++i) oracle.Below(55);
    EXPECT_EQ(r_.Below(1000000), oracle.Below(1000000)) << level;
  }
  Painter no_fonts;
  CaptchaImage tiny = NewCaptchaImage(10, 10, kBg);
  EXPECT_TRUE(tiny.DrawTextNoise(no_fonts, 3).ok());  // nothing to draw, no fonts needed
  CaptchaImage big = NewCaptchaImage(150, 50, kBg);
  EXPECT_THROW(big.DrawTextNoise(no_fonts, 3), PreconditionError);
}

}  // namespace
}  // namespace glyphgate::captcha
