/*
 * Turns template text into a PageTemplate and renders it. Parse runs Lex, BuildTree and Compile in
 * that order and returns the first error any of them reports. Execute walks the compiled ops with
 * a program counter, reading each field once and applying the escaper pair recorded on every emit
 * op.
 */
#include "page/template.h"

#include <iterator>
#include <utility>

#include "base/html.h"
#include "page/compile.h"
#include "page/escape.h"
#include "page/lexer.h"
#include "page/program.h"
#include "page/tree.h"

namespace glyphgate::page {

namespace {

// The inner escaper writes into a scratch string, and the outer HTML layer is then applied to that
// result. A URL start rejected by IsSafeUrl is replaced by kUnsafeUrlPlaceholder before
// normalising.
void AppendEscaped(std::string_view v, Escaper escaper, Outer outer, std::string* out) {
  std::string inner;
  std::string_view layer = v;
  switch (escaper) {
    case Escaper::kHtml:
      break;
    case Escaper::kUrlStart:
      AppendUrlNormalized(IsSafeUrl(v) ? v : kUnsafeUrlPlaceholder, &inner);
      layer = inner;
      break;
    case Escaper::kUrlSchemeOrPath:
    case Escaper::kUrlPath:
      AppendUrlPathEscaped(v, escaper == Escaper::kUrlSchemeOrPath, &inner);
      layer = inner;
      break;
    case Escaper::kUrlQuery:
      AppendUrlQueryEscaped(v, &inner);
      layer = inner;
      break;
    case Escaper::kJsValue:
      inner.push_back('"');
      AppendJsStringEscaped(v, &inner);
      inner.push_back('"');
      layer = inner;
      break;
    case Escaper::kJsString:
      AppendJsStringEscaped(v, &inner);
      layer = inner;
      break;
  }
  switch (outer) {
    case Outer::kRaw: out->append(layer); break;
    case Outer::kHtml: base::AppendHtmlEscaped(layer, out); break;
    case Outer::kUnquoted: base::AppendHtmlUnquotedEscaped(layer, out); break;
  }
}

}  // namespace

PageTemplate::PageTemplate(std::vector<Op> ops) : ops_(std::move(ops)) {}

PageTemplate::~PageTemplate() = default;

base::StatusOr<std::shared_ptr<const PageTemplate>> PageTemplate::Parse(std::string_view text,
                                                                       const std::string& name) {
  base::StatusOr<std::vector<Token>> tokens = Lex(text, name);
  if (!tokens.ok()) return tokens.status();
  base::StatusOr<std::vector<Node>> root = BuildTree(*tokens, name);
  if (!root.ok()) return root.status();
  base::StatusOr<std::vector<Op>> ops = Compile(*root, name);
  if (!ops.ok()) return ops.status();
  // The constructor is private, so the object is built with new rather than make_shared.
  return std::shared_ptr<const PageTemplate>(new PageTemplate(std::move(ops).value()));
}

base::Status PageTemplate::Execute(const TemplateData& data, std::string* out) const {
  // A missing field stays an empty view, reading as "" and making {{if}} false. The views point
  // into `data`, which must outlive the call.
  std::string_view values[std::size(kFieldNames)];
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    auto it = data.find(std::string(kFieldNames[i]));
    if (it != data.end()) values[i] = it->second;
  }
  // pc either steps by one or jumps to a recorded target. The loop ends once pc reaches
  // ops_.size().
  for (size_t pc = 0; pc < ops_.size();) {
    const Op& op = ops_[pc];
    switch (op.kind) {
      case Op::Kind::kLiteral:
        out->append(op.text);
        ++pc;
        break;
      case Op::Kind::kEmit: {
        const std::string_view v = values[static_cast<size_t>(op.field)];
        // Only an empty value with the flag set is replaced by a literal pair of quotes. Any other
        // empty value goes through AppendEscaped.
        if (v.empty() && op.quote_if_empty) {
          out->append("\"\"");
        } else {
          AppendEscaped(v, op.escaper, op.outer, out);
        }
        ++pc;
        break;
      }
      case Op::Kind::kJumpIfEmpty:
        // A field that is missing or set to "" jumps to target. Otherwise execution falls into the
        // then branch.
        pc = values[static_cast<size_t>(op.field)].empty() ? op.target : pc + 1;
        break;
      case Op::Kind::kJump:
        pc = op.target;
        break;
    }
  }
  return base::Status::OK();
}

}  // namespace glyphgate::page
