/*
 * Nests the flat token list by {{if}}, {{else}} and {{end}}. A stack of open {{if}} nodes decides
 * where each new node goes: the root list, or the then or else list of the innermost open {{if}}.
 * A misplaced {{else}} or {{end}}, or an {{if}} still open at the end, is reported with its line.
 */
#include "page/tree.h"

#include "page/error.h"

namespace glyphgate::page {
namespace {

// Copies line, text and field whatever the kind, so a text node carries the token's default field.
Node MakeNode(Node::Kind kind, const Token& t) {
  Node node;
  node.kind = kind;
  node.line = t.line;
  node.text = t.text;
  node.field = t.field;
  return node;
}

}  // namespace

base::StatusOr<std::vector<Node>> BuildTree(const std::vector<Token>& tokens, const std::string& name) {
  std::vector<Node> root;
  struct Open {
    Node* node;
    bool in_else;
  };
  std::vector<Open> stack;
  auto current = [&]() -> std::vector<Node>* {
    if (stack.empty()) return &root;
    return stack.back().in_else ? &stack.back().node->else_nodes : &stack.back().node->then_nodes;
  };
  // Nodes live in vectors that may grow; keep the open {{if}} nodes stable by
  // building children before the parent vector changes again (a child vector
  // only grows while its parent is the innermost open node).
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::kText:
        current()->push_back(MakeNode(Node::Kind::kText, t));
        break;
      case Token::Kind::kField:
        current()->push_back(MakeNode(Node::Kind::kField, t));
        break;
      case Token::Kind::kIf: {
        std::vector<Node>* nodes = current();
        nodes->push_back(MakeNode(Node::Kind::kIf, t));
        // The address is taken after push_back, so it points at the node's final place in its
        // vector.
        stack.push_back(Open{&nodes->back(), false});
        break;
      }
      case Token::Kind::kElse:
        if (stack.empty()) return ParseError(name, t.line, "unexpected {{else}} outside {{if}}");
        if (stack.back().in_else) {
          return ParseError(name, t.line,
                            "unexpected second {{else}} in \"" + Shorten(stack.back().node->text) + "\" of line " +
                                std::to_string(stack.back().node->line));
        }
        // has_else is set even when the else branch stays empty, as in "{{if
        // .Hash}}a{{else}}{{end}}".
        stack.back().in_else = true;
        stack.back().node->has_else = true;
        break;
      case Token::Kind::kEnd:
        if (stack.empty()) return ParseError(name, t.line, "unexpected {{end}} outside {{if}}");
        // Popping makes later nodes join the enclosing list again.
        stack.pop_back();
        break;
    }
  }
  if (!stack.empty()) {
    // Only the innermost unclosed {{if}} is named, at its own line rather than at the end of the
    // text.
    return ParseError(name, stack.back().node->line,
                      "unclosed \"" + Shorten(stack.back().node->text) + "\": missing {{end}}");
  }
  return root;
}

}  // namespace glyphgate::page
