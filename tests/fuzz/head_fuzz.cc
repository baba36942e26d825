// Request reading: the bytes of a connection through the server's own
// reads (AsyncReadHead, AsyncReadBody) over a stream in memory.
// Properties: no crash; a refusal carries 400, 413, 431 or 505, and a head
// longer than kMaxHeadBytes is refused (431) whatever its parts, while one
// of exactly that size is not; a request taken is the one the bytes said:
// its request line is method, target and version as read, its header names
// are tokens and no header value or target holds a control character; a
// body without chunking is the bytes after the head; the request is not
// complete before its last byte, and bytes after it do not change it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/head.h"
#include "http/message.h"
#include "tests/fixtures/read_request.h"

namespace {

namespace http = glyphgate::http;
namespace testing = glyphgate::testing;

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasControl(std::string_view s, bool tab_allowed) {
  for (unsigned char c : s) {
    if ((c < 0x20 && !(tab_allowed && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

bool SameRequest(const http::Request& a, const http::Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path &&
         a.version == b.version && a.headers == b.headers && a.body == b.body;
}

void CheckComplete(std::string_view bytes, const testing::ReadOutcome& out) {
  const http::Request& req = out.request;
  const size_t blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) std::abort();
  const size_t head_bytes = blank + 4;
  if (head_bytes > http::kMaxHeadBytes || head_bytes > out.consumed) std::abort();

  if (req.version != 10 && req.version != 11) std::abort();
  const std::string line =
      req.method + " " + req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  if (bytes.substr(0, bytes.find("\r\n")) != line) std::abort();
  if (!IsToken(req.method)) std::abort();
  if (req.target.empty() || req.target.find(' ') != std::string::npos ||
      HasControl(req.target, false)) {
    std::abort();
  }
  bool chunked = false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || HasControl(value, true)) std::abort();
    if (http::EqualNoCase(name, "Transfer-Encoding")) chunked = true;
  }
  if (req.body.size() > http::kMaxBodyBytes) std::abort();
  if (!chunked && req.body != bytes.substr(head_bytes, out.consumed - head_bytes)) std::abort();

  // Its last byte is needed; what follows it is not.
  if (testing::ReadRequestFrom(bytes.substr(0, out.consumed - 1)).kind != testing::ReadOutcome::Kind::kNeedMore) {
    std::abort();
  }
  if (out.consumed < bytes.size()) {
    const testing::ReadOutcome alone = testing::ReadRequestFrom(bytes.substr(0, out.consumed));
    if (alone.kind != testing::ReadOutcome::Kind::kComplete || alone.consumed != out.consumed ||
        !SameRequest(alone.request, req)) {
      std::abort();
    }
  }
}

// The same request with a header that brings its head to `head_bytes`.
std::string Padded(std::string_view bytes, size_t head_bytes, size_t want) {
  const size_t line_end = bytes.find("\r\n") + 2;
  static constexpr std::string_view kName = "X-Pad: ";
  std::string out(bytes.substr(0, line_end));
  out += kName;
  out.append(want - head_bytes - kName.size() - 2, 'a');
  out += "\r\n";
  out += bytes.substr(line_end);
  return out;
}

void CheckHeadLimit(std::string_view bytes, const testing::ReadOutcome& out) {
  const size_t head_bytes = bytes.find("\r\n\r\n") + 4;
  if (head_bytes + 9 > http::kMaxHeadBytes) return;
  const std::string at_limit = Padded(bytes, head_bytes, http::kMaxHeadBytes);
  const testing::ReadOutcome fits = testing::ReadRequestFrom(at_limit);
  if (fits.kind != testing::ReadOutcome::Kind::kComplete || fits.request.target != out.request.target ||
      fits.request.body != out.request.body) {
    std::abort();
  }
  const std::string over = Padded(bytes, head_bytes, http::kMaxHeadBytes + 1);
  const testing::ReadOutcome refused = testing::ReadRequestFrom(over);
  if (refused.kind != testing::ReadOutcome::Kind::kRefused || refused.status != 431) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const testing::ReadOutcome out = testing::ReadRequestFrom(bytes);
  if (out.consumed > bytes.size()) std::abort();
  switch (out.kind) {
    case testing::ReadOutcome::Kind::kRefused:
      if (out.status != 400 && out.status != 413 && out.status != 431 && out.status != 505) {
        std::abort();
      }
      break;
    case testing::ReadOutcome::Kind::kNeedMore:
      // Waiting for more is only right while the head may still end in time.
      if (out.status != 0) std::abort();
      if (bytes.size() >= http::kMaxHeadBytes &&
          bytes.substr(0, http::kMaxHeadBytes).find("\r\n\r\n") == std::string_view::npos) {
        std::abort();
      }
      break;
    case testing::ReadOutcome::Kind::kComplete:
      CheckComplete(bytes, out);
      CheckHeadLimit(bytes, out);
      break;
  }
  return 0;
}
