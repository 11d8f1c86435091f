// Direct structural build: the lexer DFA of an expression written down at
// once, without an NFA and without subset construction, for the shapes whose
// automaton is obvious from the tree.
//
// Shapes handled (Shared wrappers followed first):
//   - a byte string: a chain of states;
//   - a byte class: two states;
//   - a precompiled `Dfa` node: a copy (`copied` set, see DirectDfa);
//   - a sequence of byte strings and classes: a chain over byte sets;
//   - a sequence denoting a finite set of at least two strings: a trie whose
//     nodes are the states, minimized (the "finite literal trie");
//   - a sequence led by a bounded repeat and followed by a literal or another
//     pattern (bounded_repeat_suffix.hpp), or any other sequence whose items
//     all have direct forms, joined by concatenation (build_sequence_dfa);
//   - a choice of literals and precompiled DFAs (dfa_literal_choice.hpp), or
//     an optional arm (a choice of the empty string and one other arm);
//   - a bounded repeat with a maximum of at least 32 over a prefix-free body,
//     unrolled layer by layer;
//   - Epsilon.
// Intersections and exclusions have no direct form.
//
//   auto direct = QUORVEL_TRY(compile_expr_direct(expr, 0, nullptr));
//   if (direct) { /* direct->dfa accepts expr in group 0 */ }
//
// Every DFA built from scratch here has one group, group 0, whose byte set is
// the set of bytes the expression can consume (expr_alphabet); state 0 is the
// start. Future sets are not guaranteed to be in strict form (the layered
// repeat builders and copied DFAs keep their own); callers that need the
// strict form recompute them (compile_expr_direct says so).
//
// Errors: only the Compilation errors (budgets) of the NFA compiles of
// sub-expressions that some shapes need (repeat bodies, sequence items),
// passed through. "No direct form" is not an error: it is none.
// Re-entrant; the shared cache is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"

namespace quorvel::lexer {

// A directly built automaton. `copied` is set only when `dfa` is a copy of a
// precompiled `Dfa` node (directly, or as the non-empty arm of an optional
// choice): such a copy keeps the node's groups and may hold epsilon edges,
// so the caller normalizes it. Every DFA built from scratch has one group
// and `copied` false.
struct DirectDfa {
  LexerDfa dfa;
  bool copied = false;
};

// The direct form of `e`, or none when no shape above applies. `trace_mode`
// asks the zero-minimum repeat product to keep its per-state keys (and skip
// minimization); `cache` (may be null) supplies automata of repeat bodies and
// sequence items. Reads QUORVEL_DISABLE_FINITE_LITERAL_TRIE_DIRECT (presence:
// no trie path) and QUORVEL_PROFILE_TOKENIZER_TIMING (presence: one
// "finite_literal_trie_direct" line per trie build) on every call.
base::Result<std::optional<DirectDfa>> build_direct_expr_dfa(const Expr& e, bool trace_mode,
                                                             const SharedSubexprDfaCache* cache);

// The outcome of the direct structural compile.
struct DirectCompiled {
  LexerDfa dfa;  // exactly one group, group 0 accepting the expression's language
  // Set when the future sets are not in strict form yet; the caller then runs
  // LexerDfa::recompute_future_groups.
  bool recompute_future_groups = false;
};

// Nesting levels of direct compiles beyond which compile_expr_direct declines
// (a recursion guard for callers that compile sub-expressions directly).
inline constexpr uint32_t kMaxDirectCompileDepth = 64;

// The direct structural compile of the single-expression path: build_direct_
// expr_dfa (trace mode off), then a copied `Dfa` node is reduced to one group
// (a state accepts group 0 when it accepted any group) and DFAs with epsilon
// edges are declined. `depth` is 0 at the single-expression path; callers
// that compile sub-expressions pass their depth + 1, and depth above
// kMaxDirectCompileDepth declines. `cache` may be null.
base::Result<std::optional<DirectCompiled>> compile_expr_direct(
    const Expr& e, uint32_t depth, const SharedSubexprDfaCache* cache);

// The finite list of byte strings `e` denotes, or none: U8Seq gives its
// bytes, Epsilon the empty string, Seq every concatenation of its items'
// lists (first item outermost), Choice its arms' lists one after another,
// Shared its target; any other node gives none, and so does a list of more
// than 4096 strings or more than 1,048,576 bytes in all. Duplicates are kept.
std::optional<std::vector<std::vector<uint8_t>>> finite_literal_set(const Expr& e);

// The sequence step of the direct build. When `earlier` holds a result of
// the specialised sequence builders it is returned unchanged. Otherwise the
// one-group DFA of the whole sequence is built by concatenation: nested Seq
// items are flattened, each item's DFA is taken from its direct form, from
// the cache or through the NFA path, and the item DFAs are joined (the
// result is determinized and minimized). None when an item cannot be
// compiled here (group operations).
base::Result<std::optional<DirectDfa>> build_sequence_dfa(std::optional<DirectDfa> earlier,
                                                          std::span<const Expr> items,
                                                          bool trace_mode,
                                                          const SharedSubexprDfaCache* cache);

}  // namespace quorvel::lexer
