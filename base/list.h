// Comma lists, as the settings write them ("127.0.0.0/8, ::1, 10.1.2.3").
#pragma once

#include <string_view>
#include <vector>

namespace glyphgate::base {

// `s` without the blanks (spaces and tabs) around it.
std::string_view TrimBlanks(std::string_view s);

// The entries of a comma list, in order, each without the blanks around
// it; empty entries are left out, so "a,,b," gives {"a", "b"} and "" gives
// none. The views point into `text`.
std::vector<std::string_view> SplitCommaList(std::string_view text);

}  // namespace glyphgate::base
