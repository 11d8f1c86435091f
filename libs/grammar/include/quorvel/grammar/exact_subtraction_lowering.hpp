// Exact alternative subtraction lowering: a whole-grammar rewrite of the
// subtractions `X - Y` written in parser rules whose left side names a parser
// rule X. Such a subtraction stands for X's top-level alternatives minus those
// that, with references to parser rules expanded (expand_references,
// ast_lowering.hpp), equal an alternative named by Y. The rewrite replaces
// each one by a reference to a generated parser rule listing exactly the
// remaining alternatives.
//
//   X: a | b | c | d      with  X - a  and  X - (c | d)  elsewhere
//   -> __exact_sub_X_part (a), __exact_sub_X_part_1 (b),
//      __exact_sub_X_part_2 (c | d), __exact_sub_X_tree (part_1 | part_2),
//      __exact_sub_X_result (tree), __exact_sub_X_result_1 (part | part_1)
//
// The alternatives of a subtracted rule are split into groups of positions
// removed by exactly the same subtractions; a balanced tree of two-way choice
// rules over the groups lets every subtraction of the rule be written as a
// short choice of shared rules. Equal subtractions share one result rule.
// Generated rules are parser rules with `internal` set, appended after all
// rules of the input, left rule by left rule in byte order of its name.
//
// Subtractions whose left side (Groups stripped) is not a Ref, names no rule
// or names a terminal rule are left alone (the expression lowering handles
// them). Terminal rules are never changed.
//
// Errors (GrammarParse):
//   "unknown rule referenced in exact alternative subtraction: <name>"
//       a right side names a rule that does not exist; nothing is changed;
//   the nesting error of nesting_limit.hpp for bodies nested too deeply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/terminal_rules.hpp"

namespace quorvel::grammar {

// The rewrite described above, in place.
base::Result<void> lower_exact_subtractions(NamedGrammar& grammar);

// The result of matching one subtraction: the left rule's name and the
// ascending positions of its alternatives that the subtraction removes.
struct ExactSubtractionKey {
  std::string lhs;
  std::vector<std::uint64_t> removed;

  friend bool operator==(const ExactSubtractionKey&, const ExactSubtractionKey&) = default;
};

// Matches one expression: nothing when it is not an exact subtraction this
// rewrite handles, the key when it is, or the unknown-rule error.
// `rule_exprs`: rule name -> body (later rules win); `terminal_flags`: rule
// name -> its `terminal` flag.
base::Result<std::optional<ExactSubtractionKey>> match_exact_subtraction(
    const GrammarExpr& expr, const NameMap<const GrammarExpr*>& rule_exprs,
    const NameMap<bool>& terminal_flags);

// The top-level alternatives of `expr` as copies: Groups stripped at the top,
// a Choice gives each child (its own top Groups stripped), anything else a
// one-element list.
std::vector<GrammarExpr> rule_alternatives(const GrammarExpr& expr);

// The text standing for a rule name inside generated names: ASCII letters
// and digits kept, every other character (a multi-byte character counts as
// one) replaced by "_"; "rule" when the result is empty.
std::string sanitize_rule_name(std::string_view name);

}  // namespace quorvel::grammar
