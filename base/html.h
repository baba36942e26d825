// HTML escaping of text that goes into a page.
//
// Element text, RCDATA and quoted attribute values: & < > " ' become
// &amp; &lt; &gt; &#34; &#39;, and NUL becomes U+FFFD (a parser would
// drop or replace it anyway; this way what is shown is decided here).
// Unquoted attribute values need more: every byte that could end the value
// or change how it reads (the blanks, '=', '`') also becomes a numeric
// character reference.
#pragma once

#include <string>
#include <string_view>

namespace glyphgate::base {

// Appends `s`, escaped for element text or a quoted attribute value.
void AppendHtmlEscaped(std::string_view s, std::string* out);

// Appends `s`, escaped for an unquoted attribute value.
void AppendHtmlUnquotedEscaped(std::string_view s, std::string* out);

// `s` escaped for element text or a quoted attribute value.
std::string HtmlEscape(std::string_view s);

}  // namespace glyphgate::base
