#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/utf8.h"

namespace glyphgate::config {

namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ' ' || c == '\t';
}

// "stat ./glyphgate.conf: no such file or directory": the reason starts
// lower case, as the start-up error has always read.
base::Status OpError(const char* op, const std::string& path, int err) {
  return base::ErrnoStatus(std::string(op) + " " + path, err, base::ReasonCase::kLowerFirst);
}

bool IsSpaceCode(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True when `s` is exactly one well-formed UTF-8 character and it is white
// space.
bool IsSpace(std::string_view s) {
  char32_t c;
  return base::DecodeUtf8(s, &c) == s.size() && IsSpaceCode(c);
}

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (IsSpace(s.substr(0, n))) {
        s.remove_prefix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (IsSpace(s.substr(s.size() - n))) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

// The entry of `line` (no LF inside), if any: the earliest position from
// which '#'* name+ '=' can be read, up to the end of the line.
bool FindEntry(std::string_view line, std::string_view* entry) {
  size_t p = 0;
  while (p < line.size()) {
    size_t q = p;
    while (q < line.size() && line[q] == '#') ++q;
    size_t name_start = q;
    while (q < line.size() && IsNameChar(line[q])) ++q;
    if (q > name_start && q < line.size() && line[q] == '=') {
      *entry = line.substr(p);
      return true;
    }
    // No start inside [p, q) can succeed either: it would meet the same
    // character at q. A '#' at q may begin a new attempt.
    p = (q > p && q < line.size() && line[q] == '#') ? q : q + 1;
  }
  return false;
}

}  // namespace

Map ParseText(std::string_view text) {
  Map conf;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // A line whose first non-blank character is '#' is a comment whatever
    // follows, so prose such as "# was: dx = 200" never sets anything. The
    // search alone would find "dx = 200" in it.
    const size_t first = line.find_first_not_of(" \t");
    const bool comment_line = first != std::string_view::npos && line[first] == '#';
    std::string_view entry;
    if (!comment_line && FindEntry(line, &entry) && entry[0] != '#') {
      size_t eq = entry.find('=');
      std::string_view key = TrimChars(entry.substr(0, eq), " \t");
      std::string_view value = TrimChars(TrimSpace(entry.substr(eq + 1)), "\"");
      conf[std::string(key)] = std::string(value);
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return conf;
}

base::StatusOr<Map> ReadFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OpError("stat", path, errno);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpError("open", path, errno);

  // The size from stat is a hint; read to the end so a file that changed
  // size meanwhile is still read whole, and report a failed read.
  std::string text;
  text.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  if (base::Status read = base::ReadAll(fd, &text, "read " + path, base::ReasonCase::kLowerFirst);
      !read.ok()) {
    ::close(fd);
    return read;
  }
  ::close(fd);
  return ParseText(text);
}

std::string Get(const Map& conf, const std::string& key) {
  auto it = conf.find(key);
  return it == conf.end() ? std::string() : it->second;
}

int64_t ParseInt(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return 0;
    magnitude = magnitude * 10 + d;
  }
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

int64_t GetInt(const Map& conf, const std::string& key) { return ParseInt(Get(conf, key)); }

}  // namespace glyphgate::config
