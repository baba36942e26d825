#include "page/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/file.h"
#include "page/escape.h"

namespace glyphgate::page {
namespace {

// ---------------------------------------------------------------------------
// Fields and escapers.

enum class Field : uint8_t { kHash, kValue, kFrom, kBaseUrl, kPowBits };
constexpr std::string_view kFieldNames[] = {"Hash", "Value", "From", "BaseUrl", "PowBits"};

enum class Escaper : uint8_t {
  kHtml,             // HTML escaping only (by the outer layer)
  kUrlStart,         // a whole URL: scheme filter, then normalise
  kUrlSchemeOrPath,  // path piece right after a scheme-like prefix (':' encoded)
  kUrlPath,          // path piece
  kUrlQuery,         // query or fragment component
  kJsValue,          // a JavaScript value: a double-quoted string literal
  kJsString,         // inside an existing JavaScript string literal
};

enum class Outer : uint8_t {
  kRaw,       // inside <script>: nothing more
  kHtml,      // element text, RCDATA, quoted attribute value
  kUnquoted,  // unquoted attribute value
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::string Prefix(const std::string& name, int line) {
  return "template: " + name + ":" + std::to_string(line) + ": ";
}

}  // namespace

struct PageTemplate::Op {
  enum class Kind : uint8_t { kLiteral, kEmit, kJumpIfEmpty, kJump };
  Kind kind = Kind::kLiteral;
  Field field = Field::kHash;
  Escaper escaper = Escaper::kHtml;
  Outer outer = Outer::kHtml;
  bool quote_if_empty = false;  // an empty value at the start of an unquoted attribute renders as ""
  size_t target = 0;
  std::string text;
};

namespace {

// ---------------------------------------------------------------------------
// Template syntax: tokens and tree.

struct Token {
  enum class Kind { kText, kField, kIf, kElse, kEnd };
  Kind kind;
  int line;
  std::string text;  // kText: the literal; others: the action as written
  Field field = Field::kHash;
};

struct Node {
  enum class Kind { kText, kField, kIf };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;
  Field field = Field::kHash;
  std::vector<Node> then_nodes;
  std::vector<Node> else_nodes;
  bool has_else = false;
};

Node MakeNode(Node::Kind kind, const Token& t) {
  Node node;
  node.kind = kind;
  node.line = t.line;
  node.text = t.text;
  node.field = t.field;
  return node;
}

std::string Shorten(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  if (out.size() > 60) out = out.substr(0, 57) + "...";
  return out;
}

std::optional<Field> LookUpField(std::string_view word) {
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (word.size() == kFieldNames[i].size() + 1 && word[0] == '.' && word.substr(1) == kFieldNames[i]) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

class Lexer {
 public:
  Lexer(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  base::Status Run(std::vector<Token>* tokens) {
    size_t pos = 0;
    while (pos < text_.size()) {
      const size_t open = text_.find("{{", pos);
      if (open == std::string_view::npos) {
        AddText(tokens, text_.substr(pos), LineAt(pos));
        break;
      }
      AddText(tokens, text_.substr(pos, open - pos), LineAt(pos));
      const int line = LineAt(open);
      size_t p = open + 2;
      if (p + 1 < text_.size() && text_[p] == '-' && IsBlank(text_[p + 1])) {
        p += 2;
        if (!tokens->empty() && tokens->back().kind == Token::Kind::kText) {
          std::string& t = tokens->back().text;
          while (!t.empty() && IsBlank(t.back())) t.pop_back();
        }
      }
      size_t end;          // just past the closing "}}"
      bool trim_right = false;
      size_t q = p;
      while (q < text_.size() && IsBlank(text_[q])) ++q;
      if (text_.substr(q).starts_with("/*")) {
        const size_t close = text_.find("*/", q + 2);
        if (close == std::string_view::npos) return Fail(line, "unclosed comment");
        size_t r = close + 2;
        while (r < text_.size() && IsBlank(text_[r])) ++r;
        if (text_.substr(r).starts_with("}}")) {
          end = r + 2;
        } else if (r > close + 2 && text_.substr(r).starts_with("-}}")) {
          end = r + 3;
          trim_right = true;
        } else {
          return Fail(line, "comment ends before closing delimiter");
        }
      } else {
        const size_t close = text_.find("}}", p);
        if (close == std::string_view::npos) {
          return Fail(line, "unclosed action \"" + Shorten(text_.substr(open, 40)) + "\"");
        }
        std::string_view body = text_.substr(p, close - p);
        if (body.size() >= 2 && body.back() == '-' && IsBlank(body[body.size() - 2])) {
          body.remove_suffix(1);
          trim_right = true;
        }
        end = close + 2;
        base::Status status = AddAction(tokens, body, text_.substr(open, end - open), line);
        if (!status.ok()) return status;
      }
      pos = end;
      if (trim_right) {
        while (pos < text_.size() && IsBlank(text_[pos])) ++pos;
      }
    }
    return base::Status::OK();
  }

 private:
  int LineAt(size_t offset) {
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<ptrdiff_t>(line_pos_),
                                         text_.begin() + static_cast<ptrdiff_t>(offset), '\n'));
    line_pos_ = offset;
    return line_;
  }

  base::Status Fail(int line, const std::string& what) {
    return base::Status::Error(Prefix(name_, line) + what);
  }

  static void AddText(std::vector<Token>* tokens, std::string_view text, int line) {
    if (text.empty()) return;
    tokens->push_back(Token{Token::Kind::kText, line, std::string(text)});
  }

  base::Status AddAction(std::vector<Token>* tokens, std::string_view body, std::string_view source,
                         int line) {
    std::vector<std::string_view> words;
    for (size_t i = 0; i < body.size();) {
      if (IsBlank(body[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < body.size() && !IsBlank(body[j])) ++j;
      words.push_back(body.substr(i, j - i));
      i = j;
    }
    const std::string quoted = "\"" + Shorten(source) + "\"";
    if (words.empty()) return Fail(line, "empty action " + quoted);
    auto field_of = [&](std::string_view word, Field* field) -> base::Status {
      if (auto f = LookUpField(word)) {
        *field = *f;
        return base::Status::OK();
      }
      if (word.size() > 1 && word[0] == '.' && word.find_first_of(".|()", 1) == std::string_view::npos) {
        return Fail(line, "unknown field \"" + std::string(word) +
                              "\" in " + quoted + " (fields: .Hash .Value .From .BaseUrl .PowBits)");
      }
      return Fail(line, "unexpected " + quoted + " (a field is one of .Hash .Value .From .BaseUrl .PowBits)");
    };
    Token token{Token::Kind::kField, line, std::string(source)};
    if (words[0].starts_with(".")) {
      if (words.size() != 1) return Fail(line, "unexpected " + quoted + ": pipelines and arguments are not supported");
      base::Status status = field_of(words[0], &token.field);
      if (!status.ok()) return status;
    } else if (words[0] == "if") {
      if (words.size() == 1) return Fail(line, "missing condition in " + quoted);
      if (words.size() != 2) return Fail(line, "unexpected " + quoted + ": the condition is one field");
      token.kind = Token::Kind::kIf;
      base::Status status = field_of(words[1], &token.field);
      if (!status.ok()) return status;
    } else if (words[0] == "else" && words.size() == 1) {
      token.kind = Token::Kind::kElse;
    } else if (words[0] == "end" && words.size() == 1) {
      token.kind = Token::Kind::kEnd;
    } else {
      return Fail(line, "unexpected " + quoted +
                            " (allowed: {{.Hash}} {{.Value}} {{.From}} {{.BaseUrl}} {{if .Field}} {{else}} "
                            "{{end}} {{/* comment */}})");
    }
    tokens->push_back(std::move(token));
    return base::Status::OK();
  }

  std::string_view text_;
  const std::string& name_;
  size_t line_pos_ = 0;
  int line_ = 1;
};

base::Status BuildTree(const std::vector<Token>& tokens, const std::string& name, std::vector<Node>* root) {
  struct Open {
    Node* node;
    bool in_else;
  };
  std::vector<Open> stack;
  auto current = [&]() -> std::vector<Node>* {
    if (stack.empty()) return root;
    return stack.back().in_else ? &stack.back().node->else_nodes : &stack.back().node->then_nodes;
  };
  // Nodes live in vectors that may grow; keep the open {{if}} nodes stable by
  // building children before the parent vector changes again (a child vector
  // only grows while its parent is the innermost open node).
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::kText:
        current()->push_back(MakeNode(Node::Kind::kText, t));
        break;
      case Token::Kind::kField:
        current()->push_back(MakeNode(Node::Kind::kField, t));
        break;
      case Token::Kind::kIf: {
        std::vector<Node>* nodes = current();
        nodes->push_back(MakeNode(Node::Kind::kIf, t));
        stack.push_back(Open{&nodes->back(), false});
        break;
      }
      case Token::Kind::kElse:
        if (stack.empty()) return base::Status::Error(Prefix(name, t.line) + "unexpected {{else}} outside {{if}}");
        if (stack.back().in_else) {
          return base::Status::Error(Prefix(name, t.line) + "unexpected second {{else}} in \"" +
                                     Shorten(stack.back().node->text) + "\" of line " +
                                     std::to_string(stack.back().node->line));
        }
        stack.back().in_else = true;
        stack.back().node->has_else = true;
        break;
      case Token::Kind::kEnd:
        if (stack.empty()) return base::Status::Error(Prefix(name, t.line) + "unexpected {{end}} outside {{if}}");
        stack.pop_back();
        break;
    }
  }
  if (!stack.empty()) {
    return base::Status::Error(Prefix(name, stack.back().node->line) + "unclosed \"" +
                               Shorten(stack.back().node->text) + "\": missing {{end}}");
  }
  return base::Status::OK();
}

// ---------------------------------------------------------------------------
// The HTML context: where the parser stands in the page.

enum class St : uint8_t {
  kText,
  kTagOpen,          // after "<"
  kEndTagOpen,       // after "</"
  kTagName,
  kBeforeAttrName,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,  // after "="
  kAttrValue,
  kMarkupDecl,       // after "<!"
  kMarkupDeclDash,   // after "<!-"
  kComment,          // inside <!-- -->
  kBogusComment,     // <!DOCTYPE ...>, <?...>, </ ...>: up to ">"
  kRcdata,           // <title>, <textarea>
  kScript,
  kStyle,
  kRawText,          // <xmp>, <iframe>, <noembed>, <noframes>
  kPlaintext,
};

enum class AttrKind : uint8_t {
  kPlain,
  kUrl,
  kJs,
  kCss,
  kHtml,
  kUrlList,
  kMetaPragma,  // http-equiv of <meta> and the content it governs (a refresh holds a URL)
};
enum class Delim : uint8_t { kDouble, kSingle, kNone };
enum class UrlPart : uint8_t { kStart, kSchemeOrPath, kPath, kQuery };
enum class Js : uint8_t {
  kCode,
  kSlash,  // a '/' ended the previous piece of text; what it starts is open
  kDqString,
  kSqString,
  kTemplate,
  kLineComment,
  kBlockComment,
  kBlockCommentStar,
  kRegexp,
  kRegexpClass,
  kLost,  // after a '/' that could start a division or a regular expression:
          // nothing more is known up to the end of the script
};
// What a '/' in JavaScript code would start.
enum class JsSlash : uint8_t { kRegexp, kDivOp, kUnknown };

struct Context {
  St st = St::kText;
  bool end_tag = false;
  std::string tag;   // the tag being read, or the raw-text element we are in
  std::string attr;  // the attribute being read
  AttrKind attr_kind = AttrKind::kPlain;
  Delim delim = Delim::kDouble;
  UrlPart url = UrlPart::kStart;
  bool url_value_in_scheme = false;  // kSchemeOrPath: an inserted value is part of the would-be scheme
  Js js = Js::kCode;
  JsSlash slash = JsSlash::kRegexp;
  bool js_escape = false;     // a backslash is pending in a string, template or regexp
  bool js_escape_cr = false;  // a backslash and a CR were read: an LF next belongs to them
  bool js_start = false;      // nothing of the <script> read yet (a "#!" line may open it)
  bool js_word_after_dot = false;  // the identifier being read follows a '.': a property name
  int js_dashes = 0;          // consecutive '-' just read in code ("-->" can open a comment)
  std::string js_word;        // the identifier being read
  std::string script_tail;    // the end of the <script> text that "<!--" starts with
  bool meta_http_equiv = false;    // the <meta> being read has an http-equiv attribute
  bool meta_content_hole = false;  // ... and a value was placed in its content
  char js_last = 0;           // the last punctuator
  std::vector<int> js_braces; // open "${" of template literals, with their brace depth
  int dashes = 0;             // comment: consecutive '-' just read
  bool comment_fresh = false; // comment: nothing but '-' since "<!--"
  bool comment_bang = false;  // comment: just read "--!"

