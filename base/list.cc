/*
 * Splits settings text into comma-separated entries trimmed of spaces and tabs, returning views
 * into the input.
 */
#include "base/list.h"

namespace glyphgate::base {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitCommaList(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= visits the piece after the last comma; "a," checks "a" and then an empty tail, which is
  // dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = TrimBlanks(text.substr(start, comma - start));
    start = comma + 1;
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

}  // namespace glyphgate::base
