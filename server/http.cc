#include "server/http.h"

#include <algorithm>
#include <exception>
#include <cctype>
#include <system_error>
#include <thread>

#include "server/log.h"

namespace glyphgate::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and '+' (as blank); false on a malformed escape.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(const std::string& content_type) {
  std::string_view v = content_type;
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ToLower(v);
}

bool HasBodyForm(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

bool BodyValue(const httplib::Request& req, const std::string& name, std::string* value) {
  if (!HasBodyForm(req)) return false;
  if (MediaType(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
    return false;
  }
  for (auto& [k, v] : ParseQuery(req.body)) {
    if (k == name) {
      *value = std::move(v);
      return true;
    }
  }
  return false;
}

bool MultipartValue(const httplib::Request& req, const std::string& name, std::string* value) {
  if (!HasBodyForm(req) || !req.is_multipart_form_data()) return false;
  auto range = req.files.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.filename.empty()) {
      *value = it->second.content;
      return true;
    }
  }
  return false;
}

bool QueryValue(const httplib::Request& req, const std::string& name, std::string* value) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return false;
  std::string_view query = std::string_view(req.target).substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) {
      *value = std::move(v);
      return true;
    }
  }
  return false;
}

const char* StatusText(int code) {
  switch (code) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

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
      if (s[i] != '%') continue;
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return true;
    }
    return false;
  };
  auto hash = url.find('#');
  return bad_escape(path) || (hash != std::string_view::npos && bad_escape(url.substr(hash + 1)));
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P",
    "<!--",
};

bool IsWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Case-insensitive prefix test for an upper-case pattern.
bool HasPrefixFold(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    if (p >= 'A' && p <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (d != p) return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string PercentEncodeControls(std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (IsControl(c) && c != '\t') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view part = text.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key, value;
    if (!Unescape(part.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), &value)) continue;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  std::string value;
  if (BodyValue(req, name, &value) || QueryValue(req, name, &value) ||
      MultipartValue(req, name, &value)) {
    return value;
  }
  return "";
}

std::string PostFormValue(const httplib::Request& req, const std::string& name) {
  std::string value;
  if (BodyValue(req, name, &value) || MultipartValue(req, name, &value)) return value;
  return "";
}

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

std::string EscapeControlAndNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& url_in,
              int code) {
  std::string url = url_in;
  if (!IsAbsoluteOrInvalid(url)) {
    std::string old_path = req.path.empty() ? "/" : req.path;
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
  const bool had_type = res.has_header("Content-Type");
  res.headers.erase("Location");
  res.headers.emplace("Location", EscapeControlAndNonASCII(url));
  if (!had_type && (req.method == "GET" || req.method == "HEAD")) {
    res.set_header("Content-Type", "text/html; charset=utf-8");
  }
  res.status = code;
  if (!had_type && req.method == "GET") {
    res.body = "<a href=\"" + HtmlEscape(EscapeControlAndNonASCII(url)) + "\">" + StatusText(code) +
               "</a>.\n\n";
  }
}

std::string SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));

  // Byte order mark of UTF-8 text.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";

  // HTML: a known tag after leading white space, followed by a blank or '>'.
  size_t ws = 0;
  while (ws < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view html = data.substr(ws);
  for (std::string_view tag : kHtmlTags) {
    if (!HasPrefixFold(html, tag) || html.size() <= tag.size()) continue;
    char next = html[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }

  if (data.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (data.substr(0, 8) == std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8)) return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void FillContentType(httplib::Response& res) {
  if (res.body.empty() || res.has_header("Content-Type")) return;
  res.set_header("Content-Type", SniffContentType(res.body));
}

ThreadPerConnection::ThreadPerConnection(std::chrono::milliseconds drain_limit)
    : state_(std::make_shared<State>()), drain_limit_(drain_limit) {}

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->running;
  }
  auto done = [state = state_] {
    std::lock_guard<std::mutex> lock(state->mu);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done]() mutable {
      fn();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve this connection on the accepting thread
    // rather than drop it.
    fn();
    done();
  }
}

void ThreadPerConnection::shutdown() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle.wait_for(lock, drain_limit_, [this] { return state_->running == 0; });
}

void ConfigureServer(httplib::Server& server, std::chrono::milliseconds drain_limit) {
  server.new_task_queue = [drain_limit] { return new ThreadPerConnection(drain_limit); };
  // httplib writes a reply's header and body in separate writes; with
  // Nagle's algorithm on, the body then waits for the peer's delayed ACK
  // (about 40 ms on Linux) on every keep-alive request.
  server.set_tcp_nodelay(true);
  // Keep a visitor's (or the proxy's) connection for many requests instead
  // of httplib's default of five, each of which costs a new thread.
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // Request bodies are read whole into memory before a handler runs; the
  // service only ever takes small forms.
  server.set_payload_max_length(kMaxRequestBody);

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&)
                                     -> httplib::Server::HandlerResponse {
    // httplib would cut every reply to the requested byte ranges; only the
    // static route honours Range, on its own (it reads the header).
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.body = "404 page not found\n";
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Log.Error("%s %q: %s", req.method, req.path, what);
        res.headers.clear();
        res.status = 500;
        res.set_header("Content-Type", "text/plain; charset=utf-8");
        res.body = "500 Internal Server Error\n";
      });

  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    for (auto& [name, value] : res.headers) {
      if (std::any_of(value.begin(), value.end(), [](char c) {
            return c != '\t' && IsControl(static_cast<unsigned char>(c));
          })) {
        value = PercentEncodeControls(value);
      }
    }
  });
}

}  // namespace glyphgate::server
