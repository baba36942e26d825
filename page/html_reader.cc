/*
 * Walks a page's literal template text as a browser's HTML tokenizer would, keeping all its state
 * in a caller-owned Context so that one piece of text can end mid-tag, mid-attribute or mid-script
 * and the next piece carries on from there. ReadHtml moves the Context over literal text;
 * PlaceValue picks the Escaper and Outer for a value inserted where the Context stands, then moves
 * the Context past that value. Attribute values are decoded first, then followed as URLs (FeedUrl)
 * or JavaScript (FeedJs). Script bodies also go to FeedJs. Anything the reader cannot follow
 * safely becomes an InvalidArgument status.
 */
#include "page/html_reader.h"

#include <algorithm>
#include <iterator>

#include "page/chars.h"
#include "page/escape.h"
#include "page/js_reader.h"

namespace glyphgate::page {
namespace {

// SVG animation elements: their to/from/by set the animated attribute,
// which may be a link's href.
bool IsSvgAnimation(const std::string& tag) {
  return tag == "animate" || tag == "set" || tag == "animatemotion" || tag == "animatetransform" ||
         tag == "animatecolor";
}

// `name` arrives lowercased and is taken by value so it can be trimmed. The order of checks
// matters: "xmlns", <meta> and SVG animation names are matched whole, before any prefix is
// stripped. Examples: "xlink:href" becomes "href" and is a URL; "data-onload" becomes "onload" and
// is JavaScript; "imageurl" matches only the "url" substring test and is a URL.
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

// The end of `tail` that "<!--" starts with ("<", "<!", "<!-"), or "".
std::string_view OpenCommentPrefix(std::string_view tail) {
  // "a<!" gives "<!"; "a<b" gives "", since "<b" is not a prefix of "<!-". "x<!--" also gives "",
  // because a full "<!--" is longer than "<!-".
  const size_t lt = tail.rfind('<');
  if (lt == std::string_view::npos) return {};
  const std::string_view end = tail.substr(lt);
  return std::string_view("<!-").starts_with(end) ? end : std::string_view();
}

// Reads literal template text and moves a Context along it.
class HtmlReader {
 public:
  // The reader is built afresh for each call and owns nothing: every bit of state it keeps lives
  // in the caller's Context.
  explicit HtmlReader(Context* c) : c_(*c) {}

