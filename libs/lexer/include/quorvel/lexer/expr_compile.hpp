// Single-expression compile: one terminal expression becomes a LexerDfa
// with one group, group 0, accepted exactly where the expression matches.
//
// Two routes, tried in order:
//   - the direct structural compile (compile_expr_direct, direct_build.hpp),
//     which writes the DFA of literals, classes, literal sets, bounded
//     repeats with suffixes, optional arms and sequences of such down
//     without subset construction over the whole expression;
//   - the NFA-to-DFA path: the expression's fragment is built into a
//     LexerNfa from the start state 0 to a fresh accepting state, epsilon
//     cycles are condensed (compute_epsilon_sccs), and class_alphabet_minimize
//     determinizes over byte classes, minimizes and expands back to bytes.
// Either way group 0's byte set ends up as the bytes the expression can
// consume, and future sets are in strict form.
//
// Not built here, and therefore refused rather than approximated:
//   - sharing leading literal bytes/classes in a trie (only matters when
//     several terminals share one NFA; for one expression the language is
//     the same either way);
//   - Intersect and Exclude, which need the product builder of the compile
//     plan: an expression holding one returns a Compilation error instead of
//     reaching the NFA builder (where it would be a broken invariant).
//
//   SingleExprCompiled c = QUORVEL_TRY(single_expr_path(expr));
//
// Errors are Compilation errors from user-provoked blow-ups: the repeat-copy
// budget of the NFA builder and the state budget of determinization (also
// when the direct compile meets them while compiling a sub-expression).
#pragma once
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Which route produced a single_expr_path result.
enum class SingleExprPathKind : uint8_t { kDirect, kNfaDfa };

struct SingleExprCompiled {
  LexerDfa dfa;
  SingleExprPathKind path;
};

// The leaf compile of one expression: the direct structural compile, else
// the NFA-to-DFA path. When QUORVEL_PROFILE_TOKENIZER_TIMING is present (any
// value, read on every call) it writes one line per call, either
// "[quorvel/profile][tokenizer] single_expr_path path=direct states=N
// transitions=N direct_ms=.." or "[quorvel/profile][tokenizer]
// single_expr_path path=nfa_dfa states=N transitions=N direct_attempt_ms=..
// nfa_ms=.. condense_ms=.. determinize_ms=..".
base::Result<SingleExprCompiled> single_expr_path(const Expr& e);

// The NFA-to-DFA path alone: no direct attempt, no timing, no profile line.
// Gives the same DFA as single_expr_path's NFA branch.
base::Result<LexerDfa> compile_expr_via_nfa(const Expr& e);

// The text of the profile line of a direct compile (without newline).
std::string single_expr_direct_profile_line(uint32_t states, uint64_t transitions,
                                            double direct_ms);

// The text of the profile line of an NFA-to-DFA compile (without newline).
std::string single_expr_nfa_profile_line(uint32_t states, uint64_t transitions,
                                         double direct_attempt_ms, double nfa_ms,
                                         double condense_ms, double determinize_ms);

}  // namespace quorvel::lexer
