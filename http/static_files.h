// The static file route: a standard file server over one directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/file_contents.h"
#include "http/message.h"
#include "http/serve_content.h"

namespace glyphgate::http {

// Serves the tree below `root` under the URL path `url_prefix` (no final
// "/"): the request path url_prefix + "/a/b.css" gives the file root/a/b.css.
//  - url_prefix alone is redirected (301) to url_prefix + "/";
//  - the path is cleaned of "." and ".." (never above root) and the file is
//    resolved with its symbolic links; anything that resolves outside root,
//    is missing, or is not a regular file or directory gives 404;
//  - a directory without a final "/" is redirected to the path with it, a
//    file with one to the path without it, ".../index.html" to ".../";
//  - a directory serves its index.html, or else an HTML-escaped listing;
//  - a file is sent with a type from its extension, else from its first
//    bytes, with Last-Modified, ETag and Accept-Ranges; If-Match,
//    If-Unmodified-Since (412), If-None-Match, If-Modified-Since (304),
//    Range and If-Range (206, multipart for several ranges; 416 when none
//    can be satisfied) are honoured. More than kMaxRanges ranges,
//    overlapping ranges, or ranges adding up to more than the file get
//    the whole file (200).
// A file's bytes come from the object's own bounded in-memory cache
// (http/file_contents.h) while the file's identity (device, inode, size,
// modification time) is unchanged, so whoever registers the route owns the
// cache and keeps the object for as long as the route serves. Each call
// still resolves and stats the path, so it blocks on the file system: run
// it on a pool, never inline on an I/O thread. Safe to call from many
// threads at once.
class StaticFiles {
 public:
  StaticFiles(std::string url_prefix, std::filesystem::path root);
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  void Serve(const Request& req, Response& res);

 private:
  const std::string url_prefix_;
  const std::filesystem::path root_;
  FileContents contents_;
};

}  // namespace glyphgate::http
