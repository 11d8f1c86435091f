// The lowering driver: a NamedGrammar in, the grammar model GrammarDef out.
//
// It runs once per compiled grammar, for every notation, after the named
// rewrites. In order:
//   1. validation: an expression NFA may only be the whole body of a rule;
//   2. setup of the name tables of AstLowering: rule bodies, terminal flags,
//      rule nullability (a fixpoint over the rules), internal terminal
//      names, nonterminal ids (first occurrence of each rule name, in rule
//      order; internal terminal rules get none), terminal-rule bodies, and
//      the cache of converted terminal bodies (seeded with the caller's
//      pre-resolved expressions);
//   3.-4. the expression NFAs of parser rules that the emission would
//      determinize are determinized ahead of the rule loop, in parallel on
//      the calling thread's work pool when there are enough of them
//      (QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES, default 4, or
//      _MIN_WORK state-label keys, default 512) and the pool has two threads
//      or more; the result is the same either way;
//   5. every named rule is lowered in order: terminal rules to terminals
//      (rule N → [terminal]), parser rules to rules over symbols;
//   6.-8. start symbol, ignore terminal and lexer partitions;
//   9. duplicate rules (same lhs and rhs) are dropped, first kept.
// With QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY present,
// one "[quorvel/profile][grammar_ast_lower]" line is written on success;
// with QUORVEL_PROFILE_AST_LOWER_DETAIL present, one
// "[quorvel/profile][grammar_ast_lower_detail]" line. The switches are read
// on every call.
//
//   GrammarDef def = QUORVEL_TRY(lower_named_grammar_ast(named));
//
// Errors: GrammarParse with fixed texts; the first one ends the call and no
// partial GrammarDef is returned:
//   "GrammarExpr::ExprNFA must be the complete expression of a named rule;
//    found nested in <rule>"
//   "internal terminal <rule> cannot be a special LLM token"
//   "undefined start rule: <start>"
//   "a special LLM token terminal cannot be the ignore terminal"
//   "lexer group references unknown or non-emitting terminal '<name>'"
//   "terminal '<name>' is assigned to both lexer groups '<old>' and '<new>'"
//   "anonymous literal <bytes> is assigned to both lexer groups '<old>' and
//    '<new>'"
//   "grammar nesting exceeds 1000 levels"
// and every message of the expression lowering (ast_lowering.hpp) and of the
// terminal conversion (terminal_rules.hpp), passed through unchanged.
//
// Thread-safety: the NamedGrammar is only read; calls are independent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// Terminal-rule name → its already converted lexer expression.
using PreResolvedTerminals = std::map<std::string, std::shared_ptr<const lexer::Expr>>;

// grammar_ast_lower with no pre-resolved terminals and no shape options.
base::Result<GrammarDef> lower_named_grammar_ast(const NamedGrammar& grammar);

// grammar_ast_lower with `terminals` pre-resolved and no shape options.
base::Result<GrammarDef> lower_named_grammar_ast_with_terminals(
    const NamedGrammar& grammar, const PreResolvedTerminals& terminals);

// The driver described at the top of the file. Without shape options the
// repeat and separated-sequence shapes come from the environment and
// unbounded repeats are left recursive.
base::Result<GrammarDef> grammar_ast_lower(const NamedGrammar& grammar,
                                           const PreResolvedTerminals* terminals,
                                           const std::optional<ShapeOptions>& shapes);

// Whether `expr` can match the empty string, given `nullable_rules` (rule
// name → nullable; a missing name is not nullable):
//   Ref: the table; Group: the child; Sequence: every item; Choice: some
//   alternative; Empty: true; Subtract: left and not right; Intersect: both;
//   Repeat: ?, * and {0,..} true, otherwise the child; Literal: empty bytes;
//   Token, AnyByte: false; CharClass, Regex, Dfa: the lexer expression's
//   nullability; SeparatedSequence: allow_empty and every required item
//   nullable; ExprNFA: an accepting state reachable from a start state over
//   epsilons and nullable labels.
// Errors: the nesting limit, and a CharClass or Regex that the pattern parser
// rejects (too deeply nested, or invalid UTF-8 in code-point mode).
base::Result<bool> is_nullable(const GrammarExpr& expr, const AstLowering::FlagTable& nullable_rules);

// Ok unless an ExprNFA occurs below the top of `expr` (inside a Group,
// Sequence, Choice, Subtract, Intersect, Repeat, or a separated sequence's
// item or separator); the error names `rule_name`. An ExprNFA's own symbols
// are not examined.
base::Result<void> check_expr_nfa_placement(const GrammarExpr& expr, std::string_view rule_name);

}  // namespace quorvel::grammar
