// Shared helpers of the quor lowering tests: parsing a source into a block,
// and short builders for expected expressions and rules.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_import.hpp"
#include "quorvel/grammar/quor_syntax.hpp"

namespace quorvel::grammar::quor_test {

using E = GrammarExpr;

// The block of a source that must parse.
inline QuorBlock parse_ok(std::string_view source) {
  auto block = parse_quor_source(source);
  EXPECT_TRUE(block.has_value()) << source << "\n  -> "
                                 << (block ? std::string() : block.error().message());
  return block ? std::move(*block) : QuorBlock{};
}

inline E R(std::string name) { return E::ref(std::move(name)); }
inline E L(std::string bytes) { return E::literal(std::move(bytes)); }
inline E Tok(std::uint32_t id) { return E::token(id); }
inline E Seq(std::vector<E> items) { return E::sequence(std::move(items)); }
inline E Ch(std::vector<E> alternatives) { return E::choice(std::move(alternatives)); }
inline E Sub(E left, E right) { return E::subtract(std::move(left), std::move(right)); }
inline E Rep(E child, Quantifier q) { return E::repeat(std::move(child), q); }

inline NamedRule Nt(std::string name, E expr) {
  return NamedRule{std::move(name), std::move(expr), false, false};
}
inline NamedRule Tr(std::string name, E expr) {
  return NamedRule{std::move(name), std::move(expr), true, false};
}
inline NamedRule ITr(std::string name, E expr) {
  return NamedRule{std::move(name), std::move(expr), true, true};
}

// The rule names of a grammar, in order.
inline std::vector<std::string> rule_names(const std::vector<NamedRule>& rules) {
  std::vector<std::string> names;
  for (const NamedRule& r : rules) names.push_back(r.name);
  return names;
}

// The first rule with this name, or null.
inline const NamedRule* find(const std::vector<NamedRule>& rules, std::string_view name) {
  for (const NamedRule& r : rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace quorvel::grammar::quor_test
