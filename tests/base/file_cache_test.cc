#include "base/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/temp_dir.h"

namespace glyphgate::base {
namespace {

FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileIdentity::Of(st);
}

// A file replaced on disk, by an edit in place or by a rename over it, is
// never answered from the cache.
TEST(FileCache, ForgetsAFileOnceItChanges) {
  testing::TempDir dir;
  const std::string path = dir.File("font.ttf");
  dir.Write("font.ttf", "one");
  FileCache<std::string> cache;
  const FileIdentity first = IdentityOf(path);
  EXPECT_EQ(cache.Find(path, first), nullptr);
  cache.Put(path, first, std::make_shared<const std::string>("one"));
  ASSERT_NE(cache.Find(path, IdentityOf(path)), nullptr);
  EXPECT_EQ(*cache.Find(path, IdentityOf(path)), "one");

  dir.Write("font.ttf", "two!");  // in place, another size
  EXPECT_EQ(cache.Find(path, IdentityOf(path)), nullptr);

  dir.Write("new.ttf", "one");  // same size, another inode
  ASSERT_EQ(std::rename(dir.File("new.ttf").c_str(), path.c_str()), 0);
  EXPECT_EQ(cache.Find(path, IdentityOf(path)), nullptr);

  cache.Put(path, IdentityOf(path), std::make_shared<const std::string>("three"));
  EXPECT_EQ(*cache.Find(path, IdentityOf(path)), "three");
  EXPECT_EQ(cache.Find(dir.File("other"), IdentityOf(path)), nullptr);
}

}  // namespace
}  // namespace glyphgate::base
