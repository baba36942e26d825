// Character classes the template engine reads by. HTML and the template
// syntax are defined over ASCII, so these never depend on the locale.
#pragma once

namespace glyphgate::page {

// The blanks a template action may hold and "{{-"/"-}}" trim.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// HTML's ASCII white space: what separates tag names and attributes.
inline bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool IsAsciiAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) { return IsAsciiDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// ASCII lower case; other bytes (UTF-8 included) are kept.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace glyphgate::page