  bool operator==(const Context&) const = default;
};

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

// SVG animation elements: their to/from/by set the animated attribute,
// which may be a link's href.
bool IsSvgAnimation(const std::string& tag) {
  return tag == "animate" || tag == "set" || tag == "animatemotion" || tag == "animatetransform" ||
         tag == "animatecolor";
}

AttrKind ClassifyAttr(const std::string& tag, std::string name) {
  if (name.starts_with("xmlns")) return AttrKind::kUrl;
  if (tag == "meta" && (name == "http-equiv" || name == "content")) return AttrKind::kMetaPragma;
  if (IsSvgAnimation(tag)) {
    if (name == "to" || name == "from" || name == "by") return AttrKind::kUrl;
    if (name == "values") return AttrKind::kUrlList;  // ';'-separated values, each maybe a URL
  }
  if (size_t colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
  if (name.starts_with("data-")) name = name.substr(5);
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  if (name == "srcdoc") return AttrKind::kHtml;
  if (name == "srcset" || name == "imagesrcset") return AttrKind::kUrlList;
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",  "background", "cite",   "classid", "codebase", "data",    "dynsrc",
      "formaction", "href", "icon",       "longdesc", "lowsrc", "manifest", "ping",   "poster",
      "profile", "src",     "usemap",     "xmlns"};
  if (std::find(std::begin(kUrlAttrs), std::end(kUrlAttrs), name) != std::end(kUrlAttrs)) return AttrKind::kUrl;
  if (name.find("url") != std::string::npos || name.find("uri") != std::string::npos) return AttrKind::kUrl;
  return AttrKind::kPlain;
}

std::string Describe(const Context& c) {
  auto attr = [&](std::string_view what) {
    return std::string(what) + " of attribute \"" + c.attr + "\" in <" + c.tag + ">";
  };
  auto js = [&](std::string where) -> std::string {
    switch (c.js) {
      case Js::kCode:
        if (!c.js_braces.empty()) return "a JavaScript template literal" + where;
        return "JavaScript code" + where;
      case Js::kSlash:
        if (c.slash == JsSlash::kRegexp) return "a JavaScript regular expression" + where;
        return "JavaScript after an ambiguous '/'" + where;
      case Js::kDqString: case Js::kSqString: return "a JavaScript string" + where;
      case Js::kTemplate: return "a JavaScript template literal" + where;
      case Js::kLineComment: case Js::kBlockComment: case Js::kBlockCommentStar:
        return "a JavaScript comment" + where;
      case Js::kRegexp: case Js::kRegexpClass: return "a JavaScript regular expression" + where;
      case Js::kLost:
        return "JavaScript after a '/' that could start a division or a regular expression, or after \"-->\"" +
               where;
    }
    return "JavaScript" + where;
  };
  switch (c.st) {
    case St::kText: return "element text";
    case St::kTagOpen: case St::kEndTagOpen: case St::kTagName: return "a tag name";
    case St::kBeforeAttrName: case St::kAttrName: case St::kAfterAttrName:
      return "an attribute name in <" + c.tag + ">";
    case St::kBeforeAttrValue: return attr("the start of the value");
    case St::kAttrValue:
      switch (c.attr_kind) {
        case AttrKind::kPlain: return attr("the value");
        case AttrKind::kCss: return attr("the CSS value");
        case AttrKind::kHtml: return attr("the HTML value");
        case AttrKind::kUrlList: return attr("the URL list");
        case AttrKind::kMetaPragma: return attr("the value");
        case AttrKind::kJs: return js(" in the value of attribute \"" + c.attr + "\"");
        case AttrKind::kUrl:
          switch (c.url) {
            case UrlPart::kStart: return attr("the start of the URL");
            case UrlPart::kSchemeOrPath: case UrlPart::kPath: return attr("the URL path");
            case UrlPart::kQuery: return attr("the URL query");
          }
      }
      return attr("the value");
    case St::kMarkupDecl: case St::kMarkupDeclDash: case St::kComment: return "an HTML comment";
    case St::kBogusComment: return "an HTML declaration or bogus comment";
    case St::kRcdata: return "<" + c.tag + "> text";
    case St::kScript: return js(" inside <script>");
    case St::kStyle: return "CSS inside <style>";
    case St::kRawText: return "raw text inside <" + c.tag + ">";
    case St::kPlaintext: return "raw text after <plaintext>";
  }
  return "an unknown context";
}

// The end of `tail` that "<!--" starts with ("<", "<!", "<!-"), or "".
std::string_view OpenCommentPrefix(std::string_view tail) {
  const size_t lt = tail.rfind('<');
  if (lt == std::string_view::npos) return {};
  const std::string_view end = tail.substr(lt);
  return std::string_view("<!-").starts_with(end) ? end : std::string_view();
}

// Reads literal template text and moves a Context along it.
class HtmlReader {
 public:
  explicit HtmlReader(Context* c) : c_(*c) {}

