// Test support: rule lists of a lowered grammar, as plain values that case
// tables can compare against.
//
//   rule_lines(def)        {"N0 -> T0 N1", "N1 ->"}   every rule, in order
//   rules_of(rules, 1)     {{}, {T0, N1}}             the bodies of one nonterminal
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_def.hpp"

namespace quorvel::grammar::testing {

// "N0 -> T1 N2" per rule, in order; an empty rule is "N0 ->".
inline std::vector<std::string> rule_lines(const GrammarDef& def) {
  std::vector<std::string> out;
  for (const Rule& r : def.rules) {
    std::string line = "N" + std::to_string(r.lhs) + " ->";
    for (const Symbol& s : r.rhs) line += (s.is_terminal() ? " T" : " N") + std::to_string(s.id);
    out.push_back(line);
  }
  return out;
}

// The right-hand sides of the rules of nonterminal `lhs`, in rule order.
inline std::vector<std::vector<Symbol>> rules_of(const std::vector<Rule>& rules,
                                                 std::uint32_t lhs) {
  std::vector<std::vector<Symbol>> out;
  for (const Rule& r : rules) {
    if (r.lhs == lhs) out.push_back(r.rhs);
  }
  return out;
}

}  // namespace quorvel::grammar::testing
