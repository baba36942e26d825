// The settings file reader: a process-wide map `conf` filled from a text of
// "key = value" entries.
//
// File format. The text is searched (not read line by line) for entries:
// an entry starts at the earliest position of a line from which any number
// of '#', then one or more name characters (ASCII letters, digits, '_', '-',
// '.', space, tab), then '=' can be read, and runs to the end of the line (a
// CR before the LF is part of it). An entry that starts with '#' is a
// comment. Otherwise the key is the text before the first '=' with spaces
// and tabs trimmed, and the value the rest with white space (Unicode) and
// then double quotes trimmed from both ends. Later entries replace earlier
// ones; keys are case-sensitive. Lines without an entry are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::config {

// The settings. Filled at start-up by Parse (and the service's defaults),
// only read afterwards.
extern std::map<std::string, std::string> conf;

// Reads the whole file at `path` and stores its entries into `conf`;
// entries of `conf` the file does not name stay. The error names the
// operation, the path and the reason, e.g.
// "open ./glyphgate.conf: no such file or directory".
base::Status Parse(const std::string& path);

// Stores the entries found in `text` into `conf` (the scan behind Parse).
void ParseText(std::string_view text);

// conf[key], or "" when absent. Does not insert; safe for concurrent
// readers once start-up is over.
std::string Get(const std::string& key);

// conf[key] read as a decimal integer: an optional '+' or '-', then digits
// only, within the signed 64-bit range. Anything else (absent, empty,
// letters, blanks, overflow) gives 0.
int64_t GetInt(const std::string& key);

// `s` read the way GetInt reads a value.
int64_t ParseInt(std::string_view s);

}  // namespace glyphgate::config