  // Reads `s`; on an error returns its text and sets *error_offset.
  base::Status Feed(std::string_view s, size_t* error_offset) {
    size_t i = 0;
    while (i < s.size()) {
      const char ch = s[i];
      switch (c_.st) {
        case St::kText: {
          const size_t lt = s.find('<', i);
          if (lt == std::string_view::npos) return base::Status::OK();
          c_.st = St::kTagOpen;
          i = lt + 1;
          break;
        }
        case St::kTagOpen:
          if (IsAsciiAlpha(ch)) {
            c_.st = St::kTagName;
            c_.end_tag = false;
            c_.tag.assign(1, Lower(ch));
            ++i;
          } else if (ch == '/') {
            c_.st = St::kEndTagOpen;
            ++i;
          } else if (ch == '!') {
            c_.st = St::kMarkupDecl;
            ++i;
          } else if (ch == '?') {
            c_.st = St::kBogusComment;
            ++i;
          } else {
            c_.st = St::kText;  // a lone '<' is text
          }
          break;
        case St::kEndTagOpen:
          if (IsAsciiAlpha(ch)) {
            c_.st = St::kTagName;
            c_.end_tag = true;
            c_.tag.assign(1, Lower(ch));
            ++i;
          } else if (ch == '>') {
            EnterText();
            ++i;
          } else {
            c_.st = St::kBogusComment;
          }
          break;
        case St::kTagName:
          if (IsHtmlSpace(ch) || ch == '/') {
            c_.st = St::kBeforeAttrName;
          } else if (ch == '>') {
            EndOfTag();
          } else {
            c_.tag.push_back(Lower(ch));
          }
          ++i;
          break;
        case St::kBeforeAttrName:
          if (ch == '>') {
            EndOfTag();
          } else if (!IsHtmlSpace(ch) && ch != '/') {
            c_.st = St::kAttrName;
            c_.attr.assign(1, Lower(ch));
          }
          ++i;
          break;
        case St::kAttrName:
          if (IsHtmlSpace(ch)) {
            c_.st = St::kAfterAttrName;
          } else if (ch == '/') {
            LeaveAttr();
          } else if (ch == '=') {
            base::Status status = BeforeValue();
            if (!status.ok()) {
              *error_offset = i;
              return status;
            }
          } else if (ch == '>') {
            EndOfTag();
          } else {
            c_.attr.push_back(Lower(ch));
          }
          ++i;
          break;
        case St::kAfterAttrName:
          if (ch == '/') {
            LeaveAttr();
          } else if (ch == '=') {
            base::Status status = BeforeValue();
            if (!status.ok()) {
              *error_offset = i;
              return status;
            }
          } else if (ch == '>') {
            EndOfTag();
          } else if (!IsHtmlSpace(ch)) {
            c_.st = St::kAttrName;
            c_.attr.assign(1, Lower(ch));
          }
          ++i;
          break;
        case St::kBeforeAttrValue:
          if (ch == '"') {
            StartValue(Delim::kDouble);
            ++i;
          } else if (ch == '\'') {
            StartValue(Delim::kSingle);
            ++i;
          } else if (ch == '>') {
            EndOfTag();
            ++i;
          } else if (IsHtmlSpace(ch)) {
            ++i;
          } else {
            StartValue(Delim::kNone);
          }
          break;
        case St::kAttrValue: {
          size_t end;
          if (c_.delim == Delim::kNone) {
            end = s.find_first_of(" \t\n\f\r>", i);
          } else {
            end = s.find(c_.delim == Delim::kDouble ? '"' : '\'', i);
          }
          const std::string_view value = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
          base::Status status = FeedValue(DecodeHtmlAttribute(value));
          if (!status.ok()) {
            *error_offset = i;
            return status;
          }
          if (end == std::string_view::npos) return base::Status::OK();
          if (s[end] == '>') {
            EndOfTag();
          } else {
            LeaveAttr();
          }
          i = end + 1;
          break;
        }
        case St::kMarkupDecl:
          if (ch == '-') {
            c_.st = St::kMarkupDeclDash;
            ++i;
          } else {
            c_.st = St::kBogusComment;
          }
          break;
        case St::kMarkupDeclDash:
          if (ch == '-') {
            c_.st = St::kComment;
            c_.dashes = 0;
            c_.comment_fresh = true;
            c_.comment_bang = false;
            ++i;
          } else {
            c_.st = St::kBogusComment;
          }
          break;
        case St::kComment:
          if (ch == '>' && (c_.dashes >= 2 || c_.comment_bang || (c_.comment_fresh && c_.dashes <= 1))) {
            EnterText();
          } else if (ch == '-') {
            c_.dashes = c_.comment_bang ? 1 : c_.dashes + 1;
            c_.comment_bang = false;
          } else if (ch == '!' && c_.dashes >= 2) {
            c_.comment_bang = true;
            c_.dashes = 0;
            c_.comment_fresh = false;
          } else {
            c_.dashes = 0;
            c_.comment_bang = false;
            c_.comment_fresh = false;
          }
          ++i;
          break;
        case St::kBogusComment: {
          const size_t gt = s.find('>', i);
          if (gt == std::string_view::npos) return base::Status::OK();
          EnterText();
          i = gt + 1;
          break;
        }
        case St::kRcdata:
        case St::kScript:
        case St::kStyle:
        case St::kRawText: {
          const size_t end = FindEndTag(s, i);
          const std::string_view body = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
          if (c_.st == St::kScript) {
            // "<!--" changes how the browser finds the end of the script,
            // also when {{if}} pieces put it together.
            const std::string joined = c_.script_tail + std::string(body);
            if (const size_t open = joined.find("<!--"); open != std::string::npos) {
              *error_offset = i + (open > c_.script_tail.size() ? open - c_.script_tail.size() : 0);
              return base::Status::Error("\"<!--\" inside <script> is not supported");
            }
            c_.script_tail = OpenCommentPrefix(std::string_view(joined).substr(joined.size() - std::min<size_t>(joined.size(), 3)));
            FeedJs(body);
          }
          if (end == std::string_view::npos) {
            if (EndsInPartialEndTag(body)) {
              *error_offset = s.size();
              return base::Status::Error("the end tag </" + c_.tag + "> is split by an action");
            }
            return base::Status::OK();
          }
          const std::string tag = c_.tag;
          c_ = Context();
          c_.st = St::kTagName;
          c_.end_tag = true;
          c_.tag = tag;
          i = end + 2 + tag.size();
          break;
        }
        case St::kPlaintext:
          return base::Status::OK();
      }
    }
    return base::Status::OK();
  }

