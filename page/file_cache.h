// Page templates loaded from files, parsed once and reused until the file
// changes.
#pragma once

#include <memory>
#include <string>

#include "base/file_cache.h"
#include "base/status.h"
#include "page/template.h"

namespace glyphgate::page {

// The parsed templates of the pages one service renders, by path. Its owner
// (the service) keeps one for as long as it renders pages; two caches never
// share a parse. Safe to use from many threads at once.
class TemplateCache {
 public:
  TemplateCache() = default;
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // Reads and parses the file at `path` (named by its base name in parse
  // errors). A parse is kept per path and reused while the file's identity
  // (device, inode), size and modification time (nanoseconds) stay the
  // same, so an edit shows on the next call. A file that cannot be opened,
  // read or parsed is an error ("open <path>: no such file or directory",
  // "template: index.html:3: ..."), and is tried again on the next call.
  base::StatusOr<std::shared_ptr<const PageTemplate>> Load(const std::string& path);

 private:
  base::FileCache<PageTemplate> parsed_;
};

}  // namespace glyphgate::page
