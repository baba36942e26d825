/*
 * Reads an Accept-Language header into checked language ranges, most preferred first, and picks
 * the first page file in the template directory that matches a range or a shortened form of it.
 * Reading stops after kMaxAcceptLanguageBytes bytes or kMaxLanguageRanges entries, and lookups
 * stop after kMaxLookups distinct names, so one header causes a bounded number of stat calls.
 */
#include "server/language.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/status.h"

namespace glyphgate::server {
namespace {

constexpr size_t kMaxTagLength = 35;
// Distinct file names looked up for one request: bounds the stat calls a
// header can cause.
constexpr size_t kMaxLookups = 32;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A lower-case language range, or "" when `s` is none.
std::string NormalTag(std::string_view s) {
  if (s == "*") return "*";
  if (s.empty() || s.size() > kMaxTagLength) return "";
  std::string tag;
  size_t subtag = 0;  // length of the current subtag
  bool first = true;
  // Builds the lower-cased tag while checking it. "Zh-Hant" gives "zh-hant". "1a" fails because
  // digits are allowed only after the first '-'. "a--b" fails at the second '-', and a trailing
  // '-' fails at the end because the last subtag is empty.
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '-') {
      if (subtag == 0) return "";
      subtag = 0;
      first = false;
    } else if (std::isalpha(u) || (!first && std::isdigit(u))) {
      if (++subtag > 8) return "";
    } else {
      return "";
    }
    tag += static_cast<char>(std::tolower(u));
  }
  return subtag == 0 ? "" : tag;
}

// "0", "0.5", "1", "1.000", ...: at most three decimals, at most 1.
base::StatusOr<double> ParseQ(std::string_view s) {
  const base::Status bad = base::Status::InvalidArgument("malformed q value");
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return bad;
  if (s.size() > 1 && (s[1] != '.' || s.size() > 5)) return bad;
  // Counts in thousandths: "0.5" gives 0 + 5*100 = 500, so 0.5. "1.001" gives 1001 and is
  // rejected. "0." has no digits after the point and gives 0.
  int thousandths = (s[0] - '0') * 1000;
  int scale = 100;
  for (char c : s.substr(std::min<size_t>(2, s.size()))) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (thousandths > 1000) return bad;
  return thousandths / 1000.0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<LanguageRange> ParseAcceptLanguage(std::string_view header) {
  header = header.substr(0, kMaxAcceptLanguageBytes);
  std::vector<LanguageRange> ranges;
  size_t read = 0;
  while (!header.empty() && read < kMaxLanguageRanges) {
    const size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    if (Trim(entry).empty()) continue;  // "a,,b" has two ranges
    // An entry counts against kMaxLanguageRanges even when it is dropped below for a bad tag or q.
    ++read;

    const size_t semi = entry.find(';');
    LanguageRange range{NormalTag(Trim(entry.substr(0, semi))), 1};
    bool ok = !range.tag.empty();
    for (std::string_view params = semi == std::string_view::npos ? "" : entry.substr(semi + 1);
         ok && !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view param = Trim(params.substr(0, next));
      params = next == std::string_view::npos ? "" : params.substr(next + 1);
      // Parameters other than q are skipped, and one malformed q drops the whole entry.
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        const base::StatusOr<double> q = ParseQ(param.substr(2));
        ok = q.ok();
        if (ok) range.q = *q;
      }
    }
    if (ok && range.q > 0) ranges.push_back(std::move(range));
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const LanguageRange& a, const LanguageRange& b) { return a.q > b.q; });
  return ranges;
}

PageChoice ChoosePage(std::string_view accept_language, const std::string& dir) {
  const PageChoice fallback{dir + "/index.html", std::string(kDefaultPageLanguage)};
  std::set<std::string> tried;
  for (const LanguageRange& range : ParseAcceptLanguage(accept_language)) {
    if (range.tag == "*") return fallback;
    std::string tag = range.tag;
    while (!tag.empty()) {
      // Each name is looked up once per request: "zh-cn, zh-tw" both shorten to "zh", which is
      // checked only on the first range.
      if (tried.insert(tag).second) {
        if (tried.size() > kMaxLookups) return fallback;
        std::string path = dir + "/index." + tag + ".html";
        if (IsRegularFile(path)) return {std::move(path), tag};
      }
      // Reaching the default language without a file of its own stops the search on the default
      // page, so less preferred ranges are never tried.
      if (tag == kDefaultPageLanguage) return fallback;
      // Take the last subtag off, and a single-letter one left before it
      // ("zh-x-abc" goes to "zh", not "zh-x").
      size_t dash = tag.rfind('-');
      if (dash == std::string::npos) break;
      tag.resize(dash);
      dash = tag.rfind('-');
      if (dash != std::string::npos && tag.size() - dash == 2) tag.resize(dash);
    }
  }
  return fallback;
}

}  // namespace glyphgate::server
