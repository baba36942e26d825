// Reading a page's literal HTML as a browser does, to know where each
// placeholder lands and how to escape it there. Element text, tags,
// attribute names and values (a URL, an event handler's JavaScript, ...),
// comments and raw-text elements move a Context (context.h); character
// references in attribute values are decoded first, as the browser does.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"
#include "page/context.h"
#include "page/program.h"

namespace glyphgate::page {

// Moves `c` along the literal text `s`. An error (InvalidArgument) is text
// the engine cannot follow safely ("<!--" inside <script>, an end tag split
// by an action, ...); *error_offset is then where in `s` it stands.
base::Status ReadHtml(std::string_view s, Context* c, size_t* error_offset);

// How a value inserted where `c` stands is escaped.
struct Placement {
  Escaper escaper = Escaper::kHtml;
  Outer outer = Outer::kHtml;
  // The value opens an unquoted attribute value; when it is empty and the
  // next text ends the value, the page needs "" there.
  bool at_unquoted_start = false;
};

// The escaping for a value at `c`, moving `c` past the value; an error
// (InvalidArgument, "cannot escape a value ...") where no escaping is safe.
base::StatusOr<Placement> PlaceValue(Context* c);

}  // namespace glyphgate::page
