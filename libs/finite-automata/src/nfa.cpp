// NFA elementary operations: the adders, the acyclicity test that subset
// construction requires, and the debug form.
#include "quorvel/finite_automata/nfa.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::finite_automata {

namespace {

// The state an adder edits; fatal when the builder names a state it never
// added.
NFAState& state_for_edit(std::vector<NFAState>& states, StateId state) {
  if (state >= states.size()) [[unlikely]] {
    base::fatal("NFA state index out of range");
  }
  return states[state];
}

}  // namespace

NFA NFA::create() {
  NFA nfa;
  nfa.states.emplace_back();
  nfa.start_states.push_back(0);
  return nfa;
}

StateId NFA::add_state() {
  const StateId id = num_states();
  states.emplace_back();
  return id;
}

void NFA::add_transition(StateId state, Label label, StateId target) {
  std::vector<NFATransition>& row = state_for_edit(states, state).transitions;
  // After every pair of this label or below, so the label's targets stay in
  // insertion order; appending in ascending label order is O(1).
  if (row.empty() || row.back().label <= label) {
    row.push_back({label, target});
    return;
  }
  const auto it = std::upper_bound(
      row.begin(), row.end(), label,
      [](Label l, const NFATransition& t) { return l < t.label; });
  row.insert(it, {label, target});
}

void NFA::add_epsilon(StateId state, StateId target) {
  state_for_edit(states, state).epsilons.push_back(target);
}

void NFA::set_accepting(StateId state, bool accepting) {
  state_for_edit(states, state).is_accepting = accepting;
}

bool NFA::is_accepting(StateId state) const {
  return state < states.size() && states[state].is_accepting;
}

bool NFA::is_acyclic() const {
  const std::size_t n = states.size();
  // In-degrees count every edge with multiplicity; 32 bits hold any count a
  // machine can store edges for.
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const NFAState& s : states) {
    for (const NFATransition& t : s.transitions) {
      if (t.target < n) ++in_degree[t.target];
    }
    for (const StateId e : s.epsilons) {
      if (e < n) ++in_degree[e];
    }
  }
  std::vector<StateId> queue;  // FIFO: appended once each, never removed
  queue.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) queue.push_back(static_cast<StateId>(i));
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const NFAState& s = states[queue[head]];
    for (const NFATransition& t : s.transitions) {
      if (t.target < n && --in_degree[t.target] == 0) queue.push_back(t.target);
    }
    for (const StateId e : s.epsilons) {
      if (e < n && --in_degree[e] == 0) queue.push_back(e);
    }
  }
  return queue.size() == n;
}

std::string NFA::debug_string() const {
  std::string out = "starts=[";
  for (std::size_t i = 0; i < start_states.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(start_states[i]);
  }
  out += ']';
  for (std::size_t i = 0; i < states.size(); ++i) {
    const NFAState& s = states[i];
    out += "; ";
    out += std::to_string(i);
    if (s.is_accepting) out += '*';
    bool first = true;
    const auto separator = [&] {
      out += first ? ": " : " ";
      first = false;
    };
    for (const NFATransition& t : s.transitions) {
      separator();
      out += std::to_string(t.label);
      out += "->";
      out += std::to_string(t.target);
    }
    for (const StateId e : s.epsilons) {
      separator();
      out += "e->";
      out += std::to_string(e);
    }
  }
  return out;
}

}  // namespace quorvel::finite_automata
