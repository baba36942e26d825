// The errors a template's parse reports. Each names the template and the
// line it points at, "template: <name>:<line>: <what>", so an operator can
// go straight to the place; the text is the whole message a log shows.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::page {

// "template: <name>:<line>: <what>", as an invalid-argument error.
base::Status ParseError(const std::string& name, int line, std::string_view what);

// Template text fit to quote inside an error's single line: line breaks and
// tabs become spaces, and past 60 bytes it is cut to 57 and "...".
std::string Shorten(std::string_view text);

// The line `offset` of `text` stands on, when `text` starts on `first_line`.
int LineAt(std::string_view text, size_t offset, int first_line);

}  // namespace glyphgate::page
