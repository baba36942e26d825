/*
 * Splits template text into tokens: literal text, and one token per action between "{{" and "}}".
 * Run finds each "{{", applies a "{{- " trim to the text token before it, and skips a comment
 * action whole. Any other action body goes to AddAction, which splits it into words and maps them
 * to a field, if, else or end token. Line must be called with offsets that never decrease, and the
 * first error stops lexing.
 */
#include "page/lexer.h"

#include <algorithm>
#include <optional>

#include "page/chars.h"
#include "page/error.h"

namespace glyphgate::page {
namespace {

// Matches only a dot followed by an exact name, so ".Hash" gives kHash while "Hash" or ".hash"
// give nothing. The loop index is cast to Field, which holds only while kFieldNames lists the
// names in enum order.
std::optional<Field> LookUpField(std::string_view word) {
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (word.size() == kFieldNames[i].size() + 1 && word[0] == '.' && word.substr(1) == kFieldNames[i]) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

class Lexer {
 public:
  Lexer(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  base::Status Run(std::vector<Token>* tokens) {
    size_t pos = 0;
    while (pos < text_.size()) {
      const size_t open = text_.find("{{", pos);
      if (open == std::string_view::npos) {
        AddText(tokens, text_.substr(pos), Line(pos));
        break;
      }
      AddText(tokens, text_.substr(pos, open - pos), Line(pos));
      const int line = Line(open);
      size_t p = open + 2;
      // A left trim needs a blank after the dash, so "{{-3}}" is not one. It strips only the token
      // just before, and only if that token is text; a text token made all blank stays as an empty
      // literal.
      if (p + 1 < text_.size() && text_[p] == '-' && IsBlank(text_[p + 1])) {
        p += 2;
        if (!tokens->empty() && tokens->back().kind == Token::Kind::kText) {
          std::string& t = tokens->back().text;
          while (!t.empty() && IsBlank(t.back())) t.pop_back();
        }
      }
      size_t end;          // just past the closing "}}"
      bool trim_right = false;
      size_t q = p;
      while (q < text_.size() && IsBlank(text_[q])) ++q;
      if (text_.substr(q).starts_with("/*")) {
        const size_t close = text_.find("*/", q + 2);
        if (close == std::string_view::npos) return Fail(line, "unclosed comment");
        size_t r = close + 2;
        while (r < text_.size() && IsBlank(text_[r])) ++r;
        if (text_.substr(r).starts_with("}}")) {
          end = r + 2;
        } else if (r > close + 2 && text_.substr(r).starts_with("-}}")) {
          end = r + 3;
          trim_right = true;
        } else {
          return Fail(line, "comment ends before closing delimiter");
        }
      } else {
        // The first "}}" after the opening ends a non-comment action, so such an action cannot
        // contain "}}".
        const size_t close = text_.find("}}", p);
        if (close == std::string_view::npos) {
          return Fail(line, "unclosed action \"" + Shorten(text_.substr(open, 40)) + "\"");
        }
        std::string_view body = text_.substr(p, close - p);
        // The dash is dropped and the blank before it kept, which AddAction's word splitting
        // ignores. Example: "{{ .Hash -}}" gives body " .Hash " with trim_right set.
        if (body.size() >= 2 && body.back() == '-' && IsBlank(body[body.size() - 2])) {
          body.remove_suffix(1);
          trim_right = true;
        }
        end = close + 2;
        base::Status status = AddAction(tokens, body, text_.substr(open, end - open), line);
        if (!status.ok()) return status;
      }
      // Blanks after a right trim are skipped before the next text is cut, so they never become
      // part of a text token.
      pos = end;
      if (trim_right) {
        while (pos < text_.size() && IsBlank(text_[pos])) ++pos;
      }
    }
    return base::Status::OK();
  }

 private:
  // The line of `offset`; offsets only grow, so the text is counted once.
  int Line(size_t offset) {
    // Example: for "a\nb{{", Line(0) gives 1, then Line(3) counts the one newline in offsets 0 to
    // 2 and gives 2.
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<ptrdiff_t>(line_pos_),
                                         text_.begin() + static_cast<ptrdiff_t>(offset), '\n'));
    line_pos_ = offset;
    return line_;
  }

  base::Status Fail(int line, const std::string& what) const { return ParseError(name_, line, what); }

  static void AddText(std::vector<Token>* tokens, std::string_view text, int line) {
    // Empty text between two adjacent actions adds no token, which is why a left trim right after
    // another action finds no text to strip.
    if (text.empty()) return;
    tokens->push_back(Token{Token::Kind::kText, line, std::string(text)});
  }

  base::Status AddAction(std::vector<Token>* tokens, std::string_view body, std::string_view source,
                         int line) {
    std::vector<std::string_view> words;
    for (size_t i = 0; i < body.size();) {
      if (IsBlank(body[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < body.size() && !IsBlank(body[j])) ++j;
      words.push_back(body.substr(i, j - i));
      i = j;
    }
    const std::string quoted = "\"" + Shorten(source) + "\"";
    if (words.empty()) return Fail(line, "empty action " + quoted);
    auto field_of = [&](std::string_view word, Field* field) -> base::Status {
      if (auto f = LookUpField(word)) {
        *field = *f;
        return base::Status::OK();
      }
      // A single dotted name that is not listed gets the list of valid fields. Anything with a
      // further dot, a pipe or parentheses gets the general message instead.
      if (word.size() > 1 && word[0] == '.' && word.find_first_of(".|()", 1) == std::string_view::npos) {
        return Fail(line, "unknown field \"" + std::string(word) +
                              "\" in " + quoted + " (fields: .Hash .Value .From .BaseUrl .PowBits .PowAlgorithm .PowMemoryKib)");
      }
      return Fail(line, "unexpected " + quoted + " (a field is one of .Hash .Value .From .BaseUrl .PowBits .PowAlgorithm .PowMemoryKib)");
    };
    // The token starts as a field token and is switched to if, else or end below. Its text is the
    // action from "{{" to "}}", kept for errors.
    Token token{Token::Kind::kField, line, std::string(source)};
    if (words[0].starts_with(".")) {
      if (words.size() != 1) return Fail(line, "unexpected " + quoted + ": pipelines and arguments are not supported");
      base::Status status = field_of(words[0], &token.field);
      if (!status.ok()) return status;
    } else if (words[0] == "if") {
      if (words.size() == 1) return Fail(line, "missing condition in " + quoted);
      if (words.size() != 2) return Fail(line, "unexpected " + quoted + ": the condition is one field");
      token.kind = Token::Kind::kIf;
      base::Status status = field_of(words[1], &token.field);
      if (!status.ok()) return status;
    } else if (words[0] == "else" && words.size() == 1) {
      token.kind = Token::Kind::kElse;
    } else if (words[0] == "end" && words.size() == 1) {
      token.kind = Token::Kind::kEnd;
    } else {
      return Fail(line, "unexpected " + quoted +
                            " (allowed: {{.Hash}} {{.Value}} {{.From}} {{.BaseUrl}} {{if .Field}} {{else}} "
                            "{{end}} {{/* comment */}})");
    }
    tokens->push_back(std::move(token));
    return base::Status::OK();
  }

  std::string_view text_;
  const std::string& name_;
  size_t line_pos_ = 0;
  int line_ = 1;
};

}  // namespace

base::StatusOr<std::vector<Token>> Lex(std::string_view text, const std::string& name) {
  std::vector<Token> tokens;
  base::Status status = Lexer(text, name).Run(&tokens);
  if (!status.ok()) return status;
  return tokens;
}

}  // namespace glyphgate::page
