// LexerNfa: the lexer's nondeterministic automaton over bytes, the form in
// which the tokenizer compiler assembles terminal expressions before subset
// construction. Transition labels are byte sets (U8Set) that may overlap;
// epsilon edges are free moves; each state lists the groups it accepts.
//
// Two analyses live beside the type:
//   compute_epsilon_sccs  merges every strongly connected component of the
//                         epsilon edges into one state, so closure walks on
//                         the result never meet an epsilon cycle;
//   nfa_future_groups     the inclusive future-group set of every state (the
//                         groups accepted at the state or anywhere reachable
//                         from it), the seed of a DFA state's future set.
// Both are iterative (explicit stacks) and linear in states plus edges.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/u8_set.hpp"

namespace quorvel::lexer {

struct LexerNfaTransition {
  base::U8Set label;  // bytes that take this move; may overlap other labels
  uint32_t target = 0;

  friend bool operator==(const LexerNfaTransition&, const LexerNfaTransition&) = default;
};

// One NFA state. A plain record; copies are deep.
struct LexerNfaState {
  std::vector<LexerNfaTransition> transitions;  // insertion order
  std::vector<uint32_t> epsilons;               // epsilon targets
  std::vector<uint32_t> groups;                 // accepted groups, ascending, no duplicates

  // Adds g to the ordered group set.
  void add_group(uint32_t g);

  friend bool operator==(const LexerNfaState&, const LexerNfaState&) = default;
};

// Owns its states. Callers keep every target and `start` below the state
// count; the analyses stop with a fatal error otherwise.
struct LexerNfa {
  std::vector<LexerNfaState> states;
  uint32_t start = 0;

  // n empty states.
  static std::vector<LexerNfaState> with_states(uint32_t n) {
    return std::vector<LexerNfaState>(n);
  }

  // 1 + the largest group id of any state, or 0 when no state has a group.
  uint32_t num_groups() const;

  friend bool operator==(const LexerNfa&, const LexerNfa&) = default;
};

// Merges every epsilon cycle into one state, in place. An NFA without an
// epsilon cycle (every component a single state) is left exactly as it was,
// self-epsilon edges included. Otherwise new state i is the i-th component
// completed by a Tarjan search (roots ascending, epsilons in list order):
// groups united, transitions appended in old-state order with targets
// renamed, epsilon edges between distinct components kept sorted and
// deduplicated, and the start renamed.
void compute_epsilon_sccs(LexerNfa& nfa);

// The inclusive future groups of every state over `num_groups` groups, in
// state order (domain num_groups).
std::vector<base::BitSet> nfa_future_groups(const LexerNfa& nfa, uint32_t num_groups);

}  // namespace quorvel::lexer
