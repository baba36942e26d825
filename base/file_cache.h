// Values made from files, kept until the file changes.
//
// A font or a page template is read and checked once, then served from
// memory; an operator who replaces the file on disk gets the new one on the
// next load, with no restart. A file's version is known by its identity:
// device, inode, size and modification time. A rename over the old file
// gives a new inode, an edit in place a new size or time, so a changed
// identity means "read it again". A same-size edit within the file system's
// time granularity goes unseen; that is the price of not reading the file.
//
// The cache only keeps and looks up; opening, reading, checking and the
// error messages stay with the caller, which knows what it loads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace glyphgate::base {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  static FileIdentity Of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  bool operator==(const FileIdentity&) const = default;
};

// Path -> the value made from one identity of that file. Safe to share
// between threads. It holds one entry per path ever put, so it is meant for
// the few files named by the settings, never for paths a client chooses.
template <class T>
class FileCache {
 public:
  // The value put for `path` with identity `id`, or null when there is none
  // or the file has changed since.
  std::shared_ptr<const T> Find(const std::string& path, const FileIdentity& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.id == id)) return nullptr;
    return it->second.value;
  }

  // Keeps `value` as the one made from `path` with identity `id`, in place
  // of any older one.
  void Put(const std::string& path, const FileIdentity& id, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = Entry{id, std::move(value)};
  }

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const T> value;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace glyphgate::base