  // The escaper for a placeholder at the current place, and the context
  // just after it; an error when the place cannot be escaped safely.
  base::Status Hole(Escaper* escaper, Outer* outer, bool* at_unquoted_start) {
    *at_unquoted_start = false;
    switch (c_.st) {
      case St::kText:
      case St::kRcdata:
        *escaper = Escaper::kHtml;
        *outer = Outer::kHtml;
        return base::Status::OK();
      case St::kBeforeAttrValue:
        StartValue(Delim::kNone);
        *at_unquoted_start = true;
        [[fallthrough]];
      case St::kAttrValue:
        *outer = c_.delim == Delim::kNone ? Outer::kUnquoted : Outer::kHtml;
        switch (c_.attr_kind) {
          case AttrKind::kPlain:
            *escaper = Escaper::kHtml;
            return base::Status::OK();
          case AttrKind::kUrl:
            switch (c_.url) {
              case UrlPart::kStart:
                *escaper = Escaper::kUrlStart;
                c_.url = UrlPart::kSchemeOrPath;
                c_.url_value_in_scheme = true;
                break;
              case UrlPart::kSchemeOrPath:
                *escaper = Escaper::kUrlSchemeOrPath;
                c_.url_value_in_scheme = true;
                break;
              case UrlPart::kPath: *escaper = Escaper::kUrlPath; break;
              case UrlPart::kQuery: *escaper = Escaper::kUrlQuery; break;
            }
            return base::Status::OK();
          case AttrKind::kJs:
            return JsHole(escaper);
          case AttrKind::kMetaPragma:
            // A <meta> content is plain text unless an http-equiv makes it
            // a pragma (refresh holds a URL); one that comes later in the
            // tag is refused then.
            if (c_.attr != "content" || c_.meta_http_equiv) break;
            c_.meta_content_hole = true;
            *escaper = Escaper::kHtml;
            return base::Status::OK();
          case AttrKind::kCss:
          case AttrKind::kHtml:
          case AttrKind::kUrlList:
            break;
        }
        break;
      case St::kScript:
        *outer = Outer::kRaw;
        return JsHole(escaper);
      default:
        break;
    }
    return Refuse();
  }

