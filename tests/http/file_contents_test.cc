// The static route's file cache: an unchanged file is read once, a changed
// one again, each cache keeps its own copies, and client-chosen paths
// cannot make it hold more than its bounds.
#include "http/file_contents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace glyphgate::http {
namespace {

TEST(FileContentsTest, KeepsAnUnchangedFileAndRereadsAChangedOne) {
  testing::TempDir dir;
  dir.Write("a.css", "one");
  FileContents contents;
  auto first = contents.Read(dir.File("a.css"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(**first, "one");
  auto again = contents.Read(dir.File("a.css"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get()) << "an unchanged file is not read again";

  FileContents other;
  auto elsewhere = other.Read(dir.File("a.css"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(elsewhere->get(), first->get()) << "each cache keeps its own copies";

  // Replaced whole, as a deploy does: a new inode and a new size.
  dir.Write("b.css", "two, longer");
  std::filesystem::rename(dir.File("b.css"), dir.File("a.css"));
  auto changed = contents.Read(dir.File("a.css"));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(**changed, "two, longer");
}

TEST(FileContentsTest, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  FileContents contents;
  EXPECT_EQ(contents.Read(dir.File("sub")).status().code(), base::Code::kNotFound);
  EXPECT_EQ(contents.Read(dir.File("missing")).status().code(), base::Code::kNotFound);
}

TEST(FileContentsTest, StaysWithinItsBounds) {
  testing::TempDir dir;
  FileContents contents;
  // A file over the per-file bound is served but never kept.
  dir.Write("big.bin", std::string(FileContents::kMaxCachedFile + 1, 'x'));
  auto big = contents.Read(dir.File("big.bin"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)->size(), FileContents::kMaxCachedFile + 1);
  auto big_again = contents.Read(dir.File("big.bin"));
  ASSERT_TRUE(big_again.ok());
  EXPECT_NE(big_again->get(), big->get());

  // One more file than it keeps: reading them all again finds at most
  // kMaxEntries of the copies first made.
  const size_t files = FileContents::kMaxEntries + 1;
  std::vector<std::shared_ptr<const std::string>> first;
  for (size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.Write(name, name);
    auto read = contents.Read(dir.File(name));
    ASSERT_TRUE(read.ok());
    first.push_back(*read);
  }
  size_t kept = 0;
  for (size_t i = 0; i < files; ++i) {
    auto read = contents.Read(dir.File("f" + std::to_string(i)));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(**read, "f" + std::to_string(i));
    if (read->get() == first[i].get()) ++kept;
  }
  EXPECT_LE(kept, FileContents::kMaxEntries);
}

}  // namespace
}  // namespace glyphgate::http
