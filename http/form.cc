/*
 * Looks up a named form value in up to three sources: a URL-encoded body (only for POST, PUT or
 * PATCH with that media type), the query string, and a multipart/form-data body. ParseQuery splits
 * on '&' and percent-decodes each pair, while ParseMultipart walks the boundary delimiters and
 * takes each part's name and filename from its Content-Disposition through Parameter. FormValue
 * tries the body, then the query, then multipart; PostFormValue leaves out the query. Each lookup
 * parses its source again and takes the first match.
 */
#include "http/form.h"

#include <cctype>
#include <optional>
#include <string>

#include "base/percent.h"

namespace glyphgate::http {
namespace {

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  // E.g. "Multipart/Form-Data; boundary=x" gives "multipart/form-data".
  return ToLower(Trim(content_type.substr(0, content_type.find(';'))));
}

// The value of parameter `key` (lower case) in a header value such as
// `form-data; name="a"; filename="b"`; quotes removed, backslash escapes
// inside quotes honoured. Nothing when the parameter is absent.
std::optional<std::string> Parameter(std::string_view value, std::string_view key) {
  // The scan starts at the first ';', so the media type is never read as a parameter.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    // A segment with no '=' ends the search, so parameters after it are never found.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = ToLower(Trim(value.substr(pos, eq - pos)));
    size_t i = eq + 1;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      // A quoted value runs to the next unescaped quote, a backslash copying the next byte as it
      // is (e.g. "a\"b" gives a"b); an unclosed quote runs to the end.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      // The next ';' is sought from the closing quote, so a ';' inside quotes does not split.
      pos = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      v = std::string(Trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      pos = end;
    }
    // The first parameter with this name wins.
    if (name == key) return v;
  }
  return std::nullopt;
}

bool HasBodyForm(const Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

// The first value of `name` in a query or urlencoded body; nothing when
// the name does not occur.
std::optional<std::string> FindIn(std::string_view text, const std::string& name) {
  // A name with no '=' matches with value "".
  for (auto& [k, v] : ParseQuery(text)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::optional<std::string> BodyValue(const Request& req, const std::string& name) {
  if (!HasBodyForm(req)) return std::nullopt;
  if (MediaType(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
    return std::nullopt;
  }
  return FindIn(req.body, name);
}

std::optional<std::string> MultipartValue(const Request& req, const std::string& name) {
  if (!HasBodyForm(req)) return std::nullopt;
  for (FormPart& part : ParseMultipart(req.get_header_value("Content-Type"), req.body)) {
    // Parts carrying a filename are passed over even when the name matches.
    if (part.name == name && part.filename.empty()) return std::move(part.content);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  // Setting pos to size + 1 after the last '&' lets the final segment be read exactly once; empty
  // segments, as in "a=1&&b=2", are skipped.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view part = text.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // The key ends at the first '=', so "a=b=c" gives ("a", "b=c").
    auto key = base::PercentDecode(part.substr(0, eq), base::Plus::kSpace);
    // A bad escape in the key or the value drops only that pair.
    if (!key.ok()) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      auto decoded = base::PercentDecode(part.substr(eq + 1), base::Plus::kSpace);
      if (!decoded.ok()) continue;
      value = std::move(decoded).value();
    }
    pairs.emplace_back(std::move(key).value(), std::move(value));
  }
  return pairs;
}

std::vector<FormPart> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> parts;
  if (MediaType(content_type) != "multipart/form-data") return parts;
  const std::string boundary = Parameter(content_type, "boundary").value_or("");
  // 70 bytes is the boundary length limit of RFC 2046.
  if (boundary.empty() || boundary.size() > 70) return parts;
  const std::string delimiter = "--" + boundary;
  // The first delimiter may open the body or follow a preamble line.
  size_t pos = body.substr(0, delimiter.size()) == delimiter ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string_view::npos) return {};
  // The found position is the CRLF before the delimiter; 2 moves it onto the delimiter.
  if (pos != 0) pos += 2;
  for (;;) {
    // At the top of each pass pos is at the start of a delimiter.
    pos += delimiter.size();
    // The closing delimiter ends the parse with the parts so far; anything after it is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // Transport padding, then the line end that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Any other byte here discards the whole body, parts already collected included.
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    // A part without header lines starts with its blank line at once.
    std::string_view head;
    size_t content_start;
    if (body.substr(pos, 2) == "\r\n") {
      content_start = pos + 2;
    } else {
      if (head_end == std::string_view::npos) return {};
      head = body.substr(pos, head_end - pos);
      content_start = head_end + 4;
    }
    // The CRLF before the next delimiter belongs to the delimiter, not to the content.
    size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return {};
    FormPart part;
    size_t line_start = 0;
    // The same size + 1 step reads the last header line; a later Content-Disposition line
    // overwrites name and filename set by an earlier one.
    while (line_start <= head.size()) {
      size_t eol = head.find("\r\n", line_start);
      std::string_view line =
          head.substr(line_start, eol == std::string_view::npos ? eol : eol - line_start);
      line_start = eol == std::string_view::npos ? head.size() + 1 : eol + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (ToLower(Trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string_view value = Trim(line.substr(colon + 1));
      // A part with no form-data disposition keeps name "" and is still added.
      if (MediaType(value) != "form-data") continue;
      if (auto name = Parameter(value, "name")) part.name = std::move(*name);
      if (auto filename = Parameter(value, "filename")) part.filename = std::move(*filename);
    }
    part.content = std::string(body.substr(content_start, next - content_start));
    parts.push_back(std::move(part));
    // Skips the CRLF so pos is back on a delimiter.
    pos = next + 2;
  }
}

std::string FormValue(const Request& req, const std::string& name) {
  // A body value that is present but empty still counts as found and ends the search.
  if (auto value = BodyValue(req, name)) return std::move(*value);
  if (auto value = FindIn(req.query(), name)) return std::move(*value);
  return MultipartValue(req, name).value_or("");
}

std::string PostFormValue(const Request& req, const std::string& name) {
  if (auto value = BodyValue(req, name)) return std::move(*value);
  return MultipartValue(req, name).value_or("");
}

}  // namespace glyphgate::http
