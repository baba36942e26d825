// The settings file reader: the "key = value" entries of a text, as a map
// the caller owns.
//
// File format. The text is searched (not read line by line) for entries:
// an entry starts at the earliest position of a line from which any number
// of '#', then one or more name characters (ASCII letters, digits, '_', '-',
// '.', space, tab), then '=' can be read, and runs to the end of the line (a
// CR before the LF is part of it). An entry that starts with '#' is a
// comment, and so is every line whose first character other than space and
// tab is '#', whatever it holds. Otherwise the key is the text before the
// first '=' with spaces and tabs trimmed, and the value the rest with white
// space (Unicode) and then double quotes trimmed from both ends. Later
// entries replace earlier ones; keys are case-sensitive. Lines without an
// entry are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::config {

// Settings as read: key to value text.
using Map = std::map<std::string, std::string>;

// The entries of the whole file at `path`. The error names the operation,
// the path and the reason, e.g.
// "open ./glyphgate.conf: no such file or directory".
base::StatusOr<Map> ReadFile(const std::string& path);

// The entries found in `text` (the scan behind ReadFile).
Map ParseText(std::string_view text);

// conf[key], or "" when absent.
std::string Get(const Map& conf, const std::string& key);

// conf[key] read as a decimal integer: an optional '+' or '-', then digits
// only, within the signed 64-bit range. Anything else (absent, empty,
// letters, blanks, overflow) gives 0.
int64_t GetInt(const Map& conf, const std::string& key);

// `s` read the way GetInt reads a value.
int64_t ParseInt(std::string_view s);

}  // namespace glyphgate::config