  // Some branches change the state without advancing `i`, so the same character is read again in
  // the new state. Running out of text in any state returns OK, and the state left in the Context
  // is where the next piece begins.
  base::Status Feed(std::string_view s, size_t* error_offset) {
    size_t i = 0;
    while (i < s.size()) {
      const char ch = s[i];
      switch (c_.st) {
        case St::kText: {
          // The contents of element text do not change how anything later is read, so the reader
          // jumps straight to the next '<'.
          const size_t lt = s.find('<', i);
          if (lt == std::string_view::npos) return base::Status::OK();
          c_.st = St::kTagOpen;
          i = lt + 1;
          break;
        }
        case St::kTagOpen:
          if (IsAsciiAlpha(ch)) {
            StartTagName(ch, false);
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
            // `i` is not advanced, so this character is read again as text; "< b" stays text.
            c_.st = St::kText;  // a lone '<' is text
          }
          break;
        case St::kEndTagOpen:
          if (IsAsciiAlpha(ch)) {
            StartTagName(ch, true);
            ++i;
          } else if (ch == '>') {
            EnterText();
            ++i;
          } else {
            // For "</1" or "</ ", nothing up to the next '>' is a tag. The character is left
            // unread for the bogus comment to scan.
            c_.st = St::kBogusComment;
          }
          break;
        case St::kTagName:
          // A '/' here (as in "<br/>") just leads into the attribute-name state, which skips it.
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
            ++i;
            break;
          }
          if (ch != '/' && ch != '=' && ch != '>') {
            c_.attr.push_back(Lower(ch));
            ++i;
            break;
          }
          [[fallthrough]];  // the name ends as it would after a blank
        case St::kAfterAttrName:
          if (ch == '/') {
            // A '/' after a name ends that attribute with no value, as in "<input disabled/>".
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
            // An unquoted value starts at this very character, so it is left for kAttrValue to
            // read.
            StartValue(Delim::kNone);
          }
          break;
        case St::kAttrValue: {
          size_t end;
          if (c_.delim == Delim::kNone) {
            // An unquoted value ends at a blank or '>'; a quoted one ends at its own quote. With
            // no end in this piece, the rest of `s` is fed and the state stays kAttrValue, so the
            // text after a placeholder continues the same value.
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
          // Only an unquoted value can end on '>', and that also closes the tag. A closing quote
          // or a blank just leaves the attribute.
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
          // The comment ends on '>' after "--" ("-->"), after "--!" ("--!>"), or when it is still
          // fresh: "<!-->" (no dash yet) and "<!--->" (one dash). A '-' does not clear
          // comment_fresh; any other character does.
          if (ch == '>' && (c_.dashes >= 2 || c_.comment_bang || (c_.comment_fresh && c_.dashes <= 1))) {
            EnterText();
          } else if (ch == '-') {
            // After "--!", a '-' counts as the first dash of a new run, so "--!-->" still closes
            // at its '>'.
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
          // Style and raw-text bodies are skipped unread, and PlaceValue refuses values inside
          // them. Rcdata bodies are skipped too, but take values as plain HTML.
          const size_t end = FindEndTag(s, i);
          const std::string_view body = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
          if (c_.st == St::kScript) {
            // "<!--" changes how the browser finds the end of the script,
            // also when {{if}} pieces put it together.
            const std::string joined = c_.script_tail + std::string(body);
            if (const size_t open = joined.find("<!--"); open != std::string::npos) {
              *error_offset = i + (open > c_.script_tail.size() ? open - c_.script_tail.size() : 0);
              return base::Status::InvalidArgument("\"<!--\" inside <script> is not supported");
            }
            // Only the last three characters can start a "<!--" that the next piece finishes, and
            // they are kept only if they are a prefix of it: a body ending in "a<" keeps "<".
            c_.script_tail = OpenCommentPrefix(std::string_view(joined).substr(joined.size() - std::min<size_t>(joined.size(), 3)));
            FeedJs(body, &c_);
          }
          if (end == std::string_view::npos) {
            // A piece ending in "</scr" could have its end tag completed by the value that
            // follows, which this reader would not see.
            if (EndsInPartialEndTag(body)) {
              *error_offset = s.size();
              return base::Status::InvalidArgument("the end tag </" + c_.tag + "> is split by an action");
            }
            return base::Status::OK();
          }
          const std::string tag = c_.tag;
          // Once the end tag is found, the whole context is reset. `i` then skips "</" and the tag
          // name, so whatever remains of the end tag (blanks, attributes, '>') is read as an end
          // tag, and its '>' returns to text.
          c_ = Context();
          c_.st = St::kTagName;
          c_.end_tag = true;
          c_.tag = tag;
          i = end + 2 + tag.size();
          break;
        }
        case St::kPlaintext:
          // Nothing ends <plaintext>, so everything after it is ignored.
          return base::Status::OK();
      }
    }
    return base::Status::OK();
  }

  // Text and rcdata keep the defaults (HTML escaping, HTML outer). A value right after "=" begins
  // an unquoted attribute value, so the attribute state is entered first and the value is treated
  // as that value's content.
  base::StatusOr<Placement> Hole() {
    Placement p;
    switch (c_.st) {
      case St::kText:
      case St::kRcdata:
        return p;
      case St::kBeforeAttrValue:
        StartValue(Delim::kNone);
        p.at_unquoted_start = true;
        [[fallthrough]];
      case St::kAttrValue:
        // Both single- and double-quoted values use the HTML outer escaping.
        p.outer = c_.delim == Delim::kNone ? Outer::kUnquoted : Outer::kHtml;
        switch (c_.attr_kind) {
          case AttrKind::kPlain:
            return p;
          case AttrKind::kUrl:
            p.escaper = UrlHole();
            return p;
          case AttrKind::kJs:
            return JsHole(p);
          case AttrKind::kMetaPragma:
            // A <meta> content is plain text unless an http-equiv makes it
            // a pragma (refresh holds a URL); one that comes later in the
            // tag is refused then.
            if (c_.attr != "content" || c_.meta_http_equiv) break;
            // Noting the hole here lets BeforeValue refuse an http-equiv that comes later in the
            // same tag.
            c_.meta_content_hole = true;
            return p;
          case AttrKind::kCss:
          case AttrKind::kHtml:
          case AttrKind::kUrlList:
            break;
        }
        break;
      case St::kScript:
        p.outer = Outer::kRaw;
        return JsHole(p);
      default:
        break;
    }
    return Refuse();
  }

 private:
  base::Status Refuse() const {
    return base::Status::InvalidArgument("cannot escape a value safely in " + Describe(c_));
  }

  // A value in a URL: what it may hold depends on the part it lands in, and
  // one at the start or in a would-be scheme leaves the scheme unsettled.
  Escaper UrlHole() {
    // A value at the start of a URL could hold a whole URL, scheme included. Marking
    // url_value_in_scheme makes FeedUrl reject a literal ':' after it: in href="{{.}}:x", the ':'
    // fails.
    switch (c_.url) {
      case UrlPart::kStart:
        c_.url = UrlPart::kSchemeOrPath;
        c_.url_value_in_scheme = true;
        return Escaper::kUrlStart;
      case UrlPart::kSchemeOrPath:
        c_.url_value_in_scheme = true;
        return Escaper::kUrlSchemeOrPath;
      case UrlPart::kPath:
        return Escaper::kUrlPath;
      case UrlPart::kQuery:
        break;
    }
    return Escaper::kUrlQuery;
  }

  // Values go into bare code or into quoted strings. Values inside ${...}, template literals,
  // regular expressions and comments are refused.
  base::StatusOr<Placement> JsHole(Placement p) {
    switch (c_.js) {
      case Js::kCode:
        if (!c_.js_braces.empty()) break;  // inside ${...} of a template literal
        return JsValue(p);
      case Js::kSlash:
        // The '/' that ended the last piece was never resolved. Only when it had to be a division
        // can a value follow it.
        if (c_.slash != JsSlash::kDivOp) break;
        c_.js = Js::kCode;
        return JsValue(p);
      case Js::kDqString:
      case Js::kSqString:
        if (c_.js_escape || c_.js_escape_cr) {
          return base::Status::InvalidArgument(
              "cannot escape a value right after a backslash in a JavaScript string");
        }
        // Inside <script>, a value after a literal "<!" could complete "<!--". The escaped value
        // holds no '<', so once the value is placed no pending prefix can reach past it.
        if (const std::string_view open = OpenCommentPrefix(c_.script_tail); c_.st == St::kScript && !open.empty()) {
          return base::Status::InvalidArgument("cannot escape a value right after \"" + std::string(open) +
                                               "\" in a <script>: it could complete \"<!--\"");
        }
        c_.script_tail.clear();
        p.escaper = Escaper::kJsString;
        return p;
      default:
        break;
    }
    return Refuse();
  }

  // A value in code stands as a string literal: an expression that a '/'
  // next divides.
  Placement JsValue(Placement p) {
    // Once placed, a value counts as a complete expression. A '/' after it divides, and the word,
    // the last character, the dash count and the hashbang check all restart after it.
    p.escaper = Escaper::kJsValue;
    c_.slash = JsSlash::kDivOp;
    c_.js_word.clear();
    c_.js_last = 0;
    c_.js_dashes = 0;
    c_.js_start = false;
    c_.script_tail.clear();
    return p;
  }

  void EnterText() { c_ = Context(); }

  // The first letter of a tag name, after "<" or "</".
  void StartTagName(char first, bool end_tag) {
    c_.st = St::kTagName;
    c_.end_tag = end_tag;
    c_.tag.assign(1, Lower(first));
  }

  // An attribute name and its '=' were read.
  base::Status BeforeValue() {
    c_.st = St::kBeforeAttrValue;
    c_.attr_kind = ClassifyAttr(c_.tag, c_.attr);
    if (c_.attr_kind == AttrKind::kMetaPragma && c_.attr == "http-equiv") {
      if (c_.meta_content_hole) {
        return base::Status::InvalidArgument(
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

  // Each attribute value starts with fresh URL and JavaScript state; a '/' at its start begins a
  // regular expression, as at the start of a script.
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

  // End tags and ordinary start tags return to plain text. The raw-text start tags keep their tag
  // name, which FindEndTag uses to find where they end; <script> also sets js_start so that a
  // leading "#!" is read as a hashbang.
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

  // Only the overlapping length is compared, so a shorter `s` matches any prefix of "</tag". The
  // tag is already lowercase.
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
    // The character after "</tag" must be present in `s` and be a blank, '/' or '>'. So
    // "</scripts" does not match, and a "</script" at the very end of the piece is left for
    // EndsInPartialEndTag.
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
    // Checks the suffixes of length 2 through n. For "title", a body ending in "</ti" matches at k
    // = 4.
    const size_t n = c_.tag.size() + 2;
    for (size_t k = 2; k <= n && k <= body.size(); ++k) {
      if (MatchesEndTagPrefix(body.substr(body.size() - k))) return true;
    }
    return false;
  }

  // Only URL and event-handler values change what a later value needs; every other kind is
  // ignored.
  base::Status FeedValue(const std::string& v) {
    switch (c_.attr_kind) {
      case AttrKind::kUrl:
        return FeedUrl(v);
      case AttrKind::kJs:
        FeedJs(v, &c_);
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
            return base::Status::InvalidArgument("a ':' right after an inserted value could complete a URL scheme");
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

  Context& c_;
};

}  // namespace

// A fresh reader each time is enough, because all state is kept in `*c`.
base::Status ReadHtml(std::string_view s, Context* c, size_t* error_offset) {
  return HtmlReader(c).Feed(s, error_offset);
}

base::StatusOr<Placement> PlaceValue(Context* c) { return HtmlReader(c).Hole(); }

}  // namespace glyphgate::page
