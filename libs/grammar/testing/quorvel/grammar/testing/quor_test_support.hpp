// Test support for the quor notation suites: parsing a source that must
// parse into its block, and looking rules up in the lowered grammars.
// Expected expressions and rules are written with grammar_builders.hpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_import.hpp"
#include "quorvel/grammar/quor_syntax.hpp"

namespace quorvel::grammar::testing {

// The block of a source that must parse (a failed parse is a test failure
// and gives an empty block).
inline QuorBlock parse_ok(std::string_view source) {
  auto block = parse_quor_source(source);
  EXPECT_TRUE(block.has_value()) << source << "\n  -> "
                                 << (block ? std::string() : block.error().message());
  return block ? std::move(*block) : QuorBlock{};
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

}  // namespace quorvel::grammar::testing
