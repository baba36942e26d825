#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "base/file.h"
#include "base/html.h"
#include "base/percent.h"
#include "http/redirect.h"
#include "http/sniff.h"

namespace glyphgate::http {
namespace {

namespace fs = std::filesystem;

struct ExtensionType {
  const char* ext;
  const char* type;
};

constexpr ExtensionType kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

void ErrorReply(Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    NotFound(res);
    return;
  }
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (err == EACCES || err == EPERM) {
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

std::string RawQuery(const Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos || q + 1 == req.target.size()) return "";
  return req.target.substr(q);
}

// A 301 to the escaped `path` with the request's query kept.
void LocalRedirect(const Request& req, Response& res, const std::string& path) {
  Redirect(req, res, EscapePath(path) + RawQuery(req), 301);
}

// The realpath of `p`; errno-style code on failure.
int Resolve(const fs::path& p, std::string* out) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return errno;
  *out = r;
  std::free(r);
  return 0;
}

bool Within(const std::string& real, const std::string& real_root) {
  if (real == real_root) return true;
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

int ReadWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ENOENT;
  }
  out->clear();
  out->reserve(static_cast<size_t>(st.st_size));
  int err = base::ReadAll(fd, out);
  ::close(fd);
  return err;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first entity tag of `s` ("x" or W/"x") and what follows it; an empty
// tag when `s` does not start with one.
std::string_view ScanETag(std::string_view s, std::string_view* remain) {
  s = TrimBlanks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      *remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

enum class Cond { kNone, kTrue, kFalse };

// Whether the list `header` of entity tags (or "*") matches `etag`.
Cond MatchList(std::string_view header, std::string_view etag, bool strong) {
  if (header.empty()) return Cond::kNone;
  std::string_view buf = header;
  for (;;) {
    buf = TrimBlanks(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::kTrue;
    std::string_view remain;
    std::string_view tag = ScanETag(buf, &remain);
    if (tag.empty()) break;
    if (strong ? StrongMatch(tag, etag) : WeakMatch(tag, etag)) return Cond::kTrue;
    buf = remain;
  }
  return Cond::kFalse;
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond IfModifiedSince(const Request& req, int64_t mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ims = req.get_header_value("If-Modified-Since");
  int64_t t;
  if (ims.empty() || mtime <= 0 || !ParseHttpDate(ims, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kFalse : Cond::kTrue;
}

Cond IfUnmodifiedSince(const Request& req, int64_t mtime) {
  std::string ius = req.get_header_value("If-Unmodified-Since");
  int64_t t;
  if (ius.empty() || mtime <= 0 || !ParseHttpDate(ius, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kTrue : Cond::kFalse;
}

Cond IfRange(const Request& req, std::string_view etag, int64_t mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ir = req.get_header_value("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view remain;
  std::string_view tag = ScanETag(ir, &remain);
  if (!tag.empty()) return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  int64_t t;
  if (mtime <= 0 || !ParseHttpDate(ir, &t)) return Cond::kFalse;
  return t == mtime ? Cond::kTrue : Cond::kFalse;
}

void NotModified(Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  if (res.has_header("ETag")) res.headers.erase("Last-Modified");
  res.status = 304;
  res.body.clear();
}

// Evaluates the conditional headers; true when the reply is complete
// (304 or 412). Otherwise *use_range tells whether Range still applies.
bool Preconditions(const Request& req, Response& res, std::string_view etag,
                   int64_t mtime, bool* use_range) {
  Cond c = MatchList(req.get_header_value("If-Match"), etag, true);
  if (c == Cond::kNone) c = IfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    res.status = 412;
    res.body.clear();
    return true;
  }
  switch (MatchList(req.get_header_value("If-None-Match"), etag, false)) {
    case Cond::kTrue:  // a match: the client has it
      if (IsGetOrHead(req)) {
        NotModified(res);
      } else {
        res.status = 412;
        res.body.clear();
      }
      return true;
    case Cond::kNone:
      if (IfModifiedSince(req, mtime) == Cond::kFalse) {
        NotModified(res);
        return true;
      }
      break;
    case Cond::kFalse:
      break;
  }
  *use_range = req.has_header("Range") && IfRange(req, etag, mtime) != Cond::kFalse;
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

bool ParseNonNegative(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

RangeResult ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view ra = TrimBlanks(header.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = TrimBlanks(ra.substr(0, dash));
    std::string_view last = TrimBlanks(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The final `last` bytes.
      int64_t n;
      if (last.empty() || !ParseNonNegative(last, &n)) return RangeResult::kInvalid;
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      int64_t start;
      if (!ParseNonNegative(first, &start)) return RangeResult::kInvalid;
      int64_t end = size - 1;
      if (!last.empty()) {
        if (!ParseNonNegative(last, &end) || start > end) return RangeResult::kInvalid;
      }
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      end = std::min(end, size - 1);
      r.start = start;
      r.length = end - start + 1;
    }
    if (r.length <= 0) {
      no_overlap = true;
      continue;
    }
    out->push_back(r);
  }
  if (out->empty() && no_overlap) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

bool AcceptableRanges(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) return false;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return false;
  }
  return true;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b += kHex[gen() & 15];
  return b;
}

// Sends `content` named `name` with the validators, conditions and ranges.
void ServeContent(const Request& req, Response& res, const std::string& name,
                  int64_t mtime, int64_t mtime_nanos, std::string content) {
  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) ctype = SniffContentType(content);
  const int64_t size = static_cast<int64_t>(content.size());
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_nanos),
                static_cast<unsigned long long>(size));
  const std::string etag = etag_buf;

  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  if (mtime > 0) res.set_header("Last-Modified", HttpDate(mtime));

  bool use_range = false;
  if (Preconditions(req, res, etag, mtime, &use_range)) return;

  res.status = 200;
  if (use_range) {
    std::vector<ByteRange> ranges;
    switch (ParseRanges(req.get_header_value("Range"), size, &ranges)) {
      case RangeResult::kInvalid:
      case RangeResult::kNoOverlap:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_header("Content-Type", "text/plain; charset=utf-8");
        res.body = "invalid range\n";
        return;
      case RangeResult::kOk:
        break;
    }
    // A reply that would be larger than the file, or that sends bytes
    // twice, is what a client asks for to amplify its traffic: it gets the
    // file whole instead.
    if (!AcceptableRanges(ranges, size)) ranges.clear();
    if (ranges.size() == 1) {
      res.status = 206;
      res.set_header("Content-Range", ContentRange(ranges[0], size));
      res.set_header("Content-Type", ctype);
      res.body = content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
      return;
    }
    if (ranges.size() > 1) {
      const std::string boundary = Boundary();
      std::string body;
      for (size_t i = 0; i < ranges.size(); ++i) {
        body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        body += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
        body += "Content-Type: " + ctype + "\r\n\r\n";
        body.append(content, static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length));
      }
      body += "\r\n--" + boundary + "--\r\n";
      res.status = 206;
      res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
      res.body = std::move(body);
      return;
    }
  }
  res.set_header("Content-Type", ctype);
  res.body = std::move(content);
}

// The listing of a directory: every entry's name (directories with a final
// "/"), sorted, as links relative to the directory.
void DirList(Response& res, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += '/';
      names.push_back(std::move(name));
    }
    ::closedir(d);
  } else {
    ErrorReply(res, errno);
    return;
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    auto colon = href.find(':');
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

std::string TypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "";
}

std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, int64_t* unix_seconds) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %d %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    *unix_seconds = static_cast<int64_t>(::timegm(&tm));
    return true;
  }
  return false;
}

