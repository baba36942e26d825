/*
 * Turns a template's node tree into a flat list of operations in one pass, carrying a Context
 * through the literal text so that each placeholder is given the escaper for the place it lands
 * in. Run walks the nodes: text goes through ReadHtml and is appended as merged literals, and
 * fields become kEmit operations. Each {{if}} becomes a kJumpIfEmpty, an optional kJump and two
 * branches, each compiled from its own copy of the Context and then joined. label_ marks where a
 * jump lands, so literal merging never crosses it. pending_quote_ links an unquoted-start
 * placeholder to the text that follows it.
 */
#include "page/compile.h"

#include <optional>
#include <utility>

#include "page/chars.h"
#include "page/context.h"
#include "page/error.h"
#include "page/html_reader.h"
#include "page/js_reader.h"

namespace glyphgate::page {
namespace {

class Compiler {
 public:
  // Holds a reference to the name; Compile's caller keeps that string alive for the whole call.
  explicit Compiler(const std::string& name) : name_(name) {}

  base::StatusOr<std::vector<Op>> Run(const std::vector<Node>& root) {
    Context c;
    if (base::Status status = Walk(root, &c); !status.ok()) return status;
    SettleWord(&c);
    // A template must end back in element text; one ending inside an open attribute value is
    // refused at the last line read.
    if (c.st != St::kText) {
      return ParseError(name_, last_line_, "the template ends in " + Describe(c) + " instead of element text");
    }
    return std::move(ops_);
  }

 private:
  base::Status Walk(const std::vector<Node>& nodes, Context* c) {
    for (const Node& node : nodes) {
      // Kept up to date so that the end-of-template error can point at the last line read.
      last_line_ = node.line;
      base::Status status;
      switch (node.kind) {
        case Node::Kind::kText: status = Text(node, c); break;
        case Node::Kind::kField: status = Insert(node, c); break;
        case Node::Kind::kIf: status = If(node, c); break;
      }
      if (!status.ok()) return status;
    }
    return base::Status::OK();
  }

  base::Status Text(const Node& node, Context* c) {
    // Decides the quoting of the placeholder just before this text, e.g. in <a title={{.T}}>: a
    // following blank or '>' marks that emit to write quotes when its value is empty.
    if (pending_quote_ != kNone) {
      const char first = node.text[0];
      if (IsHtmlSpace(first) || first == '>') ops_[pending_quote_].quote_if_empty = true;
      pending_quote_ = kNone;
    }
    size_t offset = 0;
    // On failure, offset is where reading stopped, and it is turned into the line of the error.
    const base::Status status = ReadHtml(node.text, c, &offset);
    // Points at the line where this text ends, whether or not the read succeeded.
    last_line_ = LineAt(node.text, node.text.size(), node.line);
    if (!status.ok()) return ParseError(name_, LineAt(node.text, offset, node.line), status.message());
    // The text is emitted unchanged; reading it only moves the context along.
    AddLiteral(node.text);
    return base::Status::OK();
  }

  base::Status Insert(const Node& node, Context* c) {
    // A placeholder right after another clears the pending quote, because the next text no longer
    // directly follows the earlier value.
    pending_quote_ = kNone;
    const base::StatusOr<Placement> placed = PlaceValue(c);
    if (!placed.ok()) {
      return ParseError(name_, node.line, "\"" + Shorten(node.text) + "\": " + placed.status().message());
    }
    // Records the index the emit below is about to take, so that the next text can patch it.
    if (placed->at_unquoted_start) pending_quote_ = ops_.size();
    Op op;
    op.kind = Op::Kind::kEmit;
    op.field = node.field;
    op.escaper = placed->escaper;
    op.outer = placed->outer;
    ops_.push_back(std::move(op));
    return base::Status::OK();
  }

  base::Status If(const Node& node, Context* c) {
    pending_quote_ = kNone;
    // Index of the test operation, whose target is filled in by Label once its landing place is
    // known.
    const size_t jump_if = ops_.size();
    Op test;
    test.kind = Op::Kind::kJumpIfEmpty;
    test.field = node.field;
    ops_.push_back(std::move(test));
    // Both branches start from a copy of the same context; without an else, else_end stays the
    // context in which the test skips the body.
    Context then_end = *c;
    if (base::Status status = Branch(node.then_nodes, &then_end); !status.ok()) return status;
    Context else_end = *c;
    if (node.has_else) {
      // The then-branch ends in an unconditional jump past the else, and the test is pointed at
      // the else's first operation.
      const size_t jump = ops_.size();
      Op op;
      op.kind = Op::Kind::kJump;
      ops_.push_back(std::move(op));
      Label(jump_if);
      if (base::Status status = Branch(node.else_nodes, &else_end); !status.ok()) return status;
      Label(jump);
    } else {
      Label(jump_if);
    }
    // E.g. a then-branch that ends in element text and an else that ends inside an attribute value
    // do not join, and the template is refused.
    std::optional<Context> joined = Join(then_end, else_end);
    if (!joined) {
      return ParseError(name_, node.line,
                        "the branches of \"" + Shorten(node.text) + "\" end in different contexts: " +
                            Describe(then_end) + " and " + Describe(else_end));
    }
    *c = std::move(*joined);
    return base::Status::OK();
  }

  // A branch of an {{if}}. An unquoted-start value at its end does not see
  // the text after the {{end}}, so it is not quoted when empty.
  base::Status Branch(const std::vector<Node>& nodes, Context* c) {
    base::Status status = Walk(nodes, c);
    pending_quote_ = kNone;
    return status;
  }

  void AddLiteral(const std::string& text) {
    // Merges adjacent text unless the next operation is a jump target: with [lit "a",
    // jump-if-empty to 2, lit "b"] and label_ = 3, appending "c" to "b" would let the jump skip
    // it.
    if (!ops_.empty() && ops_.back().kind == Op::Kind::kLiteral && ops_.size() != label_) {
      ops_.back().text += text;
      return;
    }
    Op op;
    op.text = text;
    ops_.push_back(std::move(op));
  }

  // Points the jump at `index` to the next operation.
  void Label(size_t index) {
    // The jump lands on the operation about to be pushed, and label_ records that index so
    // AddLiteral starts a new literal there.
    ops_[index].target = ops_.size();
    label_ = ops_.size();
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  const std::string& name_;
  std::vector<Op> ops_;
  size_t label_ = kNone;          // an operation index a jump lands on
  size_t pending_quote_ = kNone;  // an unquoted-start placeholder awaiting the next text
  int last_line_ = 1;
};

}  // namespace

base::StatusOr<std::vector<Op>> Compile(const std::vector<Node>& root, const std::string& name) {
  return Compiler(name).Run(root);
}

}  // namespace glyphgate::page
