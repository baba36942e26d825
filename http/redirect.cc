#include "http/redirect.h"

#include <cctype>
#include <vector>

#include "base/html.h"
#include "base/percent.h"

namespace glyphgate::http {
namespace {

// Whether `url` has a scheme or a host, as a URL parser sees it; false
// also when it is no valid URL (it is then left as it is).
bool IsAbsoluteOrInvalid(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return true;  // not a valid URL
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') return true;  // a scheme, or (at 0) a parse error
    break;
  }
  if (url.substr(0, 2) == "//") {
    std::string_view rest = url.substr(2);
    if (!rest.empty() && rest.find_first_of("/?#") != 0) return true;  // a host
  }
  // A colon in the first path segment makes the URL invalid.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.find('/');
  if (path.substr(0, slash).find(':') != std::string_view::npos) return true;
  // Malformed percent escapes in the path or the fragment make it invalid
  // too (the query is not checked).
  auto bad_escape = [](std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && !base::IsPercentEscapeAt(s, i)) return true;
    }
    return false;
  };
  auto hash = url.find('#');
  return bad_escape(path) || (hash != std::string_view::npos && bad_escape(url.substr(hash + 1)));
}

// What may stand in a Location header as it is: printable ASCII. Control
// characters would end or split the header; bytes above 0x7F are escaped
// the way a browser would send them.
constexpr base::ByteSet kLocationKept = base::ByteSet::Range(0x20, 0x7E);

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> elems;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view e = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string RedirectLocation(std::string_view request_path, std::string_view url_in) {
  std::string url(url_in);
  if (!IsAbsoluteOrInvalid(url)) {
    std::string old_path = request_path.empty() ? "/" : std::string(request_path);
    if (url.empty() || url[0] != '/') {
      // Relative to the directory of the request's path.
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    std::string query;
    auto q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  return base::PercentEncode(url, kLocationKept, base::HexCase::kLower);
}

void Redirect(const Request& req, Response& res, const std::string& url, int code) {
  const std::string location = RedirectLocation(req.path, url);
  const bool had_type = res.has_header("Content-Type");
  res.headers.erase("Location");
  res.headers.emplace("Location", location);
  if (!had_type && (req.method == "GET" || req.method == "HEAD")) {
    res.set_header("Content-Type", "text/html; charset=utf-8");
  }
  res.status = code;
  if (!had_type && req.method == "GET") {
    res.body = "<a href=\"" + base::HtmlEscape(location) + "\">" + std::string(StatusText(code)) +
               "</a>.\n\n";
  }
}

}  // namespace glyphgate::http
