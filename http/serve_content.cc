/*
 * Answers a request for one in-memory file. ServeContent picks a content type from the extension
 * table, else by sniffing, and derives an ETag from the modification nanoseconds and the size. It
 * sets the validators, then runs Preconditions, which may end the reply as 304 or 412. If Range
 * still applies, ParseRanges turns the header into clamped byte ranges and AcceptableRanges may
 * veto them. The reply then becomes one 206, a multipart 206, a 416 or the whole file as 200.
 * Public helpers format and parse HTTP dates.
 */
#include "http/serve_content.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

#include "http/sniff.h"

namespace glyphgate::http {
namespace {

struct ExtensionType {
  const char* ext;
  const char* type;
};

// Matched by linear scan against the lower-cased extension with its dot, so entries must be lower
// case and start with '.'.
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

// A file system error as a reply: nothing there (a missing file, a path
// through a non-directory, a link loop, a name too long) is 404, a refusal
// 403, anything else 500.

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first entity tag of `s` ("x" or W/"x") and what follows it; an empty
// tag when `s` does not start with one.
std::string_view ScanETag(std::string_view s, std::string_view* remain) {
  s = TrimBlanks(s);
  // The W/ prefix stays in the returned tag, so a weak tag can never pass StrongMatch.
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // Needs at least two bytes after any W/, so `""` is the shortest tag accepted.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The bytes an entity tag may hold; a blank or control byte ends the scan with no tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      *remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // An unterminated or malformed tag also yields an empty result, and *remain is then left
    // unwritten.
    return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // A tag starting with W/ fails here because its first byte is not a quote.
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  // W/ is ignored on both sides, so W/"x" and "x" match.
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}


// Whether the list `header` of entity tags (or "*") matches `etag`.
Cond MatchList(std::string_view header, std::string_view etag, bool strong) {
  // An absent header gives kNone, so callers can fall back to the date header. A present one with
  // no match, or one that stops at a malformed element, gives kFalse.
  if (header.empty()) return Cond::kNone;
  std::string_view buf = header;
  for (;;) {
    buf = TrimBlanks(buf);
    if (buf.empty()) break;
    // Empty list elements, as in "a,,b", are skipped.
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    // "*" matches any file, even after earlier tags failed.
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

}  // namespace

Cond IfModifiedSince(const Request& req, int64_t mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ims = req.get_header_value("If-Modified-Since");
  // An unknown mtime or an absent header leaves the decision to other headers.
  if (ims.empty() || mtime <= 0) return Cond::kNone;
  const base::StatusOr<int64_t> t = ParseHttpDate(ims);
  if (!t.ok()) return Cond::kNone;
  // Whole seconds: with mtime 1000, a header date of 1000 gives kFalse (a 304 candidate), while
  // mtime 1001 gives kTrue.
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

namespace {

Cond IfUnmodifiedSince(const Request& req, int64_t mtime) {
  // Unlike IfModifiedSince, this applies to every method.
  std::string ius = req.get_header_value("If-Unmodified-Since");
  if (ius.empty() || mtime <= 0) return Cond::kNone;
  const base::StatusOr<int64_t> t = ParseHttpDate(ius);
  if (!t.ok()) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfRange(const Request& req, std::string_view etag, int64_t mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ir = req.get_header_value("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view remain;
  std::string_view tag = ScanETag(ir, &remain);
  // A tag must match strongly; a weak or different tag gives kFalse and the whole file is sent.
  if (!tag.empty()) return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  // A date cannot be checked without an mtime, so the range is dropped.
  if (mtime <= 0) return Cond::kFalse;
  const base::StatusOr<int64_t> t = ParseHttpDate(ir);
  if (!t.ok()) return Cond::kFalse;
  // Only an exactly equal date keeps the range.
  return *t == mtime ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

void NotModified(Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  // Last-Modified goes only when an ETag identifies the version.
  if (res.has_header("ETag")) res.headers.erase("Last-Modified");
  res.status = 304;
  res.body.clear();
}

namespace {

// Evaluates the conditional headers; true when the reply is complete
// (304 or 412). Otherwise *use_range tells whether Range still applies.
bool Preconditions(const Request& req, Response& res, std::string_view etag,
                   int64_t mtime, bool* use_range) {
  // If-Unmodified-Since counts only when If-Match is absent, and both are checked before
  // If-None-Match.
  Cond c = MatchList(req.get_header_value("If-Match"), etag, true);
  if (c == Cond::kNone) c = IfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    res.status = 412;
    res.body.clear();
    return true;
  }
  // Weak comparison here; If-Modified-Since is consulted only when this header is absent.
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
  // use_range is true for a kNone If-Range too, which includes requests other than GET and HEAD.
  // An If-Range that fails to parse or to match drops the range.
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Decimal digits only, within int64_t.
base::StatusOr<int64_t> ParseNonNegative(std::string_view s) {
  const base::Status bad = base::Status::InvalidArgument("not a byte position");
  // Signs and blanks are refused; callers trim blanks first.
  if (s.empty()) return bad;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad;
    // Checked before multiplying, so "9223372036854775808" is refused rather than wrapping.
    if (v > (INT64_MAX - (c - '0')) / 10) return bad;
    v = v * 10 + (c - '0');
  }
  return v;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

RangeResult ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  // Only the bytes unit is understood; anything else leads to 416.
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  size_t pos = 0;
  // `<=` lets the spec after the last comma be read; pos then jumps past the end to stop.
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
      const base::StatusOr<int64_t> suffix = ParseNonNegative(last);
      if (!suffix.ok()) return RangeResult::kInvalid;
      int64_t n = *suffix;
      // "-0" asks for no bytes: it counts as unsatisfiable, not invalid.
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      // With size 100, "-30" gives start 70 and length 30; "-500" is clamped to all 100 bytes.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      const base::StatusOr<int64_t> from = ParseNonNegative(first);
      if (!from.ok()) return RangeResult::kInvalid;
      const int64_t start = *from;
      int64_t end = size - 1;
      if (!last.empty()) {
        const base::StatusOr<int64_t> to = ParseNonNegative(last);
        // A reversed spec such as "5-2" makes the whole header invalid.
        if (!to.ok() || start > *to) return RangeResult::kInvalid;
        end = *to;
      }
      // With size 100, "100-" lies past the end and is skipped; "90-200" is clamped to 90-99,
      // length 10.
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      end = std::min(end, size - 1);
      r.start = start;
      r.length = end - start + 1;
    }
    // A suffix range on an empty file reaches this with length 0.
    if (r.length <= 0) {
      no_overlap = true;
      continue;
    }
    out->push_back(r);
  }
  // kNoOverlap only when nothing survived and something was unsatisfiable. "bytes=" returns kOk
  // with no ranges, so the whole file is sent.
  if (out->empty() && no_overlap) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

bool AcceptableRanges(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Lengths adding up to more than the file mean some bytes would be sent twice.
  if (sum > size) return false;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    // After sorting by start, a start inside the previous range is an overlap; adjacent ranges
    // such as 0-9 and 10-19 pass.
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return false;
  }
  return true;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  // Start 70 and length 30 of a 100-byte file give "bytes 70-99/100".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// A multipart boundary of 30 hex digits, fresh from the system's random
// source for each reply, so that no generator is kept between replies and
// a served file holds it by chance with odds of 2^-120. Empty when the
// system has no randomness to give at once (early in boot): a reply must
// never wait on it.
std::string Boundary() {
  constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[15];
  size_t got = 0;
  while (got < sizeof bytes) {
    // GRND_NONBLOCK makes getrandom fail rather than wait; short reads continue and EINTR is
    // retried.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string b;
  for (unsigned char byte : bytes) {
    // Two hex digits per byte, high nibble first.
    b += kHex[byte >> 4];
    b += kHex[byte & 15];
  }
  return b;
}

}  // namespace

void ServeContent(const Request& req, Response& res, const std::string& name,
                  int64_t mtime, int64_t mtime_nanos, std::string content) {
  // The extension wins over sniffing, even when the bytes disagree.
  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) ctype = SniffContentType(content);
  const int64_t size = static_cast<int64_t>(content.size());
  char etag_buf[64];
  // mtime_nanos 0x10 and 5 bytes give "10-5" with its quotes; a change to either value changes the
  // tag.
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_nanos),
                static_cast<unsigned long long>(size));
  const std::string etag = etag_buf;

  // Set before Preconditions, so 304 and 412 replies carry the ETag too.
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  // With an unknown mtime no Last-Modified is sent, and the date conditions give kNone.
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
    // Without a boundary several ranges cannot be sent apart; the whole
    // file is a reply a server may always give instead.
    std::string boundary;
    if (ranges.size() > 1 && (boundary = Boundary()).empty()) ranges.clear();
    if (ranges.size() == 1) {
      res.status = 206;
      res.set_header("Content-Range", ContentRange(ranges[0], size));
      res.set_header("Content-Type", ctype);
      // The content is copied, not moved, because only a slice is sent.
      res.body = content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
      return;
    }
    if (ranges.size() > 1) {
      std::string body;
      for (size_t i = 0; i < ranges.size(); ++i) {
        // The first delimiter needs no leading CRLF; each later one starts with the CRLF that ends
        // the previous part.
        body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        body += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
        body += "Content-Type: " + ctype + "\r\n\r\n";
        body.append(content, static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length));
      }
      // The closing delimiter is the boundary followed by "--".
      body += "\r\n--" + boundary + "--\r\n";
      res.status = 206;
      res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
      res.body = std::move(body);
      return;
    }
  }
  // Reached with no Range, a dropped range, or vetoed ranges; the status is still 200.
  res.set_header("Content-Type", ctype);
  res.body = std::move(content);
}


std::string TypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  // Only the last path element counts, so a dot in a directory name is ignored.
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The extension keeps its dot: "a.tar.GZ" gives ".gz", which the table lacks, so "" is returned.
  // A name like ".css" counts as having that extension.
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
  // The names come from fixed English tables, not the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // Unix time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

base::StatusOr<int64_t> ParseHttpDate(std::string_view text) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %d %H:%M:%S %Y",       // asctime
  };
  // Copied so strptime gets a NUL-terminated string.
  std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    // Any text after a form rejects that form, and the next one is tried.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the broken-down fields as UTC.
    return static_cast<int64_t>(::timegm(&tm));
  }
  return base::Status::InvalidArgument("not an HTTP date");
}

}  // namespace glyphgate::http