 private:
  base::Status Refuse() const {
    return base::Status::Error("cannot escape a value safely in " + Describe(c_));
  }

  base::Status JsHole(Escaper* escaper) {
    switch (c_.js) {
      case Js::kCode:
        if (!c_.js_braces.empty()) break;  // inside ${...} of a template literal
        *escaper = Escaper::kJsValue;
        AfterJsValue();
        return base::Status::OK();
      case Js::kSlash:
        if (c_.slash != JsSlash::kDivOp) break;
        c_.js = Js::kCode;
        *escaper = Escaper::kJsValue;
        AfterJsValue();
        return base::Status::OK();
      case Js::kDqString:
      case Js::kSqString:
        if (c_.js_escape || c_.js_escape_cr) {
          return base::Status::Error("cannot escape a value right after a backslash in a JavaScript string");
        }
        if (const std::string_view open = OpenCommentPrefix(c_.script_tail); c_.st == St::kScript && !open.empty()) {
          return base::Status::Error("cannot escape a value right after \"" + std::string(open) +
                                     "\" in a <script>: it could complete \"<!--\"");
        }
        c_.script_tail.clear();
        *escaper = Escaper::kJsString;
        return base::Status::OK();
      default:
        break;
    }
    return Refuse();
  }

  void AfterJsValue() {
    c_.slash = JsSlash::kDivOp;
    c_.js_word.clear();
    c_.js_last = 0;
    c_.js_dashes = 0;
    c_.js_start = false;
    c_.script_tail.clear();
  }

  void EnterText() { c_ = Context(); }

