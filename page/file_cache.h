// Loading a page template from a file, parsed once and reused until the
// file changes.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "page/template.h"

namespace glyphgate::page {

// Reads and parses the file at `path` (named by its base name in parse
// errors). A parse is cached per path and reused while the file's identity
// (device, inode), size and modification time (nanoseconds) stay the same,
// so an edit shows on the next call. A file that cannot be opened, read or
// parsed is an error ("open <path>: no such file or directory", "template:
// index.html:3: ..."), and is tried again on the next call. Safe to call
// from many threads at once.
base::StatusOr<std::shared_ptr<const PageTemplate>> LoadTemplateFile(const std::string& path);

}  // namespace glyphgate::page
