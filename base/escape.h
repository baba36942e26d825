// EscapeLogText: client text made safe to put inside one log line.
//
// A visitor controls the query, the form, the path and the headers. Written
// as they came, a "\n" in any of them starts a forged record of the
// visitor's own, and a "\r" or an escape sequence can rewrite what a
// terminal shows. So every value that came from a client is passed through
// EscapeLogText before it reaches a log line:
//   - "\n", "\r", "\t" become the two characters \n, \r, \t;
//   - every other control character (C0, DEL, and the C1 controls U+0080 to
//     U+009F, NEL among them) and the Unicode line and paragraph separators
//     U+2028, U+2029 become \xNN, one per byte;
//   - a byte that is not part of valid UTF-8 becomes \xNN, so the line stays
//     valid UTF-8 for the writers that encode it (JSON over a socket);
//   - a backslash becomes \\, so an escape in the log always means the
//     client sent that control, never the four characters "\x0a".
// Everything else, Chinese text included, is kept as it is. The result
// never holds a byte below 0x20 or 0x7F, so one record stays one line.
#pragma once

#include <string>
#include <string_view>

namespace glyphgate::base {

std::string EscapeLogText(std::string_view text);

}  // namespace glyphgate::base