void ServeFiles(const Request& req, Response& res, std::string_view url_prefix,
                const fs::path& root) {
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
  if (rest[0] != '/' || rest.find('\0') != std::string::npos) {
    NotFound(res);
    return;
  }
  // Rooted cleaning: ".." can never climb above the served directory.
  const std::string clean = CleanPath(rest);
  if (EndsWith(upath, "/index.html")) {
    std::string dir = clean.substr(0, clean.rfind('/') + 1);
    LocalRedirect(req, res, std::string(url_prefix) + dir);
    return;
  }

  std::string real_root, real;
  if (int err = Resolve(root, &real_root)) {
    ErrorReply(res, err);
    return;
  }
  fs::path full = clean == "/" ? root : root / clean.substr(1);
  if (int err = Resolve(full, &real)) {
    ErrorReply(res, err);
    return;
  }
  // Symbolic links must not lead out of the served directory.
  if (!Within(real, real_root)) {
    NotFound(res);
    return;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    ErrorReply(res, errno);
    return;
  }
  const bool want_dir = upath.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!want_dir) {
      LocalRedirect(req, res, std::string(url_prefix) + (clean == "/" ? "/" : clean + "/"));
      return;
    }
    std::string index;
    struct stat ist;
    if (Resolve(fs::path(real) / "index.html", &index) == 0 && Within(index, real_root) &&
        ::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      std::string content;
      if (int err = ReadWhole(index, &content)) {
        ErrorReply(res, err);
        return;
      }
      ServeContent(req, res, "index.html", ist.st_mtim.tv_sec,
                   ist.st_mtim.tv_sec * 1000000000LL + ist.st_mtim.tv_nsec, std::move(content));
      return;
    }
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
  if (want_dir) {
    LocalRedirect(req, res, std::string(url_prefix) + clean);
    return;
  }
  std::string content;
  if (int err = ReadWhole(real, &content)) {
    ErrorReply(res, err);
    return;
  }
  ServeContent(req, res, clean, st.st_mtim.tv_sec,
               st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, std::move(content));
}

}  // namespace glyphgate::http
