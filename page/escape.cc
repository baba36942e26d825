#include "page/escape.h"

#include <cstdint>
#include <utility>

#include "base/percent.h"
#include "base/utf8.h"
#include "page/chars.h"

namespace glyphgate::page {
namespace {

// What a URL keeps as it stands: the unreserved and reserved characters.
constexpr base::ByteSet kUrlChars = base::kUrlUnreserved | base::kUrlSubDelims | base::kUrlGenDelims;
// What a path segment keeps ('/' and '@' too; ':' only once the scheme is
// settled).
constexpr base::ByteSet kPathChars = base::kUrlUnreserved | base::kUrlSubDelims | base::ByteSet("/@");
constexpr base::ByteSet kPathCharsWithColon = kPathChars | base::ByteSet(":");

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

}  // namespace

bool IsSafeUrl(std::string_view url) {
  // Leading spaces and control bytes are skipped before the scheme is looked for.
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  url.remove_prefix(i);
  // A ':' ends a scheme only before any '/', '?' or '#': "a/b:c" is relative, while "javascript:x"
  // yields the scheme "javascript" and is refused.
  const size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;  // relative
  std::string scheme;
  // Lower-cases ASCII letters only, so "HTTPS" compares as "https".
  for (char c : url.substr(0, end)) scheme.push_back(static_cast<char>(c | (IsAsciiAlpha(c) ? 0x20 : 0)));
  return scheme == "http" || scheme == "https";
}

void AppendUrlNormalized(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // An existing %XX escape is kept as it stands, so "%20" stays as it is while a space becomes
    // "%20".
    if (base::IsPercentEscapeAt(s, i) || kUrlChars.contains(c)) {
      out->push_back(s[i]);
    } else {
      base::AppendPercentEscape(c, out);
    }
  }
}

void AppendUrlPathEscaped(std::string_view s, bool escape_colon, std::string* out) {
  // escape_colon true picks the set without ':', so a ':' in the value is percent-encoded.
  base::AppendPercentEncoded(s, escape_colon ? kPathChars : kPathCharsWithColon, out);
}

void AppendUrlQueryEscaped(std::string_view s, std::string* out) {
  // Only unreserved bytes are kept, so '&', '=' and '#' in a value are encoded.
  base::AppendPercentEncoded(s, base::kUrlUnreserved, out);
}

void AppendJsStringEscaped(std::string_view s, std::string* out) {
  auto append_u = [out](char32_t cp) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back("0123456789abcdef"[(cp >> shift) & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = base::DecodeUtf8(s.substr(i), &cp);
    // An undecodable byte becomes one replacement character, and decoding resumes at the next
    // byte.
    if (len == 0) {
      append_u(base::kReplacementChar);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
      append_u(cp);
    } else if (cp == '/') {
      out->append("\\/");
    } else {
      switch (cp) {
        case '"': case '\'': case '\\': case '<': case '>': case '&': case '=': case '+': case '`':
          append_u(cp);
          break;
        default:
          // Any other code point is copied as its original UTF-8 bytes.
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
    // Numeric references, decimal or hex, with or without ';': "&#60;" and "&#x3c" both give '<'.
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] | 0x20) == 'x';
      if (hex) ++j;
      const size_t digits = j;
      uint32_t cp = 0;
      while (j < s.size() && (hex ? IsHexDigit(s[j]) : IsAsciiDigit(s[j]))) {
        // cp stops growing once it passes 0x10FFFF, so a long digit run cannot overflow; the value
        // is then replaced below.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(base::HexDigitValue(s[j]));
        ++j;
      }
      // The '&' is kept literally and reading resumes at the '#'.
      if (j == digits) {  // "&#" without digits: not a reference
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      // Zero, values past 0x10FFFF and surrogates all decode to the replacement character.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = base::kReplacementChar;
      base::AppendUtf8(cp, &out);
      i = j;
      continue;
    }
    while (j < s.size() && (IsAsciiAlpha(s[j]) || IsAsciiDigit(s[j]))) ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    bool done = false;
    // A named reference must end in ';' and be in the table: "&colon;" gives ':', while an
    // unlisted "&copy;" is left as text.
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
        // "&lt" followed by a space decodes to '<', whereas "&ltx" and "&lt=" are skipped here and
        // kept as text.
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
    // An unrecognised reference keeps its '&', and reading resumes right after it.
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace glyphgate::page
