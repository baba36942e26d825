// Loading page templates from files: edits show on the next load, an
// unchanged file is not parsed again, errors name the file, and many
// threads load while the file is replaced.
#include "page/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace glyphgate::page {
namespace {

// Rewrites `path` with `content` and moves its mtime by `seconds`, so a
// reader sees a changed file even on a coarse clock.
void WriteWithMtime(const testing::TempDir& dir, const std::string& name, const std::string& content,
                    time_t seconds) {
  dir.Write(name, content);
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
}

TEST(PageTemplateTest, LoadFileSeesEditsAndCachesUnchangedFiles) {
  testing::TempDir dir;
  TemplateCache pages;
  WriteWithMtime(dir, "index.html", "<p>one {{.Hash}}</p>", 1000000000);
  auto first = pages.Load(dir.File("index.html"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  std::string out;
  ASSERT_TRUE((*first)->Execute({{"Hash", "<h>"}}, &out).ok());
  EXPECT_EQ(out, "<p>one &lt;h&gt;</p>");

  auto again = pages.Load(dir.File("index.html"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get()) << "an unchanged file is not parsed again";
  TemplateCache other;
  auto elsewhere = other.Load(dir.File("index.html"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(elsewhere->get(), first->get()) << "each cache keeps its own parses";

  // Same size, new content, new mtime.
  WriteWithMtime(dir, "index.html", "<p>two {{.Hash}}</p>", 1000000001);
  auto edited = pages.Load(dir.File("index.html"));
  ASSERT_TRUE(edited.ok());
  out.clear();
  ASSERT_TRUE((*edited)->Execute({{"Hash", "h"}}, &out).ok());
  EXPECT_EQ(out, "<p>two h</p>");

  // A broken edit is an error naming the file and line; fixing it recovers.
  WriteWithMtime(dir, "index.html", "<p>\n{{.Nope}}</p>", 1000000002);
  auto broken = pages.Load(dir.File("index.html"));
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.status().message().find("template: index.html:2: unknown field \".Nope\""), std::string::npos)
      << broken.status().message();
  WriteWithMtime(dir, "index.html", "<p>three</p>", 1000000003);
  auto fixed = pages.Load(dir.File("index.html"));
  ASSERT_TRUE(fixed.ok()) << fixed.status().message();
  out.clear();
  ASSERT_TRUE((*fixed)->Execute({}, &out).ok());
  EXPECT_EQ(out, "<p>three</p>");
}

TEST(PageTemplateTest, LoadFileReportsMissingAndUnreadableFiles) {
  testing::TempDir dir;
  TemplateCache pages;
  auto missing = pages.Load(dir.File("tpl/index.html"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), base::Code::kNotFound);
  EXPECT_NE(missing.status().message().find("open " + dir.File("tpl/index.html") + ": no such file or directory"),
            std::string::npos)
      << missing.status().message();

  std::filesystem::create_directories(dir.path() / "adir");
  auto directory = pages.Load(dir.File("adir"));
  EXPECT_FALSE(directory.ok());
}

TEST(PageTemplateTest, LoadFileFromManyThreadsWhileTheFileChanges) {
  testing::TempDir dir;
  TemplateCache pages;
  WriteWithMtime(dir, "index.html", "<p>{{.Hash}} 0</p>", 1000000000);
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto loaded = pages.Load(dir.File("index.html"));
        std::string out;
        if (!loaded.ok()) {
          failed = true;
          continue;
        }
        if (!(*loaded)->Execute({{"Hash", "&"}}, &out).ok() || out.rfind("<p>&amp; ", 0) != 0) failed = true;
      }
    });
  }
  for (int i = 1; i <= 20; ++i) {
    // Replaced whole (a new inode), as an editor or a deploy does.
    WriteWithMtime(dir, "next.html", "<p>{{.Hash}} " + std::to_string(i) + "</p>", 1000000000 + i);
    std::filesystem::rename(dir.File("next.html"), dir.File("index.html"));
  }
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed);
  auto last = pages.Load(dir.File("index.html"));
  ASSERT_TRUE(last.ok());
  std::string out;
  ASSERT_TRUE((*last)->Execute({{"Hash", "h"}}, &out).ok());
  EXPECT_EQ(out, "<p>h 20</p>");
}

}  // namespace
}  // namespace glyphgate::page
