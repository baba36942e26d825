// The tokens of a template nested by {{if}} ... {{else}} ... {{end}}.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "page/lexer.h"
#include "page/program.h"

namespace glyphgate::page {

struct Node {
  enum class Kind { kText, kField, kIf };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;  // kText: the literal; others: the action as written
  Field field = Field::kHash;
  std::vector<Node> then_nodes;  // kIf
  std::vector<Node> else_nodes;  // kIf, after {{else}}
  bool has_else = false;
};

// The top-level nodes of `tokens`, or the first misplaced {{else}} or
// {{end}} or unclosed {{if}} (errors name `name` and the line).
base::StatusOr<std::vector<Node>> BuildTree(const std::vector<Token>& tokens, const std::string& name);

}  // namespace glyphgate::page
