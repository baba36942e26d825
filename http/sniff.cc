/*
 * Guesses a reply's content type from at most its first 512 bytes, testing in a fixed order: a
 * UTF-8 byte order mark, then a known HTML tag after leading white space, then the JPEG, PNG and
 * GIF signatures, and finally whether any byte counts as binary. Text is the fallback, so an empty
 * body gives "text/plain; charset=utf-8". FillContentType applies the guess only to a reply that
 * has a non-empty body and no Content-Type yet.
 */
#include "http/sniff.h"

#include <algorithm>
#include <cctype>

namespace glyphgate::http {
namespace {

// Each tag must be followed by a blank or '>', so "<B" does not match "<BR>". Any match gives the
// same answer, so the order of this list does not matter.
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
    // Only letters in the pattern fold the data byte, so punctuation such as "<!--" must match
    // exactly. For example, "<html" matches "<HTML".
    if (p >= 'A' && p <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (d != p) return false;
  }
  return true;
}

}  // namespace

std::string SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));

  // Byte order mark of UTF-8 text.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";

  // HTML: a known tag after leading white space, followed by a blank or '>'.
  size_t ws = 0;
  while (ws < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view html = data.substr(ws);
  for (std::string_view tag : kHtmlTags) {
    // The tag needs at least one byte after it, so data ending in "<p" is not taken as HTML.
    if (!HasPrefixFold(html, tag) || html.size() <= tag.size()) continue;
    char next = html[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }

  if (data.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (data.substr(0, 8) == std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8)) return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";

  // Reached only when no signature matched. A single binary byte anywhere in the first 512 bytes
  // makes the whole body application/octet-stream.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void FillContentType(Response& res) {
  if (res.body.empty() || res.has_header("Content-Type")) return;
  res.set_header("Content-Type", SniffContentType(res.body));
}

}  // namespace glyphgate::http
