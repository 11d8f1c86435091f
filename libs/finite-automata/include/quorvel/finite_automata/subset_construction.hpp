// Subset construction: turns an acyclic NFA into an equivalent DFA whose
// states stand for the sets of NFA states (closed under epsilon moves) that
// one label sequence can reach.
//
// Outline: the start state is the epsilon closure of the NFA's start states.
// States are processed first-in first-out; for each, the targets of every
// label across the subset are gathered into per-label buckets, each bucket's
// closure is looked up among the subsets seen so far, and a new subset
// becomes the next DFA state. So DFA states are numbered in breadth-first
// discovery order from the start subset, and within one state in ascending
// (signed) label order; two labels leading to the same subset share a state.
// A DFA state accepts when any NFA state of its subset does.
//
// Cost: O(DFA states * (subset size + gathered targets) + closures), with
// scratch (closure marks, buckets, subset arena) allocated once per call and
// reused. The number of DFA states can grow exponentially with the NFA, so
// the caller gives a budget.
//
// The output is acyclic, ready for minimize_acyclic_u32_dfa
// (dfa_minimize.hpp).
#pragma once

#include <cstdint>

#include "quorvel/base/core_error.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/finite_automata/nfa.hpp"

namespace quorvel::finite_automata {

// The DFA of `nfa` by subset construction; its start state is 0. The NFA is
// only read. Target and start ids at or past the NFA's state count are
// ignored wherever they occur, so a label whose targets are all invalid gives
// no transition, and an NFA without states or without valid start states
// gives one non-accepting state without transitions.
//
// Errors:
//   - kCompilation "determinize: subset construction needs more than <N> DFA
//     states" when the result would have more than `max_states` states
//     (max_states = 0 therefore refuses every input).
// Fatal: a cyclic NFA (a cycle through labelled transitions, epsilon moves
// or both; test NFA::is_acyclic first) stops with "determinize: input NFA is
// cyclic".
[[nodiscard]] base::Result<DFA> determinize_u32_nfa(const NFA& nfa, std::uint32_t max_states);

}  // namespace quorvel::finite_automata