  // An attribute name and its '=' were read.
  base::Status BeforeValue() {
    c_.st = St::kBeforeAttrValue;
    c_.attr_kind = ClassifyAttr(c_.tag, c_.attr);
    if (c_.attr_kind == AttrKind::kMetaPragma && c_.attr == "http-equiv") {
      if (c_.meta_content_hole) {
        return base::Status::Error(
            "a <meta> with an inserted value in its content cannot have http-equiv: a pragma such as refresh "
            "reads the content as a URL");
      }
      c_.meta_http_equiv = true;
    }
    return base::Status::OK();
  }

  void LeaveAttr() {
    c_.st = St::kBeforeAttrName;
    c_.attr.clear();
    c_.attr_kind = AttrKind::kPlain;
    c_.delim = Delim::kDouble;
    ResetSub();
  }

  void ResetSub() {
    c_.url = UrlPart::kStart;
    c_.url_value_in_scheme = false;
    c_.js = Js::kCode;
    c_.slash = JsSlash::kRegexp;
    c_.js_escape = false;
    c_.js_escape_cr = false;
    c_.js_start = false;
    c_.js_word_after_dot = false;
    c_.js_dashes = 0;
    c_.js_word.clear();
    c_.js_last = 0;
    c_.js_braces.clear();
  }

  void StartValue(Delim delim) {
    c_.st = St::kAttrValue;
    c_.delim = delim;
    ResetSub();
  }

  void EndOfTag() {
    const std::string tag = c_.tag;
    const bool end_tag = c_.end_tag;
    c_ = Context();
    if (end_tag) return;
    if (tag == "script") {
      c_.st = St::kScript;
      c_.js_start = true;
    } else if (tag == "style") {
      c_.st = St::kStyle;
    } else if (tag == "title" || tag == "textarea") {
      c_.st = St::kRcdata;
    } else if (tag == "xmp" || tag == "iframe" || tag == "noembed" || tag == "noframes") {
      c_.st = St::kRawText;
    } else if (tag == "plaintext") {
      c_.st = St::kPlaintext;
    } else {
      return;
    }
    c_.tag = tag;
  }

  bool MatchesEndTagPrefix(std::string_view s) const {
    // s (starting with '<') against "</" + tag, case-insensitively.
    const std::string full = "</" + c_.tag;
    for (size_t k = 0; k < s.size() && k < full.size(); ++k) {
      if (Lower(s[k]) != full[k]) return false;
    }
    return true;
  }

  // The position of the "</tag" that ends the raw-text element, or npos.
  size_t FindEndTag(std::string_view s, size_t from) const {
    const size_t n = c_.tag.size() + 2;
    for (size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 1)) {
      if (p + n < s.size() && MatchesEndTagPrefix(s.substr(p, n)) &&
          (IsHtmlSpace(s[p + n]) || s[p + n] == '/' || s[p + n] == '>')) {
        return p;
      }
    }
    return std::string_view::npos;
  }

  // True when the text ends in "</", "</ti", ... or "</title": what follows
  // could complete an end tag.
  bool EndsInPartialEndTag(std::string_view body) const {
    const size_t n = c_.tag.size() + 2;
    for (size_t k = 2; k <= n && k <= body.size(); ++k) {
      if (MatchesEndTagPrefix(body.substr(body.size() - k))) return true;
    }
    return false;
  }

  base::Status FeedValue(const std::string& v) {
    switch (c_.attr_kind) {
      case AttrKind::kUrl:
        return FeedUrl(v);
      case AttrKind::kJs:
        FeedJs(v);
        return base::Status::OK();
      default:
        return base::Status::OK();
    }
  }

  base::Status FeedUrl(std::string_view v) {
    for (char ch : v) {
      // A browser drops tabs and newlines anywhere in a URL.
      if (ch == '\t' || ch == '\n' || ch == '\r') continue;
      switch (c_.url) {
        case UrlPart::kStart:
          if (static_cast<unsigned char>(ch) <= 0x20) break;  // leading blanks are dropped
          if (IsAsciiAlpha(ch)) {
            c_.url = UrlPart::kSchemeOrPath;
          } else if (ch == '?' || ch == '#') {
            c_.url = UrlPart::kQuery;
          } else {
            c_.url = UrlPart::kPath;
          }
          break;
        case UrlPart::kSchemeOrPath:
          if (ch == ':' && c_.url_value_in_scheme) {
            return base::Status::Error("a ':' right after an inserted value could complete a URL scheme");
          }
          if (ch == '?' || ch == '#') {
            c_.url = UrlPart::kQuery;
            c_.url_value_in_scheme = false;
          } else if (!(IsAsciiAlpha(ch) || IsAsciiDigit(ch) || ch == '+' || ch == '-' || ch == '.')) {
            c_.url = UrlPart::kPath;
            c_.url_value_in_scheme = false;
          }
          break;
        case UrlPart::kPath:
          if (ch == '?' || ch == '#') c_.url = UrlPart::kQuery;
          break;
        case UrlPart::kQuery:
          break;
      }
    }
    return base::Status::OK();
  }

