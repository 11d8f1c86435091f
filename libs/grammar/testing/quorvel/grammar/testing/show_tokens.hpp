// Test support: a token list as one line of text, for failure messages of
// the notation tokenizer suites.
#pragma once

#include <string>
#include <vector>

namespace quorvel::grammar::testing {

// Each token as `display(token)` gives it, each followed by a space.
template <typename Token, typename Display>
std::string show_tokens(const std::vector<Token>& tokens, Display display) {
  std::string out;
  for (const Token& t : tokens) out += display(t) + " ";
  return out;
}

// The same with the token's own display().
template <typename Token>
std::string show_tokens(const std::vector<Token>& tokens) {
  return show_tokens(tokens, [](const Token& t) { return t.display(); });
}

}  // namespace quorvel::grammar::testing
