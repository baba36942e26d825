/*
 * Formats template parse errors and the text they quote. ParseError builds the "template:
 * name:line: what" status, Shorten fits text on one line, and LineAt counts newlines to find a
 * line.
 */
#include "page/error.h"

#include <algorithm>

namespace glyphgate::page {

base::Status ParseError(const std::string& name, int line, std::string_view what) {
  return base::Status::InvalidArgument("template: " + name + ":" + std::to_string(line) + ": " +
                                       std::string(what));
}

std::string Shorten(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  // E.g. 70 bytes become their first 57 plus "...", 60 in all.
  if (out.size() > 60) out = out.substr(0, 57) + "...";
  return out;
}

int LineAt(std::string_view text, size_t offset, int first_line) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  return first_line + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace glyphgate::page
