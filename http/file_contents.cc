/*
 * Returns a file's bytes from memory when the identity taken from fstat on a fresh descriptor
 * matches the kept copy; otherwise it reads the whole file and keeps it only if the identity is
 * the same after the read. Find and Put each take mu_ on their own, so the read runs unlocked and
 * two threads may read one file at once, the later Put replacing the earlier entry. Put makes room
 * by forgetting entries, and Forget keeps total_ equal to the bytes held.
 */
#include "http/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"

namespace glyphgate::http {

std::shared_ptr<const std::string> FileContents::Find(const std::string& path,
                                                      const base::FileIdentity& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.id == id)) return nullptr;
  return it->second.bytes;
}

void FileContents::Put(const std::string& path, const base::FileIdentity& id,
                       std::shared_ptr<const std::string> bytes) {
  // A file over 1 MiB is returned to the caller but never stored; because that is far under
  // kMaxBytes, the loop below can always make room.
  if (bytes->size() > kMaxCachedFile) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The path's old entry is dropped first so its bytes are out of total_ before the room check.
  if (auto it = entries_.find(path); it != entries_.end()) Forget(it);
  // Evicts the unordered_map's first element, which has no particular age, until there are under
  // 256 entries and the new bytes fit within 32 MiB.
  while (!entries_.empty() &&
         (entries_.size() >= kMaxEntries || total_ + bytes->size() > kMaxBytes)) {
    Forget(entries_.begin());
  }
  total_ += bytes->size();
  entries_[path] = Entry{id, std::move(bytes)};
}

void FileContents::Forget(Entries::iterator it) {
  total_ -= it->second.bytes->size();
  entries_.erase(it);
}

base::StatusOr<std::shared_ptr<const std::string>> FileContents::Read(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoStatus("open " + path, errno);
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoStatus("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Status::NotFound(path + ": not a regular file");
  const base::FileIdentity id = base::FileIdentity::Of(st);
  if (auto cached = Find(path, id)) return cached;
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(static_cast<size_t>(st.st_size));
  if (base::Status read = base::ReadAll(fd, bytes.get(), "read " + path); !read.ok()) return read;
  // A file that changed while being read is not kept: what was read may
  // not match the identity taken before.
  struct stat after;
  if (::fstat(fd, &after) == 0 && base::FileIdentity::Of(after) == id) Put(path, id, bytes);
  return std::shared_ptr<const std::string>(std::move(bytes));
}

}  // namespace glyphgate::http
