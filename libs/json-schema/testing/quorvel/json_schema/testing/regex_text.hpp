// Test support: run the regex texts that the JSON Schema lowering writes into
// GrammarExpr::Regex terminals, through the lexer's own dialect.
//
//   RegexText r("(1[2-7])");
//   EXPECT_TRUE(r.matches("15"));   // full match, as a terminal matches
//
// The text must be a well-formed pattern of the dialect (the strict check
// passes); it is parsed in byte mode and compiled into a lexer DFA once, so a
// test can probe thousands of strings cheaply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::json_schema::testing {

class RegexText {
 public:
  explicit RegexText(std::string_view text) : text_(text) {
    if (auto why = lexer::parse_lexer_regex(text)) {
      throw std::runtime_error("not a well-formed regex: " + *why + " in " + text_);
    }
    auto expr = lexer::parse_pattern_or_literal(text, /*utf8=*/false);
    if (!expr) throw std::runtime_error(expr.error().message());
    auto compiled = lexer::single_expr_path(*expr);
    if (!compiled) throw std::runtime_error(compiled.error().message());
    dfa_ = std::make_shared<const lexer::LexerDfa>(std::move(compiled->dfa));
  }

  // Whether the whole of `s` is in the pattern's language.
  bool matches(std::string_view s) const {
    if (dfa_->num_states() == 0) return false;
    std::uint32_t state = 0;
    for (unsigned char b : s) {
      auto t = dfa_->state(state).transition(b);
      if (!t) return false;
      state = *t;
    }
    return dfa_->state(state).finalizers.contains(0);
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::shared_ptr<const lexer::LexerDfa> dfa_;
};

}  // namespace quorvel::json_schema::testing
