// The escapers of the page template engine for URLs and scripts: each
// appends a value to `out` made safe for one place in an HTML page. The
// HTML layer around them is base/html.h's. The template engine decides at
// parse time which of them (and in which order) a placeholder needs.
#pragma once

#include <string>
#include <string_view>

namespace glyphgate::page {

// What replaces a URL that would open an unsafe scheme (javascript:, data:,
// ...). It is a fragment-only URL: following it does nothing.
inline constexpr std::string_view kUnsafeUrlPlaceholder = "#ZgotmplZ";

// True when `url`, taken as a whole URL, opens a relative address or one
// with the scheme http or https (case-insensitive, leading blanks and
// control characters ignored).
bool IsSafeUrl(std::string_view url);

// A whole URL, normalised: bytes outside the unreserved and reserved URL
// characters are percent-encoded; a '%' that starts a valid escape is kept.
void AppendUrlNormalized(std::string_view s, std::string* out);

// A piece of a URL path: everything a path segment cannot hold as it stands
// ('%', '?', '#', blanks, quotes, non-ASCII, ...) is percent-encoded. With
// `escape_colon`, ':' is encoded too (the piece could otherwise complete a
// scheme).
void AppendUrlPathEscaped(std::string_view s, bool escape_colon, std::string* out);

// A query or fragment component: everything except the unreserved
// characters A-Z a-z 0-9 - . _ ~ is percent-encoded.
void AppendUrlQueryEscaped(std::string_view s, std::string* out);

// The content of a JavaScript string literal (either quote): quotes,
// backslash, '/', <, >, &, =, +, `, control characters, line terminators
// (including U+2028 and U+2029) become \uXXXX (or \/); invalid UTF-8 becomes
// \ufffd. The result holds none of the characters it escapes.
void AppendJsStringEscaped(std::string_view s, std::string* out);

// Decodes the character references of an HTML attribute value that matter
// to the engine's reading of URLs and scripts (numeric references and the
// named ones for ASCII punctuation, blanks and the non-breaking space);
// other text is copied unchanged.
std::string DecodeHtmlAttribute(std::string_view s);

}  // namespace glyphgate::page
