// ExprNFA: a nondeterministic automaton whose transitions are labelled with
// grammar expressions. A front end describes a regular structure over
// GrammarExpr symbols as a graph instead of nested expressions: JSON Schema
// object bodies and split string patterns, quor FA bodies, and the right-
// linear compression of parser rules all build one. Stored in
// GrammarExpr::ExprNFA, it is always the whole body of a named rule; the
// lowering turns it into rules, straight from the automaton or through its
// minimal DFA (expr_nfa_detmin), or makes it the grammar's direct regular
// automaton.
//
// The automaton is a finite_automata::NFA over u32 labels (stored as the
// NFA's signed Label; symbol ids are never negative); label i stands for
// `symbols[i]`. Equal expressions share one label: building goes through
// intern_symbol, which keeps an index from expression to id while the
// automaton is being built.
//
//   ExprNFA b = ExprNFA::create();              // state 0, start [0]
//   const StateId s1 = b.add_state();
//   b.add_transition(0, GrammarExpr::ref("item"), s1);
//   b.add_transition(s1, GrammarExpr::literal(","), 0);
//   b.nfa.states[s1].is_accepting = true;
//   ExprNFA stored = std::move(b).finish();      // drops the index
//   finite_automata::DFA min = expr_nfa_detmin(stored);
//
// Life cycle: create() -> building operations -> finish() (or
// into_nfa_and_symbols()). The stored form may get state names once
// (with_state_names) and may be replaced by its minimal form
// (determinize_minimize). The flags move as follows: finish() clears all
// three; determinize_minimize() sets `minimized` and clears the other two;
// right-linear compression sets `right_linear` (and `direct_regular_parser`
// in its full form); the import driver may set `direct_regular_parser` on a
// right-linear automaton whose rule becomes the start rule.
//
// A plain value: copying copies every field (symbols deeply). Different
// ExprNFAs may be built or determinized on different threads at once;
// determinize() and expr_nfa_detmin() only read their argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/finite_automata/nfa.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

class ExprNFA {
 public:
  using StateId = finite_automata::StateId;

  // ---- Fields ---------------------------------------------------------------

  // The automaton. Every label is a symbol id below symbols.size(); callers
  // mark accepting states by setting `nfa.states[s].is_accepting` directly.
  finite_automata::NFA nfa;
  // Symbol id i stands for symbols[i]; ids are dense from 0 in the order of
  // first interning. At most 2^31 symbols (ids fit a non-negative i32).
  std::vector<GrammarExpr> symbols;
  // State names from a quor FA body; absent otherwise.
  std::optional<std::vector<std::string>> state_names;
  // The minimal DFA `nfa` was rebuilt from (set by determinize_minimize).
  std::optional<finite_automata::DFA> dfa;
  // `nfa` is deterministic and minimal (rebuilt state for state from a
  // minimal DFA). A rewrite that changes only symbol contents keeps it; one
  // that changes the automaton must clear it and drop `dfa`.
  bool minimized = false;
  // Built by right-linear compression: each state stands for a parser rule
  // or a position inside one; emitted as rules straight from the NFA.
  bool right_linear = false;
  // With right_linear: the automaton is the parser of the whole grammar and
  // becomes the grammar's direct regular automaton.
  bool direct_regular_parser = false;
  // Expression -> symbol id while building; absent in the stored form
  // (after finish()). Takes no part in equality or hashing.
  std::optional<base::FxHashMap<GrammarExpr, std::int32_t>> symbol_index;

  // ---- Building ---------------------------------------------------------------

  // One non-accepting state 0, start states [0], no symbols, an empty
  // symbol_index, no names, no cache, all flags false.
  static ExprNFA create();

  // Appends a non-accepting state without moves; returns its id.
  StateId add_state() { return nfa.add_state(); }

  // Appends `to` to the epsilon targets of `from`. Fatal when `from` is not
  // a state.
  void add_epsilon(StateId from, StateId to) { nfa.add_epsilon(from, to); }

