/*
 * Describes a Context in words for template errors and merges the contexts at the two ends of an
 * {{if}}. Describe picks a phrase from the tokenizer state and, inside an attribute value, from
 * its kind, URL part or JavaScript state, naming the tag and the attribute. Join first makes both
 * sides agree on fields whose difference does not matter after the join, then compares them.
 * Before it gives up, it tries two fallbacks: one for the part of a URL and one for what a '/'
 * would start.
 */
#include "page/context.h"

#include <algorithm>

#include "page/js_reader.h"

namespace glyphgate::page {

std::string Describe(const Context& c) {
  auto attr = [&](std::string_view what) {
    return std::string(what) + " of attribute \"" + c.attr + "\" in <" + c.tag + ">";
  };
  // Shared by script elements and JavaScript attributes; `where` is the suffix naming which of the
  // two it is.
  auto js = [&](std::string where) -> std::string {
    switch (c.js) {
      case Js::kCode:
        // Code inside an open "${" is still described as part of the template literal around it.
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
      // Reached only for a value outside the listed enumerators, as is the final return below.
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

std::optional<Context> Join(Context a, Context b) {
  // Both sides are settled before any comparison, so an identifier still being read does not
  // decide the join.
  SettleWord(&a);
  SettleWord(&b);
  // Differing last punctuators are cleared on both sides rather than failing the join.
  if (a.js_last != b.js_last) a.js_last = b.js_last = 0;
  // A "#!" next is a comment in one branch and a syntax error in the other.
  a.js_start = b.js_start = a.js_start || b.js_start;
  // The larger dash count is kept, so a "-->" still possible after either branch is still noticed.
  a.js_dashes = b.js_dashes = std::max(a.js_dashes, b.js_dashes);
  // With the fields above aligned, identical contexts join as they are.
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
  // If the two sides differ only in what a '/' would start, the join keeps that meaning as
  // unknown; any other difference still fails.
  if (a.slash != b.slash) {
    b.slash = a.slash;
    if (a == b) {
      a.slash = JsSlash::kUnknown;
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace glyphgate::page
