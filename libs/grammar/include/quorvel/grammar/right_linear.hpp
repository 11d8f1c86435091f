// Right-linear compression: parser rules that only ever call each other in
// tail position describe a regular language over the remaining symbols
// (terminal references and other leaf expressions). Such a set of rules is
// replaced by one ExprNFA, which the lowering either turns straight into
// rules or, when it encodes the parser of the whole grammar, uses as the
// grammar's direct regular automaton.
//
//   S -> "a" S | "b"       becomes      S = ExprNFA  0 -"a"-> 2 -e-> 0
//                                                    0 -"b"-> 1 (accepting)
//
// Vocabulary used below:
//   parser rule   a NamedRule with `terminal` false (terminal rule: true);
//   macro         a parser rule other than the start rule whose body, with
//                 references to terminal rules kept and references to other
//                 macros inlined, has at most kMaxRightLinearMacroNodes nodes
//                 and refers to no other parser rule; macros are inlined
//                 wherever they are used and never get a state;
//   group         the parser rules encoded into the automaton: each gets a
//                 state, and a reference to a group rule is allowed only in
//                 tail position (it becomes an epsilon move);
//   name order    names compare as byte strings (a prefix first).
// The name map of a grammar maps each rule name to its rule; when names
// repeat, the last rule of the name wins.
//
// The automaton of a group. State 0 belongs to the group's start name, states
// 1..k to the other group names in ascending name order, state k + 1 is the
// final state (the only accepting one); states made while encoding bodies
// follow. Start states [0]. Sub-expressions that mention no group rule stay
// whole as single labels; symbols are numbered in order of first use. The
// ExprNFA is marked right_linear, and direct_regular_parser for the full
// compression only.
//
// Three entry points:
//   right_linear_compression          every parser rule into one ExprNFA held
//                                     by the start rule;
//   right_linear_partial_compression  the full compression, else the region
//                                     of rules reached from one alternative
//                                     of the start rule into a new rule
//                                     "__quorvel_regular_region_<n>";
//   prune_unreachable_rules           drops the rules the start rule cannot
//                                     reach.
// The compressions either rewrite the grammar completely and return true, or
// return false and leave it exactly as it was. Grammars that do not qualify
// are not errors.
//
// Nesting: grammar bodies come from user text and may be nested very deeply.
// A compression meets a parser rule nested deeper than kMaxGrammarNesting
// levels (nesting_limit.hpp) declines (returns false, grammar unchanged); the
// reference collection and pruning are iterative and work at any depth.
//
// Environment (read on every call):
//   QUORVEL_GLR_TABLE_CONSTRUCTION   a selected table-construction mode
//       ("lalr", "legacy", "core-lac", "row-bisim", "legacy-row-bisim";
//       trimmed, ASCII case folded) turns the partial compression off;
//   QUORVEL_DISABLE_RIGHT_LINEAR_COMPRESSION   strict flag ("1", "on", "yes",
//       "true"; trimmed, folded) turns the partial compression off;
//   QUORVEL_PROFILE_COMPILE / QUORVEL_PROFILE_COMPILE_SUMMARY   presence:
//       one profile line per successful compression (the full compression
//       only when called with profile = true):
//       "[quorvel/profile][right_linear_compression] selected=true
//        input_rules=N parser_rules=N macros=N nfa_states=N nfa_transitions=N"
//       "[quorvel/profile][right_linear_partial_compression] selected=true
//        compressed_rules=N remaining_parser_rules=N"
//
// Single-threaded; the grammar belongs to the caller for the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

// The parser-rule count below which neither compression runs (both callers
// pass it to the full compression; partial regions need as many rules).
inline constexpr std::uint32_t kRightLinearMinParserRules = 32;

// The largest inlined macro, in expression nodes.
inline constexpr std::uint64_t kMaxRightLinearMacroNodes = 64;

// ---- Entry points ------------------------------------------------------------

