#include "page/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/file.h"
#include "page/chars.h"

namespace glyphgate::page {
namespace {

struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const FileKey&) const = default;
};

struct CacheEntry {
  FileKey key;
  std::shared_ptr<const PageTemplate> tmpl;
};

std::mutex cache_mu;
std::unordered_map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::unordered_map<std::string, CacheEntry>();
  return *cache;
}

// "<what> <path>: <strerror in lower case>": the text the service has
// always logged for a page it cannot read.
base::Status FileError(std::string_view what, const std::string& path, int err) {
  const std::string subject = std::string(what) + " " + path;
  const base::Status status = base::ErrnoStatus(subject, err);
  std::string message = status.message();
  if (const size_t at = subject.size() + 2; at < message.size()) message[at] = Lower(message[at]);
  return base::Status(status.code(), std::move(message));
}

}  // namespace

base::StatusOr<std::shared_ptr<const PageTemplate>> LoadTemplateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileError("stat", path, errno);
  const FileKey key{st.st_dev, st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.key == key) return it->second.tmpl;
  }
  std::string text;
  if (const int err = base::ReadAll(fd, &text); err != 0) return FileError("read", path, err);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  base::StatusOr<std::shared_ptr<const PageTemplate>> parsed = PageTemplate::Parse(text, name);
  // A file that changed while being read is not cached: its key may not
  // match what was read.
  if (!parsed.ok() || static_cast<off_t>(text.size()) != st.st_size) return parsed;
  std::lock_guard<std::mutex> lock(cache_mu);
  Cache()[path] = CacheEntry{key, *parsed};
  return parsed;
}

}  // namespace glyphgate::page
