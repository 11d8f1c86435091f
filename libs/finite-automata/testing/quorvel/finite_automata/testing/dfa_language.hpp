// Test support: DFAs written out as edge lists, and the words a differential
// test walks to compare two automata's languages.
//
// Case tables state small automata inline, and brute-force references judge
// an automaton by the words it accepts, enumerated up to a length:
//
//   const DFA d = make_dfa(3, 0, {{0, 1, 1}, {1, 2, 2}}, /*accepting=*/{2});
//   for_each_word(kAlphabet, 2, [&](const std::vector<Label>& w) { ... });
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quorvel/finite_automata/dfa.hpp"

namespace quorvel::test_support {

// One labelled edge (NFA tables that list epsilon edges ignore the label).
struct Edge {
  finite_automata::StateId from;
  finite_automata::Label label;
  finite_automata::StateId to;
};

// `num_states` states with the given start state, edges and accepting
// states. Neither the start nor the targets are checked, so tables can
// write invalid ones on purpose.
// REQUIRES: the `from` of every edge and every accepting state is below
// `num_states`.
inline finite_automata::DFA make_dfa(finite_automata::StateId num_states,
                                     finite_automata::StateId start,
                                     const std::vector<Edge>& edges,
                                     const std::vector<finite_automata::StateId>& accepting = {}) {
  finite_automata::DFA dfa;
  for (finite_automata::StateId i = 0; i < num_states; ++i) dfa.add_state();
  dfa.start_state = start;
  for (const Edge& e : edges) dfa.set_transition(e.from, e.label, e.to);
  for (const finite_automata::StateId s : accepting) dfa.states[s].is_accepting = true;
  return dfa;
}

// Calls f on every word over `alphabet` of length 0 to `max_length`, depth
// first: each word is followed by its extensions, in alphabet order.
template <typename F>
void for_each_word(std::span<const finite_automata::Label> alphabet, std::size_t max_length, F&& f) {
  std::vector<finite_automata::Label> word;
  const auto rec = [&](auto&& self) -> void {
    f(word);
    if (word.size() == max_length) return;
    for (const finite_automata::Label label : alphabet) {
      word.push_back(label);
      self(self);
      word.pop_back();
    }
  };
  rec(rec);
}

}  // namespace quorvel::test_support
