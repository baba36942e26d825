// The bytes of the files the static route serves, kept in memory while each
// file is unchanged.
//
// A file's version is its identity (device, inode, size, modification time,
// as in base/file_cache.h): the file is opened and stat'ed on every call,
// and read again only when its identity differs from the copy kept. The
// tree is the operator's but the paths are the clients' choice, so the
// cache is bounded: at most 256 files and 32 MiB, a file over 1 MiB is read
// for each call and never kept, and a full cache forgets an entry to take
// a new one. Safe to call from any number of threads. It blocks on the file
// system: never call it on an I/O thread.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

namespace glyphgate::http {

// The bytes of the regular file at `path` (already resolved). A path that
// is not a regular file is kNotFound; a failed open, stat or read is the
// ErrnoStatus of that call.
base::StatusOr<std::shared_ptr<const std::string>> ReadFileContents(const std::string& path);

}  // namespace glyphgate::http
