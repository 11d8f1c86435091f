// Expression-labelled NFA compile: one lexer DFA from a small automaton whose
// edges carry whole terminal expressions instead of bytes.
//
// Grammar front ends describe some terminals as graphs: an NFA over i32
// labels (finite_automata::NFA) in which label k stands for the expression
// symbols[k]. The language of such a graph is the set of byte strings
// spelled by a path from a start state to an accepting state, each labelled
// edge contributing any string of its expression and each epsilon edge
// nothing. compile_expression_labelled_nfa builds the LexerDfa of exactly
// that language, with a single group, group 0.
//
//   finite_automata::NFA g = finite_automata::NFA::create();
//   const auto s1 = g.add_state();
//   g.add_transition(0, /*label=*/0, s1);   // symbols[0]
//   g.add_transition(s1, /*label=*/1, 0);   // symbols[1], back to the start
//   g.set_accepting(s1, true);
//   std::vector<Expr> symbols{Expr::bytes("ab"), Expr::byte_class(U8Set::from_bytes(","))};
//   LexerDfa dfa = QUORVEL_TRY(compile_expression_labelled_nfa(g, symbols));
//   // group 0 accepts "ab", "ab,ab", "ab,ab,ab", ...
//
// Two strategies give the same language (both results are minimal DFAs):
//   general  every graph state becomes a state of one LexerNfa (graph state
//            i is NFA state i + 1; NFA state 0 is a fresh start with an
//            epsilon edge to each start state), each labelled edge is
//            replaced by the NFA fragment of its symbol's expression,
//            accepting states accept group 0; epsilon cycles are condensed
//            and the NFA is determinized over byte classes and minimized.
//            Symbols holding an intersection or exclusion anywhere have no
//            NFA fragment: such a symbol is compiled once on its own through
//            the full terminal compile (product construction) and its DFA is
//            embedded on every edge that carries it. All fragments share one
//            repeat-copy budget.
//   grouped  for graphs of at least 128 states and 64 labelled edges (one
//            per distinct label of a state): every symbol is compiled once
//            into its own DFA (in parallel, kept in symbol order), and the
//            graph is determinized over sets of (symbol, local state, edge
//            set) configurations (grouped_expression_graph.hpp), so a label
//            carried by many edges costs one compile. It declines, leaving
//            the work to the general strategy, when a symbol does not compile
//            on its own (a size budget), has no states or has epsilon edges.
//            With QUORVEL_PROFILE_TOKENIZER_TIMING present it writes
//            "[quorvel/profile][tokenizer] grouped_expression_graph_total
//            graph_states=.. graph_edges=.. symbols=.. classes=..
//            local_states=.. configs=.. local_ms=.. outer_setup_ms=..
//            total_ms=.." after the determinizer's own line.
//
// Inputs are borrowed and never changed. The result always has one group,
// also when nothing is accepted.
//
// Errors, the first one met in the walk of the strategy that runs. Labels
// of a state are taken in ascending unsigned order (non-negative labels
// before negative ones), each label's targets in list order. General: the
// start states in list order, then state by state its epsilon targets, then
// its labels. Grouped: state by state its labels, then the start states,
// then every state's epsilon targets.
//   GrammarParse, with these exact messages (values in decimal, labels
//   signed):
//     "expression-labelled NFA has no start state"
//     "NFA start state <t> is out of range"
//     "NFA epsilon target <v> is out of range"
//     "NFA has invalid negative symbol label <label>"
//     "NFA symbol label <label> is out of range for <count> symbols"
//     "NFA target state <t> is out of range"
//   Compilation: the size budgets of the expression compile (repeat copies,
//   determinization states), passed on unchanged; and, for graphs beyond
//   u32 ids, "direct expression graph configuration overflow" and
//   "direct expression graph edge overflow".
// No partial automaton is ever returned.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/base/core_error.hpp"
#include "quorvel/finite_automata/nfa.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The DFA (group 0) of `nfa` with label k read as the language of
// symbols[k]. Thread-safe for concurrent calls (no shared mutable state).
base::Result<LexerDfa> compile_expression_labelled_nfa(const finite_automata::NFA& nfa,
                                                      std::span<const Expr> symbols);

// Which strategy to use: kAuto picks by size as described above; kGeneral
// never tries the grouped one; kGrouped tries it whatever the size (it may
// still decline). The language is the same in every case.
enum class ExpressionGraphStrategy : uint8_t { kAuto, kGeneral, kGrouped };

struct ExpressionLabelledNfaCompiled {
  LexerDfa dfa;
  bool grouped = false;  // the grouped strategy produced `dfa`
};

// compile_expression_labelled_nfa with the strategy chosen by the caller
// (tests and benchmarks compare the two).
base::Result<ExpressionLabelledNfaCompiled> compile_expression_labelled_nfa_using(
    const finite_automata::NFA& nfa, std::span<const Expr> symbols,
    ExpressionGraphStrategy strategy);

}  // namespace quorvel::lexer
