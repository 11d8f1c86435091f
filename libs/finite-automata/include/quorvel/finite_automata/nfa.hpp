// NFA: the unweighted nondeterministic automaton over 32-bit labels, with
// epsilon moves and any number of start states. Grammar lowering, grammar
// notations, parser templates and the import driver build their automata as
// NFAs and determinize them (subset_construction.hpp).
//
// Each state keeps its labelled transitions as one flat vector of (label,
// target) pairs sorted by signed label value; pairs of one label stay in
// insertion order, duplicates included. So "the target list of a label" is
// the run of consecutive pairs with that label, and walking the vector is
// walking the labels in ascending order with their target lists in order.
// Epsilon targets are a separate list, in insertion order, duplicates kept.
//
//   NFA nfa = NFA::create();                 // state 0, start_states = [0]
//   const StateId s1 = nfa.add_state();
//   nfa.add_transition(0, /*label=*/-1, s1);
//   nfa.add_epsilon(0, s1);
//   nfa.set_accepting(s1, true);
//
// Targets and start states are stored unchanged, even at or past the state
// count; every algorithm of this component treats such an id as absent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel/finite_automata/dfa.hpp"  // Label, StateId

namespace quorvel::finite_automata {

// One labelled transition of an NFA state.
struct NFATransition {
  Label label;
  StateId target;

  friend bool operator==(const NFATransition&, const NFATransition&) = default;
};
static_assert(sizeof(NFATransition) == 8);

// An NFA state.
//
// Invariant: `transitions` is sorted by (signed) label, stably: pairs of one
// label are in the order they were added. NFA::add_transition keeps it; code
// that fills the vector directly must do the same.
struct NFAState {
  bool is_accepting = false;
  std::vector<NFATransition> transitions;
  std::vector<StateId> epsilons;

  friend bool operator==(const NFAState&, const NFAState&) = default;
};

// A nondeterministic automaton: a plain value that owns its states; copying
// copies every state. The fields are open: some builders start from empty
// `states` and `start_states`, add states with add_state and push start
// states and acceptance flags directly. Not synchronized: one writer at a
// time, or any number of readers.
struct NFA {
  std::vector<NFAState> states;
  // In insertion order; duplicates are kept and harmless.
  std::vector<StateId> start_states;

  // An NFA with one non-accepting state 0 without transitions or epsilons,
  // and start_states = [0]. (A default-constructed NFA has neither.)
  static NFA create();

  // Appends a non-accepting state without transitions or epsilons; returns
  // its id (the previous state count).
  StateId add_state();

  // Appends `target` to the targets of `label` in `state` (after any earlier
  // target of that label; no duplicate check). Fatal when `state` is at or
  // past the state count: a builder that names a state it never added is
  // broken.
  void add_transition(StateId state, Label label, StateId target);

  // Appends `target` to the epsilon list of `state`; no duplicate check.
  // Fatal for an invalid `state`, as add_transition.
  void add_epsilon(StateId state, StateId target);

  // Sets the acceptance flag of `state`. Fatal for an invalid `state`.
  void set_accepting(StateId state, bool accepting);

  // The acceptance flag; false for an id at or past the state count.
  bool is_accepting(StateId state) const;

  StateId num_states() const { return static_cast<StateId>(states.size()); }

  // True when labelled transitions and epsilon moves together form no cycle
  // (edges to invalid targets ignored). A self-loop, labelled or epsilon, is
  // a cycle; an NFA without states is acyclic. Kahn's algorithm, with every
  // edge counted with its multiplicity; O(states + edges).
  bool is_acyclic() const;

  // A compact, stable one-line form for tests and failure messages:
  //   "starts=[0]; 0: -1->1 5->2 e->3; 1*; 2; 3*"
  // the start states in stored order, then each state as its id, "*" when
  // accepting, its labelled transitions in stored order and its epsilon
  // targets as "e->t".
  std::string debug_string() const;

  friend bool operator==(const NFA&, const NFA&) = default;
};

}  // namespace quorvel::finite_automata
