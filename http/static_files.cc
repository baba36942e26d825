/*
 * Serves the files below one directory by mapping the part of the request path after url_prefix
 * onto root. Serve strips the prefix and cleans the rest. On every call it resolves both root and
 * target with realpath and turns away any target outside the resolved root. A directory then
 * yields its index.html or a sorted HTML listing; a regular file is read through the FileContents
 * cache and handed to ServeContent with its modification time. Canonical paths are enforced by 301
 * redirects that keep the query string.
 */
#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/html.h"
#include "base/percent.h"
#include "http/redirect.h"

namespace glyphgate::http {
namespace {

namespace fs = std::filesystem;

// kNotFound and kInvalidArgument both give 404. Any other code first clears every header set so
// far, so a Last-Modified set before a failed directory listing is not sent with the 403 or 500.
void ErrorReply(Response& res, const base::Status& error) {
  if (error.code() == base::Code::kNotFound || error.code() == base::Code::kInvalidArgument) {
    NotFound(res);
    return;
  }
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (error.code() == base::Code::kPermissionDenied) {
    res.status = 403;
    res.body = "403 Forbidden\n";
  } else {
    res.status = 500;
    res.body = "500 Internal Server Error\n";
  }
}

// What a URL path keeps as it is: unreserved characters, '/' and the
// sub-delimiters a path may hold.
constexpr base::ByteSet kPathKept = base::kUrlUnreserved | base::ByteSet("/$&+,:;=@");

std::string EscapePath(std::string_view path) { return base::PercentEncode(path, kPathKept); }

// Keeps the '?' itself, so "/a?x=1" gives "?x=1". A bare trailing '?' gives "".
std::string RawQuery(const Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos || q + 1 == req.target.size()) return "";
  return req.target.substr(q);
}

// A 301 to the escaped `path` with the request's query kept.
void LocalRedirect(const Request& req, Response& res, const std::string& path) {
  Redirect(req, res, EscapePath(path) + RawQuery(req), 301);
}

// The realpath of `p`.
base::StatusOr<std::string> Resolve(const fs::path& p) {
  // With a null buffer, realpath allocates the result, which is copied and then freed. Every
  // symbolic link in the path is followed.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return base::ErrnoStatus("realpath", errno);
  std::string out = r;
  std::free(r);
  return out;
}

// Requires a '/' right after the root prefix, so a root of "/srv/www" does not contain
// "/srv/www2". A root of "/" contains every path.
bool Within(const std::string& real, const std::string& real_root) {
  if (real == real_root) return true;
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

void DirList(Response& res, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // fstatat with flags 0 follows links, so a link to a directory also gets the '/' suffix. An
      // entry whose stat fails is still listed, without it.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += '/';
      names.push_back(std::move(name));
    }
    ::closedir(d);
  } else {
    ErrorReply(res, base::ErrnoStatus("open " + dir, errno));
    return;
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    auto colon = href.find(':');
    // For example, "a:b/" becomes "./a:b/". With no '/', find returns npos, so any colon triggers
    // the prefix.
    if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    body += "<a href=\"" + base::HtmlEscape(href) + "\">" + base::HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

StaticFiles::StaticFiles(std::string url_prefix, fs::path root)
    : url_prefix_(std::move(url_prefix)), root_(std::move(root)) {}

void StaticFiles::Serve(const Request& req, Response& res) {
  const std::string_view url_prefix = url_prefix_;
  const fs::path& root = root_;
  const std::string& upath = req.path;
  if (upath.size() < url_prefix.size() || upath.compare(0, url_prefix.size(), url_prefix) != 0) {
    NotFound(res);
    return;
  }
  std::string rest = upath.substr(url_prefix.size());
  if (rest.empty()) {
    LocalRedirect(req, res, std::string(url_prefix) + "/");
    return;
  }
  // The rest must start with '/', so a prefix of "/static" does not serve "/staticx". A NUL byte
  // would cut the path short in the C calls.
  if (rest[0] != '/' || rest.find('\0') != std::string::npos) {
    NotFound(res);
    return;
  }
  // Rooted cleaning: ".." can never climb above the served directory.
  const std::string clean = CleanPath(rest);
  // Tested on the raw path before anything is resolved, so "/static/a/index.html" redirects to
  // "/static/a/" even when no such file exists.
  if (EndsWith(upath, "/index.html")) {
    std::string dir = clean.substr(0, clean.rfind('/') + 1);
    LocalRedirect(req, res, std::string(url_prefix) + dir);
    return;
  }

  // The root is resolved on each request, so a root that is moved or replaced by a link is
  // followed.
  const base::StatusOr<std::string> resolved_root = Resolve(root);
  if (!resolved_root.ok()) {
    ErrorReply(res, resolved_root.status());
    return;
  }
  const std::string& real_root = *resolved_root;
  // The leading '/' of clean is dropped because appending an absolute path with operator/ would
  // replace root.
  fs::path full = clean == "/" ? root : root / clean.substr(1);
  const base::StatusOr<std::string> resolved = Resolve(full);
  if (!resolved.ok()) {
    ErrorReply(res, resolved.status());
    return;
  }
  const std::string& real = *resolved;
  // Symbolic links must not lead out of the served directory.
  if (!Within(real, real_root)) {
    NotFound(res);
    return;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    ErrorReply(res, base::ErrnoStatus("stat " + real, errno));
    return;
  }
  const bool want_dir = upath.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!want_dir) {
      // For example, the directory "/static/a" redirects to "/static/a/". The root itself
      // redirects to url_prefix + "/".
      LocalRedirect(req, res, std::string(url_prefix) + (clean == "/" ? "/" : clean + "/"));
      return;
    }
    // The index is resolved and checked against the root again, because it may be a link that
    // leads outside.
    const base::StatusOr<std::string> index = Resolve(fs::path(real) / "index.html");
    struct stat ist;
    if (index.ok() && Within(*index, real_root) && ::stat(index->c_str(), &ist) == 0 &&
        S_ISREG(ist.st_mode)) {
      const auto content = contents_.Read(*index);
      if (!content.ok()) {
        ErrorReply(res, content.status());
        return;
      }
      // Passes the name "index.html" so the type comes from that extension, plus the mtime in
      // seconds and a nanosecond stamp of seconds × 10^9 + nanoseconds.
      ServeContent(req, res, "index.html", ist.st_mtim.tv_sec,
                   ist.st_mtim.tv_sec * 1000000000LL + ist.st_mtim.tv_nsec, **content);
      return;
    }
    // A listing honours only the date-based condition, checked against the directory's own mtime.
    if (IfModifiedSince(req, st.st_mtim.tv_sec) == Cond::kFalse) {
      NotModified(res);
      return;
    }
    if (st.st_mtim.tv_sec > 0) res.set_header("Last-Modified", HttpDate(st.st_mtim.tv_sec));
    DirList(res, real);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    NotFound(res);
    return;
  }
  // A regular file asked for with a trailing '/' is redirected to its cleaned path.
  if (want_dir) {
    LocalRedirect(req, res, std::string(url_prefix) + clean);
    return;
  }
  const auto content = contents_.Read(real);
  if (!content.ok()) {
    ErrorReply(res, content.status());
    return;
  }
  ServeContent(req, res, clean, st.st_mtim.tv_sec,
               st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, **content);
}

}  // namespace glyphgate::http
