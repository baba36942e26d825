// PageTemplate: the captcha page's template engine, with contextual
// auto-escaping. A parsed template is immutable and shared between the
// threads that render it; file_cache.h loads one from a file.
//
// Syntax (anything else between "{{" and "}}" is a parse error):
//   {{.Hash}} {{.Value}} {{.From}} {{.BaseUrl}}   insert a field
//   {{.PowBits}}
//   {{if .Field}} ... {{else}} ... {{end}}       a field is true when not
//                                                empty; nesting allowed
//   {{/* comment */}}                           vanishes
//   {{- and -}}                                 trim the blanks (space, tab,
//                                               CR, LF) before / after the
//                                               action, as in "{{- .Hash -}}"
//
// Escaping: at parse time the engine reads the HTML around each
// placeholder and picks the escaper for the place it lands:
//   element text, <title>, <textarea>      HTML-escaped
//   quoted / unquoted attribute value      HTML-escaped (unquoted: blanks,
//                                          = and ` too)
//   URL attribute (href, src, action, ..., names holding "url"/"uri", and
//   to/from/by of the SVG animation elements animate, set, animateMotion,
//   animateTransform, animateColor):
//     at the start of the URL              http, https or relative only, else
//                                          "#ZgotmplZ"; normalised
//     in the path                          path-escaped
//     in the query or fragment             query-escaped
//   <script> and on* attributes            a JavaScript string: as a value
//                                          "...", inside a '...' or "..."
//                                          literal just its escaped content
// JavaScript is read as a browser reads it: a backslash before CR LF
// continues a string, U+2028/U+2029 do not end one, Unicode blanks end a
// word, a leading "#!" line is a comment.
//
// Refused (a parse error naming the template and line): a placeholder
// inside <style>, a style attribute, srcdoc/srcset, the values list of an
// SVG animation element, an attribute name, a tag name, an HTML comment or
// declaration, a JavaScript comment, template literal or regular
// expression, <xmp>/<iframe>/<noembed>/<noframes>/<plaintext>, right after
// a backslash in a JavaScript string, or right after "<", "<!" or "<!-" in
// a string inside <script>; in the content of a <meta> that has an
// http-equiv (refresh reads it as a URL; the http-equiv may come after the
// content); anywhere in a script after a '/' whose meaning the text cannot
// settle (division or regular expression: after ')', '}', "++", "--",
// "of", "yield", "await", or after {{if}} branches that disagree on it) or
// after "-->" (which can comment out its line). Also refused: {{if}}
// branches that end in different contexts; "<!--" inside <script>, also
// when {{if}} pieces put it together; an end tag such as "</script" split
// by an action; a literal ':' right after a value that could still be a
// URL scheme ("{{.From}}:x"); a template that ends inside a tag,
// attribute, comment or raw-text element.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace glyphgate::page {

// The template's data: field name ("Hash", "Value", "From", "BaseUrl",
// "PowBits") to value. A missing field reads as "".
using TemplateData = std::map<std::string, std::string>;

struct Op;  // one step of the compiled page: literal, insert, jump (program.h)

class PageTemplate {
 public:
  // Parses `text`; `name` (usually the file's base name) appears in error
  // texts as "template: <name>:<line>: ...".
  static base::StatusOr<std::shared_ptr<const PageTemplate>> Parse(std::string_view text,
                                                                  const std::string& name);

  // Appends the page for `data` to `out`. Never re-parses.
  base::Status Execute(const TemplateData& data, std::string* out) const;

  ~PageTemplate();

 private:
  explicit PageTemplate(std::vector<Op> ops);

  std::vector<Op> ops_;
};

}  // namespace glyphgate::page
