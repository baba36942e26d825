// The bytes of the files the static route serves, kept in memory while each
// file is unchanged.
//
// A file's version is its identity (device, inode, size, modification time,
// as in base/file_cache.h): the file is opened and stat'ed on every call,
// and read again only when its identity differs from the copy kept. The
// tree is the operator's but the paths are the clients' choice, so the
// cache is bounded: at most kMaxEntries files and kMaxBytes, a file over
// kMaxCachedFile is read for each call and never kept, and a full cache
// forgets an entry to take a new one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_cache.h"
#include "base/status.h"

namespace glyphgate::http {

// One cache of file bytes, owned by whatever serves the files (one per
// static route). Safe to use from any number of threads. It blocks on the
// file system: never call it on an I/O thread.
class FileContents {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 32 << 20;
  static constexpr size_t kMaxCachedFile = 1 << 20;

  FileContents() = default;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;

  // The bytes of the regular file at `path` (already resolved). A path that
  // is not a regular file is kNotFound; a failed open, stat or read is the
  // ErrnoStatus of that call.
  base::StatusOr<std::shared_ptr<const std::string>> Read(const std::string& path);

 private:
  struct Entry {
    base::FileIdentity id;
    std::shared_ptr<const std::string> bytes;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  std::shared_ptr<const std::string> Find(const std::string& path, const base::FileIdentity& id);
  void Put(const std::string& path, const base::FileIdentity& id,
           std::shared_ptr<const std::string> bytes);
  // Requires mu_.
  void Forget(Entries::iterator it);

  std::mutex mu_;
  Entries entries_;  // guarded by mu_
  size_t total_ = 0;  // bytes in entries_, guarded by mu_
};

}  // namespace glyphgate::http
