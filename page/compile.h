// Compiling a template's tree into its operations (program.h). The HTML
// around each placeholder is read here, once, and the escaper for the place
// it lands in is recorded in its operation.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "page/program.h"
#include "page/tree.h"

namespace glyphgate::page {

// The operations of the template `root`, or the first place the engine
// cannot escape safely, or branches of an {{if}} that end in different
// contexts, or a template that ends outside element text. Errors name
// `name` and the line (error.h).
base::StatusOr<std::vector<Op>> Compile(const std::vector<Node>& root, const std::string& name);

}  // namespace glyphgate::page
