/*
 * Escapes text for HTML byte by byte; every escaped byte is ASCII, so UTF-8 sequences pass through
 * untouched. Both escaping modes share AppendHtmlChar, the unquoted one adding blanks, '=' and '`'
 * to the quoted set.
 */
#include "base/html.h"

namespace glyphgate::base {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

void AppendHtmlChar(unsigned char c, bool unquoted, std::string* out) {
  switch (c) {
    case '&': out->append("&amp;"); return;
    case '<': out->append("&lt;"); return;
    case '>': out->append("&gt;"); return;
    case '"': out->append("&#34;"); return;
    case '\'': out->append("&#39;"); return;
    case '\0': out->append(kReplacementChar); return;
    default: break;
  }
  // Checked only after the shared cases, so unquoted output escapes a superset: "a b" becomes
  // "a&#32;b" only here.
  if (unquoted) {
    switch (c) {
      case '\t': out->append("&#9;"); return;
      case '\n': out->append("&#10;"); return;
      case '\v': out->append("&#11;"); return;
      case '\f': out->append("&#12;"); return;
      case '\r': out->append("&#13;"); return;
      case ' ': out->append("&#32;"); return;
      case '=': out->append("&#61;"); return;
      case '`': out->append("&#96;"); return;
      default: break;
    }
  }
  out->push_back(static_cast<char>(c));
}

void AppendHtml(std::string_view s, bool unquoted, std::string* out) {
  // Reserves for the unescaped size; escapes may still grow the string.
  out->reserve(out->size() + s.size());
  for (unsigned char c : s) AppendHtmlChar(c, unquoted, out);
}

}  // namespace

void AppendHtmlEscaped(std::string_view s, std::string* out) { AppendHtml(s, false, out); }

void AppendHtmlUnquotedEscaped(std::string_view s, std::string* out) { AppendHtml(s, true, out); }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  AppendHtml(s, false, &out);
  return out;
}

}  // namespace glyphgate::base
