#include "page/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace glyphgate::page {
namespace {

// "<what> <path>: no such file or directory": strerror's text with a small
// first letter, as the service has always logged a page it cannot read.
base::Status FileError(std::string_view what, const std::string& path, int err) {
  return base::ErrnoStatus(std::string(what) + " " + path, err, base::ReasonCase::kLowerFirst);
}

}  // namespace

base::StatusOr<std::shared_ptr<const PageTemplate>> TemplateCache::Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileError("stat", path, errno);
  const base::FileIdentity id = base::FileIdentity::Of(st);
  if (std::shared_ptr<const PageTemplate> cached = parsed_.Find(path, id)) return cached;
  std::string text;
  if (base::Status read = base::ReadAll(fd, &text, "read " + path, base::ReasonCase::kLowerFirst);
      !read.ok()) {
    return read;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  base::StatusOr<std::shared_ptr<const PageTemplate>> parsed = PageTemplate::Parse(text, name);
  // A file that changed while being read is not cached: its identity may
  // not match what was read.
  if (!parsed.ok() || static_cast<off_t>(text.size()) != st.st_size) return parsed;
  parsed_.Put(path, id, *parsed);
  return parsed;
}

}  // namespace glyphgate::page
