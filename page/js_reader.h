// Reading JavaScript as a browser does, far enough to know where a value
// may go: code, a string, a template literal, a comment, a regular
// expression, and what a '/' would start. A backslash before CR LF
// continues a string, U+2028/U+2029 do not end one, Unicode blanks end a
// word, a leading "#!" line is a comment. Past a '/' whose meaning the text
// cannot settle, or past "-->", the reader gives up (Js::kLost) and the
// rest of the script can hold no value.
#pragma once

#include <string_view>

#include "page/context.h"

namespace glyphgate::page {

// Moves `c` (in a script or an event handler's value) along `s`.
void FeedJs(std::string_view s, Context* c);

// Decides what the word being read (if any) means for a following '/', as
// the next non-word character would: two contexts that differ only in how
// far a word has been read then compare equal.
void SettleWord(Context* c);

}  // namespace glyphgate::page
