#include "page/js_reader.h"

#include <algorithm>
#include <iterator>

#include "page/chars.h"

namespace glyphgate::page {
namespace {

// What a '/' right after the word `w` starts. Reserved words that end in
// an operator position start a regular expression; "of", "yield" and
// "await" are keywords in some places and plain names in others, so a '/'
// after them could be either. After a '.', any word is a property name.
JsSlash SlashAfterWord(std::string_view w, bool after_dot) {
  static constexpr std::string_view kRegexWords[] = {"return", "typeof", "instanceof", "in",   "new",
                                                     "delete", "void",   "throw",      "case", "do",
                                                     "else"};
  static constexpr std::string_view kEitherWords[] = {"of", "yield", "await"};
  if (after_dot) return JsSlash::kDivOp;
  if (std::find(std::begin(kRegexWords), std::end(kRegexWords), w) != std::end(kRegexWords)) return JsSlash::kRegexp;
  if (std::find(std::begin(kEitherWords), std::end(kEitherWords), w) != std::end(kEitherWords)) return JsSlash::kUnknown;
  return JsSlash::kDivOp;
}

bool IsJsIdent(char ch) {
  return IsAsciiAlpha(ch) || IsAsciiDigit(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// The length of the line terminator at s[i] (LF, CR, U+2028, U+2029), or 0.
size_t LineTerminatorAt(std::string_view s, size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return 1;
  if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

// The length of the JavaScript white space or line terminator at s[i],
// non-ASCII ones included (they end a word as a blank does), or 0.
size_t JsSpaceAt(std::string_view s, size_t i) {
  switch (s[i]) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      return 1;
    default:
      break;
  }
  if (static_cast<unsigned char>(s[i]) < 0x80) return 0;
  static constexpr std::string_view kSpaces[] = {
      "\xC2\xA0",     "\xEF\xBB\xBF", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (s.substr(i, sp.size()) == sp) return sp.size();
  }
  // U+2000 to U+200A
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

class JsReader {
 public:
  explicit JsReader(Context* c) : c_(*c) {}

  void Feed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const char ch = s[i];
      switch (c_.js) {
        case Js::kCode: {
          if (c_.js_start && s.substr(i).starts_with("#!")) {  // a hashbang line
            c_.js_start = false;
            c_.js = Js::kLineComment;
            i += 2;
            break;
          }
          c_.js_start = false;
          const size_t space = JsSpaceAt(s, i);
          if (space == 0 && IsJsIdent(ch)) {
            if (c_.js_word.empty()) c_.js_word_after_dot = c_.js_last == '.';
            c_.js_word.push_back(ch);
            c_.slash = JsSlash::kDivOp;
            c_.js_last = 'a';
            c_.js_dashes = 0;
            ++i;
            break;
          }
          SettleWord(&c_);
          if (space != 0) {
            c_.js_dashes = 0;
            i += space;
            break;
          }
          if (ch == '>' && c_.js_dashes >= 2) {
            // "-->" at the start of a line comments the line out; elsewhere
            // it is "--" and ">". Which one it is is not worth guessing.
            c_.js = Js::kLost;
            ++i;
            break;
          }
          c_.js_dashes = ch == '-' ? c_.js_dashes + 1 : 0;
          if (ch == '"') {
            c_.js = Js::kDqString;
          } else if (ch == '\'') {
            c_.js = Js::kSqString;
          } else if (ch == '`') {
            c_.js = Js::kTemplate;
          } else if (ch == '/') {
            if (i + 1 == s.size()) {
              c_.js = Js::kSlash;  // the next piece of text settles it
            } else if (AfterSlash(s[i + 1])) {
              ++i;
            }
          } else if (ch == '}' && !c_.js_braces.empty() && c_.js_braces.back() == 0) {
            c_.js_braces.pop_back();
            c_.js = Js::kTemplate;
          } else if (ch == '}') {
            // The end of a block (a '/' next starts a regular expression)
            // or of an object literal (a '/' next divides).
            if (!c_.js_braces.empty()) --c_.js_braces.back();
            c_.slash = JsSlash::kUnknown;
          } else if (ch == '{' && !c_.js_braces.empty()) {
            ++c_.js_braces.back();
            c_.slash = JsSlash::kRegexp;
          } else if (ch == ')') {
            // The end of a call or a parenthesised expression (a '/' next
            // divides) or of the condition of if, while, for or with (a
            // '/' next starts a regular expression).
            c_.slash = JsSlash::kUnknown;
          } else if (ch == ']') {
            c_.slash = JsSlash::kDivOp;  // ']' always ends an expression
          } else if ((ch == '+' || ch == '-') && c_.js_last == ch) {
            // Postfix (a '/' next divides) or prefix ("++/re/.lastIndex").
            c_.slash = JsSlash::kUnknown;
          } else {
            c_.slash = JsSlash::kRegexp;
          }
          c_.js_last = (ch == '+' || ch == '-') && c_.js_last == ch ? 0 : ch;
          ++i;
          break;
        }
        case Js::kSlash:
          c_.js = Js::kCode;
          if (AfterSlash(ch)) ++i;
          break;
        case Js::kDqString:
        case Js::kSqString:
        case Js::kTemplate:
        case Js::kRegexp:
        case Js::kRegexpClass: {
          if (c_.js_escape_cr) {
            // A backslash, CR and LF are one line continuation.
            c_.js_escape_cr = false;
            if (ch == '\n') {
              ++i;
              break;
            }
          }
          if (c_.js_escape) {
            c_.js_escape = false;
            c_.js_escape_cr = ch == '\r';
            ++i;
            break;
          }
          if (ch == '\\') {
            c_.js_escape = true;
            ++i;
            break;
          }
          // Strings end at LF or CR, but not at U+2028 or U+2029;
          // template literals at none of them.
          size_t lt = 0;
          if (c_.js == Js::kRegexp || c_.js == Js::kRegexpClass) {
            lt = LineTerminatorAt(s, i);
          } else if (c_.js != Js::kTemplate && (ch == '\n' || ch == '\r')) {
            lt = 1;
          }
          if (lt != 0) {  // an unterminated literal: the script is broken anyway
            c_.js = Js::kCode;
            c_.slash = JsSlash::kRegexp;
            i += lt;
            break;
          }
          if ((c_.js == Js::kDqString && ch == '"') || (c_.js == Js::kSqString && ch == '\'') ||
              (c_.js == Js::kTemplate && ch == '`') || (c_.js == Js::kRegexp && ch == '/')) {
            c_.js = Js::kCode;
            c_.slash = JsSlash::kDivOp;
          } else if (c_.js == Js::kTemplate && ch == '$' && i + 1 < s.size() && s[i + 1] == '{') {
            c_.js = Js::kCode;
            c_.slash = JsSlash::kRegexp;
            c_.js_braces.push_back(0);
            ++i;
          } else if (c_.js == Js::kRegexp && ch == '[') {
            c_.js = Js::kRegexpClass;
          } else if (c_.js == Js::kRegexpClass && ch == ']') {
            c_.js = Js::kRegexp;
          }
          ++i;
          break;
        }
        case Js::kLineComment: {
          const size_t lt = LineTerminatorAt(s, i);
          if (lt != 0) {
            c_.js = Js::kCode;
            i += lt;
          } else {
            ++i;
          }
          break;
        }
        case Js::kBlockComment:
          if (ch == '*') c_.js = Js::kBlockCommentStar;
          ++i;
          break;
        case Js::kBlockCommentStar:
          if (ch == '/') {
            c_.js = Js::kCode;
            ++i;
          } else if (ch == '*') {
            ++i;
          } else {
            c_.js = Js::kBlockComment;
            ++i;
          }
          break;
        case Js::kLost:
          return;
      }
    }
  }

 private:
  // A '/' in code: division, a regular expression, or (when either could
  // be) the end of what can be known about this script.
  void Slash() {
    switch (c_.slash) {
      case JsSlash::kRegexp: c_.js = Js::kRegexp; break;
      case JsSlash::kDivOp: c_.slash = JsSlash::kRegexp; break;
      case JsSlash::kUnknown: c_.js = Js::kLost; break;
    }
  }

  // Reads the character after a '/' in code: a second '/' or a '*' opens a
  // comment and is taken (true); anything else leaves the '/' a division or
  // a regular expression and is read again (false).
  bool AfterSlash(char next) {
    if (next == '/') {
      c_.js = Js::kLineComment;
      return true;
    }
    if (next == '*') {
      c_.js = Js::kBlockComment;
      return true;
    }
    Slash();
    return false;
  }

  Context& c_;
};

}  // namespace

void FeedJs(std::string_view s, Context* c) { JsReader(c).Feed(s); }

void SettleWord(Context* c) {
  if (!c->js_word.empty()) {
    c->slash = SlashAfterWord(c->js_word, c->js_word_after_dot);
    c->js_word.clear();
    c->js_word_after_dot = false;
  }
}

}  // namespace glyphgate::page
