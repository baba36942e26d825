#include "page/escape.h"

#include <cstdint>
#include <utility>

#include "page/chars.h"

namespace glyphgate::page {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

int HexValue(unsigned char c) { return IsAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool IsUnreserved(unsigned char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool IsReserved(unsigned char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
      return true;
    default:
      return IsSubDelim(c);
  }
}

void AppendPercent(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets *len,
// or returns -1 with *len = 1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return cp;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Named character references that decode to ASCII punctuation or blanks
// (what could change how a URL or a script reads), plus nbsp.
constexpr std::pair<std::string_view, std::string_view> kNamedRefs[] = {
    {"quot", "\""}, {"amp", "&"},     {"lt", "<"},       {"gt", ">"},         {"apos", "'"},
    {"sol", "/"},   {"bsol", "\\"},   {"grave", "`"},    {"ast", "*"},        {"midast", "*"},
    {"Tab", "\t"},  {"NewLine", "\n"}, {"excl", "!"},    {"num", "#"},        {"dollar", "$"},
    {"percnt", "%"}, {"lpar", "("},   {"rpar", ")"},     {"plus", "+"},       {"comma", ","},
    {"period", "."}, {"colon", ":"},  {"semi", ";"},     {"equals", "="},     {"quest", "?"},
    {"commat", "@"}, {"lsqb", "["},   {"lbrack", "["},   {"rsqb", "]"},       {"rbrack", "]"},
    {"Hat", "^"},   {"lowbar", "_"},  {"UnderBar", "_"}, {"lcub", "{"},       {"lbrace", "{"},
    {"verbar", "|"}, {"vert", "|"},   {"VerticalLine", "|"}, {"rcub", "}"},   {"rbrace", "}"},
    {"nbsp", "\xC2\xA0"},
};
// Legacy references a browser also decodes without the closing ';'.
constexpr std::string_view kLegacyRefs[] = {"amp", "lt", "gt", "quot"};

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
  out->reserve(out->size() + s.size());
  for (unsigned char c : s) AppendHtmlChar(c, unquoted, out);
}

}  // namespace

void AppendHtmlEscaped(std::string_view s, std::string* out) { AppendHtml(s, false, out); }

void AppendHtmlUnquotedEscaped(std::string_view s, std::string* out) { AppendHtml(s, true, out); }

bool IsSafeUrl(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  url.remove_prefix(i);
  const size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;  // relative
  std::string scheme;
  for (char c : url.substr(0, end)) scheme.push_back(static_cast<char>(c | (IsAsciiAlpha(c) ? 0x20 : 0)));
  return scheme == "http" || scheme == "https";
}

void AppendUrlNormalized(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      out->push_back('%');
    } else if (c != '%' && (IsUnreserved(c) || IsReserved(c))) {
      out->push_back(static_cast<char>(c));
    } else {
      AppendPercent(c, out);
    }
  }
}

void AppendUrlPathEscaped(std::string_view s, bool escape_colon, std::string* out) {
  for (unsigned char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == '/' || c == '@' || (c == ':' && !escape_colon)) {
      out->push_back(static_cast<char>(c));
    } else {
      AppendPercent(c, out);
    }
  }
}

void AppendUrlQueryEscaped(std::string_view s, std::string* out) {
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      AppendPercent(c, out);
    }
  }
}

void AppendJsStringEscaped(std::string_view s, std::string* out) {
  auto append_u = [out](uint32_t cp) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back("0123456789abcdef"[(cp >> shift) & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      append_u(0xFFFD);
    } else if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
      append_u(static_cast<uint32_t>(cp));
    } else if (cp == '/') {
      out->append("\\/");
    } else {
      switch (cp) {
        case '"': case '\'': case '\\': case '<': case '>': case '&': case '=': case '+': case '`':
          append_u(static_cast<uint32_t>(cp));
          break;
        default:
          out->append(s.substr(i, len));
      }
    }
    i += len;
  }
}

std::string DecodeHtmlAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] | 0x20) == 'x';
      if (hex) ++j;
      const size_t digits = j;
      uint32_t cp = 0;
      while (j < s.size() && (hex ? IsHexDigit(s[j]) : IsAsciiDigit(s[j]))) {
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(HexValue(s[j]));
        ++j;
      }
      if (j == digits) {  // "&#" without digits: not a reference
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      AppendUtf8(cp, &out);
      i = j;
      continue;
    }
    while (j < s.size() && (IsAsciiAlpha(s[j]) || IsAsciiDigit(s[j]))) ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    bool done = false;
    if (j < s.size() && s[j] == ';') {
      for (const auto& [ref, text] : kNamedRefs) {
        if (ref == name) {
          out.append(text);
          i = j + 1;
          done = true;
          break;
        }
      }
    }
    if (!done) {
      // Legacy references without ';': only when not followed by an
      // alphanumeric or '=' (as browsers read attribute values).
      for (std::string_view ref : kLegacyRefs) {
        if (s.substr(i + 1).starts_with(ref)) {
          const size_t after = i + 1 + ref.size();
          if (after < s.size() && (IsAsciiAlpha(s[after]) || IsAsciiDigit(s[after]) || s[after] == '=' || s[after] == ';')) {
            continue;
          }
          for (const auto& [r, text] : kNamedRefs) {
            if (r == ref) out.append(text);
          }
          i = after;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace glyphgate::page