  static bool IsJsIdent(char ch) {
    return IsAsciiAlpha(ch) || IsAsciiDigit(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
  }

  // The length of the line terminator at s[i] (LF, CR, U+2028, U+2029), or 0.
  static size_t LineTerminatorAt(std::string_view s, size_t i) {
    if (s[i] == '\n' || s[i] == '\r') return 1;
    if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return 3;
    return 0;
  }

  // The length of the JavaScript white space or line terminator at s[i],
  // non-ASCII ones included (they end a word as a blank does), or 0.
  static size_t JsSpaceAt(std::string_view s, size_t i) {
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

  // A '/' in code: division, a regular expression, or (when either could
  // be) the end of what can be known about this script.
  void Slash() {
    switch (c_.slash) {
      case JsSlash::kRegexp: c_.js = Js::kRegexp; break;
      case JsSlash::kDivOp: c_.slash = JsSlash::kRegexp; break;
      case JsSlash::kUnknown: c_.js = Js::kLost; break;
    }
  }

  void FeedJs(std::string_view s) {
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
          if (!c_.js_word.empty()) {
            c_.slash = SlashAfterWord(c_.js_word, c_.js_word_after_dot);
            c_.js_word.clear();
            c_.js_word_after_dot = false;
          }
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
              c_.js = Js::kSlash;
            } else if (s[i + 1] == '/') {
              c_.js = Js::kLineComment;
              ++i;
            } else if (s[i + 1] == '*') {
              c_.js = Js::kBlockComment;
              ++i;
            } else {
              Slash();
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
          if (ch == '/') {
            c_.js = Js::kLineComment;
            ++i;
          } else if (ch == '*') {
            c_.js = Js::kBlockComment;
            ++i;
          } else {
            Slash();
          }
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

  Context& c_;
};

// Settles what a context's last word means, so that branch ends compare.
void Settle(Context* c) {
  if (!c->js_word.empty()) {
    c->slash = SlashAfterWord(c->js_word, c->js_word_after_dot);
    c->js_word.clear();
    c->js_word_after_dot = false;
  }
}

// The context after {{if}}: both branch ends must agree, but for what a
// following '/' in JavaScript would mean.
std::optional<Context> Join(Context a, Context b) {
  Settle(&a);
  Settle(&b);
  if (a.js_last != b.js_last) a.js_last = b.js_last = 0;
  // A "#!" next is a comment in one branch and a syntax error in the other.
  a.js_start = b.js_start = a.js_start || b.js_start;
  a.js_dashes = b.js_dashes = std::max(a.js_dashes, b.js_dashes);
  if (a == b) return a;
  // A URL whose start or path differs by branch: what follows is read as
  // a path whose scheme may not be settled yet (':' in a value encoded, a
  // literal ':' refused).
  if (a.st == St::kAttrValue && a.attr_kind == AttrKind::kUrl && a.url != b.url &&
      a.url != UrlPart::kQuery && b.url != UrlPart::kQuery) {
    a.url = b.url = UrlPart::kSchemeOrPath;
    a.url_value_in_scheme = b.url_value_in_scheme = true;
    if (a == b) return a;
  }
  if (a.slash != b.slash) {
    b.slash = a.slash;
    if (a == b) {
      a.slash = JsSlash::kUnknown;
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiling the tree into the list of operations.

class PageCompiler {
 public:
  explicit PageCompiler(const std::string& name) : name_(name) {}

  base::Status Compile(const std::vector<Node>& root, std::vector<PageTemplate::Op>* ops) {
    Context c;
    base::Status status = Walk(root, &c);
    if (!status.ok()) return status;
    Settle(&c);
    if (c.st != St::kText) {
      return base::Status::Error(Prefix(name_, last_line_) + "the template ends in " + Describe(c) +
                                 " instead of element text");
    }
    *ops = std::move(ops_);
    return base::Status::OK();
  }

 private:
  using Op = PageTemplate::Op;

  base::Status Walk(const std::vector<Node>& nodes, Context* c) {
    for (const Node& node : nodes) {
      last_line_ = node.line;
      switch (node.kind) {
        case Node::Kind::kText: {
          if (pending_quote_ != kNone) {
            const char first = node.text[0];
            if (IsHtmlSpace(first) || first == '>') ops_[pending_quote_].quote_if_empty = true;
            pending_quote_ = kNone;
          }
          size_t offset = 0;
          base::Status status = HtmlReader(c).Feed(node.text, &offset);
          last_line_ = node.line + static_cast<int>(std::count(node.text.begin(), node.text.end(), '\n'));
          if (!status.ok()) {
            const int line = node.line + static_cast<int>(std::count(
                                             node.text.begin(),
                                             node.text.begin() + static_cast<ptrdiff_t>(std::min(offset, node.text.size())), '\n'));
            return base::Status::Error(Prefix(name_, line) + status.message());
          }
          AddLiteral(node.text);
          break;
        }
        case Node::Kind::kField: {
          pending_quote_ = kNone;
          Op op;
          op.kind = Op::Kind::kEmit;
          op.field = node.field;
          bool at_unquoted_start = false;
          base::Status status = HtmlReader(c).Hole(&op.escaper, &op.outer, &at_unquoted_start);
          if (!status.ok()) {
            return base::Status::Error(Prefix(name_, node.line) + "\"" + Shorten(node.text) + "\": " +
                                       status.message());
          }
          if (at_unquoted_start) pending_quote_ = ops_.size();
          ops_.push_back(std::move(op));
          break;
        }
        case Node::Kind::kIf: {
          pending_quote_ = kNone;
          const size_t jump_if = ops_.size();
          Op test;
          test.kind = Op::Kind::kJumpIfEmpty;
          test.field = node.field;
          ops_.push_back(test);
          Context then_end = *c;
          base::Status status = Walk(node.then_nodes, &then_end);
          if (!status.ok()) return status;
          pending_quote_ = kNone;
          Context else_end = *c;
          if (node.has_else) {
            const size_t jump = ops_.size();
            Op op;
            op.kind = Op::Kind::kJump;
            ops_.push_back(std::move(op));
            Label(jump_if);
            status = Walk(node.else_nodes, &else_end);
            if (!status.ok()) return status;
            pending_quote_ = kNone;
            Label(jump);
          } else {
            Label(jump_if);
          }
          std::optional<Context> joined = Join(then_end, else_end);
          if (!joined) {
            return base::Status::Error(Prefix(name_, node.line) + "the branches of \"" + Shorten(node.text) +
                                       "\" end in different contexts: " + Describe(then_end) + " and " +
                                       Describe(else_end));
          }
          *c = std::move(*joined);
          break;
        }
      }
    }
    return base::Status::OK();
  }

  void AddLiteral(const std::string& text) {
    if (!ops_.empty() && ops_.back().kind == Op::Kind::kLiteral && ops_.size() != label_) {
      ops_.back().text += text;
      return;
    }
    Op op;
    op.text = text;
    ops_.push_back(std::move(op));
  }

  // Points the jump at `index` to the next operation.
  void Label(size_t index) {
    ops_[index].target = ops_.size();
    label_ = ops_.size();
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  const std::string& name_;
  std::vector<Op> ops_;
  size_t label_ = kNone;          // an operation index a jump lands on
  size_t pending_quote_ = kNone;  // an unquoted-start placeholder awaiting the next text
  int last_line_ = 1;
};

PageTemplate::PageTemplate(std::vector<Op> ops) : ops_(std::move(ops)) {}

PageTemplate::~PageTemplate() = default;

base::Result<std::shared_ptr<const PageTemplate>> PageTemplate::Parse(std::string_view text,
                                                                     const std::string& name) {
  base::Result<std::shared_ptr<const PageTemplate>> result;
  std::vector<Token> tokens;
  result.status = Lexer(text, name).Run(&tokens);
  if (!result.ok()) return result;
  std::vector<Node> root;
  result.status = BuildTree(tokens, name, &root);
  if (!result.ok()) return result;
  std::vector<Op> ops;
  result.status = PageCompiler(name).Compile(root, &ops);
  if (!result.ok()) return result;
  result.value = std::shared_ptr<const PageTemplate>(new PageTemplate(std::move(ops)));
  return result;
}

namespace {

void AppendEscaped(std::string_view v, Escaper escaper, Outer outer, std::string* out) {
  std::string inner;
  std::string_view layer = v;
  switch (escaper) {
    case Escaper::kHtml:
      break;
    case Escaper::kUrlStart:
      AppendUrlNormalized(IsSafeUrl(v) ? v : kUnsafeUrlPlaceholder, &inner);
      layer = inner;
      break;
    case Escaper::kUrlSchemeOrPath:
    case Escaper::kUrlPath:
      AppendUrlPathEscaped(v, escaper == Escaper::kUrlSchemeOrPath, &inner);
      layer = inner;
      break;
    case Escaper::kUrlQuery:
      AppendUrlQueryEscaped(v, &inner);
      layer = inner;
      break;
    case Escaper::kJsValue:
      inner.push_back('"');
      AppendJsStringEscaped(v, &inner);
      inner.push_back('"');
      layer = inner;
      break;
    case Escaper::kJsString:
      AppendJsStringEscaped(v, &inner);
      layer = inner;
      break;
  }
  switch (outer) {
    case Outer::kRaw: out->append(layer); break;
    case Outer::kHtml: AppendHtmlEscaped(layer, out); break;
    case Outer::kUnquoted: AppendHtmlUnquotedEscaped(layer, out); break;
  }
}

}  // namespace

base::Status PageTemplate::Execute(const TemplateData& data, std::string* out) const {
  std::string_view values[std::size(kFieldNames)];
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    auto it = data.find(std::string(kFieldNames[i]));
    if (it != data.end()) values[i] = it->second;
  }
  for (size_t pc = 0; pc < ops_.size();) {
    const Op& op = ops_[pc];
    switch (op.kind) {
      case Op::Kind::kLiteral:
        out->append(op.text);
        ++pc;
        break;
      case Op::Kind::kEmit: {
        const std::string_view v = values[static_cast<size_t>(op.field)];
        if (v.empty() && op.quote_if_empty) {
          out->append("\"\"");
        } else {
          AppendEscaped(v, op.escaper, op.outer, out);
        }
        ++pc;
        break;
      }
      case Op::Kind::kJumpIfEmpty:
        pc = values[static_cast<size_t>(op.field)].empty() ? op.target : pc + 1;
        break;
      case Op::Kind::kJump:
        pc = op.target;
        break;
    }
  }
  return base::Status::OK();
}

// ---------------------------------------------------------------------------
// LoadFile and its cache.

namespace {

struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const FileKey&) const = default;
};

struct CacheEntry {
  FileKey key;
  std::shared_ptr<const PageTemplate> tmpl;
};

std::mutex cache_mu;
std::unordered_map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::unordered_map<std::string, CacheEntry>();
  return *cache;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = Lower(text[0]);
  return text;
}

}  // namespace

base::Result<std::shared_ptr<const PageTemplate>> PageTemplate::LoadFile(const std::string& path) {
  base::Result<std::shared_ptr<const PageTemplate>> result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.status = base::Status::Error("open " + path + ": " + ErrnoText(errno));
    return result;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.status = base::Status::Error("stat " + path + ": " + ErrnoText(errno));
    return result;
  }
  const FileKey key{st.st_dev, st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.key == key) {
      result.value = it->second.tmpl;
      return result;
    }
  }
  std::string text;
  if (const int err = base::ReadAll(fd, &text); err != 0) {
    result.status = base::Status::Error("read " + path + ": " + ErrnoText(err));
    return result;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  result = Parse(text, name);
  // A file that changed while being read is not cached: its key may not
  // match what was read.
  if (!result.ok() || static_cast<off_t>(text.size()) != st.st_size) return result;
  std::lock_guard<std::mutex> lock(cache_mu);
  Cache()[path] = CacheEntry{key, result.value};
  return result;
}

}  // namespace glyphgate::page