  // The id of `expr`, appending it to `symbols` when no equal expression was
  // interned before. Equal expressions always share one id.
  // REQUIRES: symbol_index is present (a building ExprNFA); a stored ExprNFA
  // gets its index rebuilt from `symbols` first (so interning is never wrong,
  // only slower once).
  // Fatal "ExprNFA symbol table exceeded i32 labels" when 2^31 symbols exist.
  std::int32_t intern_symbol(GrammarExpr expr);

  // Interns `expr`, then adds the transition (from, id) -> to; returns the id.
  // Fatal when `from` is not a state.
  std::int32_t add_transition(StateId from, GrammarExpr expr, StateId to);

  // The transition (from, label) -> to for an id interned before. Fatal when
  // `from` is not a state.
  void add_label_transition(StateId from, std::uint32_t label, StateId to);

  // Ends building: drops symbol_index; state_names and dfa absent, all flags
  // false.
  ExprNFA finish() &&;

  // Ends building and hands out the automaton and the symbols.
  std::pair<finite_automata::NFA, std::vector<GrammarExpr>> into_nfa_and_symbols() &&;

  // ---- Stored form --------------------------------------------------------------

  // The same automaton with `state_names` replaced.
  ExprNFA with_state_names(std::vector<std::string> names) &&;

  // The subset construction: DFA states numbered in breadth-first order of
  // discovery from state 0 (the closure of all start states), labels in
  // ascending order per state; only reachable states. No states or no start
  // states give DFA::create(). A deterministic automaton (one start state, no
  // epsilon moves, at most one target per (state, label)) is copied through a
  // fast path with the same result. Labelled targets and epsilon targets
  // outside the automaton are ignored. Does not minimize. The number of DFA
  // states can grow exponentially with the NFA; there is no budget.
  finite_automata::DFA determinize() const;

  // Returns the automaton rebuilt from expr_nfa_detmin(*this): state i is DFA
  // state i, start states [the DFA's start], acceptance copied, one
  // transition per DFA transition. Keeps `symbols`; no state_names; `dfa`
  // holds the DFA; minimized true, right_linear and direct_regular_parser
  // false; symbol_index dropped.
  ExprNFA determinize_minimize() &&;

  // A copy of every field.
  ExprNFA clone() const { return *this; }

  // Equal when the automata are equal (states in order with acceptance,
  // labelled transitions and epsilon targets in order; start states in
  // order) and the symbol lists are equal element by element. state_names,
  // dfa, the flags and symbol_index take no part.
  friend bool operator==(const ExprNFA& a, const ExprNFA& b);

  // Feeds exactly the compared fields: per state acceptance, labelled
  // transitions and epsilon targets; then the start states; then the symbols.
  void hash(base::FxHasher& h) const;
};

inline void fx_hash_append(base::FxHasher& h, const ExprNFA& e) { e.hash(h); }

// The minimal DFA of the automaton, which is not changed:
//   - minimized, with a cached acyclic `dfa`: the post-order copy of the
//     cache (DFA::trim_in_post_order), nothing else computed;
//   - otherwise determinize(), then: minimized and acyclic -> the post-order
//     copy; acyclic -> minimize_acyclic_u32_dfa; cyclic ->
//     minimize_cyclic_u32_dfa.
// Profiling: when QUORVEL_PROFILE_COMPILE exists in the environment (any
// value, looked up on every call) and the automaton has at least 1024
// states, one line goes to standard error:
//   "[quorvel/profile][expr_nfa_detmin] nfa_states=.. pre_states=..
//    pre_transitions=.. post_states=.. post_transitions=.. determinize_ms=..
//    minimize_ms=.. total_ms=.." (milliseconds with three decimals).
finite_automata::DFA expr_nfa_detmin(const ExprNFA& automaton);

}  // namespace quorvel::grammar