// Full compression. Requires: no ignore terminal, no default lexer group, no
// terminal or literal lexer-group maps, at least `min_parser_rules` parser
// rules, and a start name that names a parser rule that is no macro (the
// start rule is never a macro). Every non-macro parser rule (reachable or
// not) must be right-linear after macro inlining. On success every parser
// rule is removed (terminal rules keep their order) and the rule {start,
// ExprNFA, terminal false, internal false} is appended; `profile` allows the
// profile line.
bool right_linear_compression(NamedGrammar& grammar, std::uint32_t min_parser_rules,
                              bool profile);

// Partial compression, off under the two switches above. Tries the full
// compression (kRightLinearMinParserRules, profile on) first. Otherwise the
// start rule must be a Choice; for each alternative in order, the region is
// the set of non-macro parser rules reachable from it (through macro-
// substituted bodies); the first alternative whose region has at least
// kRightLinearMinParserRules rules, all defined and right-linear, is replaced
// by a reference to a new internal rule "__quorvel_regular_region_<n>" (n the
// smallest free number) holding the region's ExprNFA, and unreachable rules
// are pruned. True when either form rewrote the grammar.
bool right_linear_partial_compression(NamedGrammar& grammar);

// Breadth-first from the start name over the rules' references (composite
// variants, separated-sequence items and separator, ExprNFA symbols): keeps,
// in their order, every rule whose name was reached (all rules of such a
// name), drops every other rule, terminal rules included. A start name
// without a rule leaves no rule at all.
void prune_unreachable_rules(NamedGrammar& grammar);

// ---- Building blocks -------------------------------------------------------------
// Exposed for tests and for rewrites that share the analysis.

// Rule names in name order.
using RuleNameSet = std::set<std::string, std::less<>>;

// Name -> rule (the last rule of a name). Pointers into the grammar: valid
// while its rule list is not changed.
using RuleNameMap = std::map<std::string, const NamedRule*, std::less<>>;
RuleNameMap rule_name_map(const NamedGrammar& grammar);

// An inlined macro body (no reference to a parser rule) and its node count.
struct InlinedMacro {
  GrammarExpr expr;
  std::uint64_t size = 0;

  friend bool operator==(const InlinedMacro&, const InlinedMacro&) = default;
};
using MacroMap = std::map<std::string, InlinedMacro, std::less<>>;

// The macros among `parser_names` (every parser rule but `start`), found by
// dependency counting in name order: a candidate becomes ready when all the
// parser rules it references are macros, and becomes a macro when its body
// inlines within kMaxRightLinearMacroNodes nodes. Self references, cycles,
// references to the start rule, to undefined names or to non-macro parser
// rules keep a rule from being a macro.
MacroMap find_right_linear_macros(const RuleNameMap& rules, const RuleNameSet& terminal_names,
                                  std::span<const std::string> parser_names,
                                  std::string_view start);

// The inlined copy of `e` and its size: terminal references kept (1 node),
// macro references replaced (the macro's size), Group/Repeat 1 + child,
// Sequence/Choice 1 + items (failing as soon as the running total passes the
// limit), Subtract/Intersect 1 + both, other leaves 1. None for any other
// reference, a SeparatedSequence, an ExprNFA, or a total above
// kMaxRightLinearMacroNodes.
std::optional<InlinedMacro> inline_macro_expression(const GrammarExpr& e,
                                                    const RuleNameSet& terminal_names,
                                                    const MacroMap& macros);

// A copy of `e` with every reference to a macro (that is not a terminal rule)
// replaced by the macro's expression, through Group, Sequence, Choice,
// Subtract, Intersect and Repeat; everything else copied unchanged. None when
// `e` is nested deeper than kMaxGrammarNesting.
std::optional<GrammarExpr> substitute_macros(const GrammarExpr& e,
                                             const RuleNameSet& terminal_names,
                                             const MacroMap& macros);

// Adds every name referenced by `e` to `out`: through Group, Sequence,
// Choice, Subtract, Intersect, Repeat, the items and separator of a
// SeparatedSequence and the symbols of an ExprNFA. Iterative.
void collect_rule_references(const GrammarExpr& e, RuleNameSet& out);

// The names `e` references that are not in `excluded`.
RuleNameSet collect_rule_references_except(const GrammarExpr& e, const RuleNameSet& excluded);

}  // namespace quorvel::grammar
