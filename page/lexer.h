// The template syntax read into tokens: literal text, and the actions
// between "{{" and "}}" ({{.Field}}, {{if .Field}}, {{else}}, {{end}};
// comments vanish). "{{- " and " -}}" trim the blanks next to the action
// here, so the tokens carry the text as it will be written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "page/program.h"

namespace glyphgate::page {

struct Token {
  enum class Kind { kText, kField, kIf, kElse, kEnd };
  Kind kind;
  int line;          // where the token starts, from 1
  std::string text;  // kText: the literal; others: the action as written
  Field field = Field::kHash;  // kField, kIf
};

// The tokens of `text`, or the first syntax error, which names `name` and
// the line (error.h).
base::StatusOr<std::vector<Token>> Lex(std::string_view text, const std::string& name);

}  // namespace glyphgate::page
