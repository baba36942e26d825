// Where the template's parser stands in the page it reads: in element text,
// a tag, an attribute value (and which part of a URL or which JavaScript
// state), a comment, a raw-text element. The HTML reader (html_reader.h)
// and the JavaScript reader (js_reader.h) move a Context along literal
// text; a placeholder's escaper is chosen from the Context it lands in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glyphgate::page {

// The HTML tokenizer's state, as a browser's: where the next byte goes.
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

// The context for people, for errors: "element text", "the start of the URL
// of attribute \"href\" in <a>", "a JavaScript string inside <script>", ...
std::string Describe(const Context& c);

// The context after an {{if}} whose branches end in `a` and `b`: they must
// agree, but for what a following '/' in JavaScript would mean (then
// unknown) and for a URL's start or path (then a path whose scheme may not
// be settled yet). None when they disagree on more.
std::optional<Context> Join(Context a, Context b);

}  // namespace glyphgate::page
