// Multipart form bodies: the part parser and the form lookups over it.
// Input: the first line is a boundary, the rest the body. The target builds
// the Content-Type from the boundary (quoted when it needs quotes), so it
// knows which delimiter the parser must use; it also hands the raw first
// line over as a Content-Type of its own, to reach the parameter parser.
// Properties: no crash; the parts' contents lie in the body in order, do
// not overlap, and each ends where a delimiter starts; no content holds a
// delimiter; there are no more parts than the body has room for; names
// come from the body; FormValue and PostFormValue give the first plain
// field of a name, and a GET's body is never read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/form.h"
#include "http/message.h"

namespace {

using glyphgate::http::FormPart;

// Characters a boundary may hold without quotes (RFC 2046's bchars, less
// the blank, which an unquoted value loses to trimming).
bool IsPlainBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

std::string ContentTypeFor(std::string_view boundary) {
  bool plain = !boundary.empty();
  for (char c : boundary) plain = plain && IsPlainBoundaryChar(c);
  std::string out = "multipart/form-data; boundary=";
  if (plain) return out + std::string(boundary);
  out.push_back('"');
  for (char c : boundary) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Every part's content occurs in `body` after the previous one and (when
// the delimiter is known) right before a delimiter line.
void CheckContents(const std::vector<FormPart>& parts, std::string_view body,
                   const std::string& delimiter) {
  size_t cursor = 0;
  for (const FormPart& part : parts) {
    if (!delimiter.empty() && part.content.find(delimiter) != std::string::npos) std::abort();
    const std::string needle = part.content + delimiter;
    const size_t at = body.find(needle, cursor);
    if (at == std::string_view::npos) std::abort();
    cursor = at + part.content.size();
  }
}

// Names and file names are the body's bytes unless an escape rewrote them.
void CheckNames(const std::vector<FormPart>& parts, std::string_view body) {
  if (body.find('\\') != std::string_view::npos) return;
  for (const FormPart& part : parts) {
    if (body.find(part.name) == std::string_view::npos) std::abort();
    if (body.find(part.filename) == std::string_view::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view line = text.substr(0, nl);
  const std::string_view body = text.substr(nl + 1);

  // The raw line as the Content-Type: whatever the parameters say.
  const std::vector<FormPart> raw = glyphgate::http::ParseMultipart(line, body);
  CheckContents(raw, body, "");
  CheckNames(raw, body);

  const std::string content_type = ContentTypeFor(line);
  const std::vector<FormPart> parts = glyphgate::http::ParseMultipart(content_type, body);
  if (line.empty() || line.size() > 70) {
    if (!parts.empty()) std::abort();  // no usable boundary, no parts
    return 0;
  }
  const std::string delimiter = "\r\n--" + std::string(line);
  CheckContents(parts, body, delimiter);
  CheckNames(parts, body);
  // Each part takes at least its delimiter line and a blank line.
  if (parts.size() * (delimiter.size() + 2) > body.size() + 2) std::abort();

  glyphgate::http::Request post;
  post.method = "POST";
  post.target = post.path = "/check";
  post.headers.emplace("Content-Type", content_type);
  post.body = std::string(body);
  glyphgate::http::Request get = post;
  get.method = "GET";
  for (const char* name : {"hash", "from", "value"}) {
    std::string want;
    for (const FormPart& part : parts) {
      if (part.name == name && part.filename.empty()) {
        want = part.content;
        break;
      }
    }
    if (glyphgate::http::FormValue(post, name) != want) std::abort();
    if (glyphgate::http::PostFormValue(post, name) != want) std::abort();
    if (!glyphgate::http::FormValue(get, name).empty()) std::abort();
  }
  return 0;
}
