// DFA elementary operations: row edits, the acyclicity test, the depth-first
// post-order walk that the acyclic minimizer and trimming build on, the
// record hooks of a saved state and the debug form.
#include "quorvel/finite_automata/dfa.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"

namespace quorvel::finite_automata {

namespace {

// Orders a transition against a bare label, for the binary searches.
bool label_below(const DFATransition& t, Label label) { return t.label < label; }

}  // namespace

StateId DFAState::target(Label label) const {
  const auto it = std::lower_bound(transitions.begin(), transitions.end(), label, label_below);
  if (it == transitions.end() || it->label != label) return kNoState;
  return it->target;
}

void DFAState::set_transition(Label label, StateId target) {
  // Builders mostly add labels in ascending order; keep that case O(1).
  if (transitions.empty() || transitions.back().label < label) {
    transitions.push_back({label, target});
    return;
  }
  const auto it = std::lower_bound(transitions.begin(), transitions.end(), label, label_below);
  if (it != transitions.end() && it->label == label) {
    it->target = target;
  } else {
    transitions.insert(it, {label, target});
  }
}

DFA DFA::create() {
  DFA dfa;
  dfa.states.emplace_back();
  dfa.start_state = 0;
  return dfa;
}

StateId DFA::add_state() {
  const StateId id = num_states();
  states.emplace_back();
  return id;
}

void DFA::set_transition(StateId state, Label label, StateId target) {
  // An out-of-range source makes the edit a no-op by contract; unlike the
  // NFA adders, nothing is reported.
  if (state >= states.size()) return;
  states[state].set_transition(label, target);
}

std::uint64_t DFA::num_transitions() const {
  std::uint64_t total = 0;
  for (const DFAState& s : states) total += s.transitions.size();
  return total;
}

bool DFA::is_acyclic() const {
  const std::size_t n = states.size();
  // In-degrees fit in 32 bits: more edges into one state than that would
  // need tens of gigabytes of transitions.
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const DFAState& s : states) {
    for (const DFATransition& t : s.transitions) {
      if (t.target < n) ++in_degree[t.target];
    }
  }
  // FIFO over one vector: states are appended once and never removed.
  std::vector<StateId> queue;
  queue.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) queue.push_back(static_cast<StateId>(i));
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (const DFATransition& t : states[queue[head]].transitions) {
      if (t.target < n && --in_degree[t.target] == 0) queue.push_back(t.target);
    }
  }
  return queue.size() == n;
}

std::vector<StateId> DFA::reachable_post_order() const {
  std::vector<StateId> order;
  const std::size_t n = states.size();
  if (n == 0) return order;
  if (start_state >= n) base::fatal("DFA start state index out of range");

  // An explicit stack of (state, next transition index) frames, so that a
  // chain of a million states walks without recursion.
  struct Frame {
    StateId state;
    std::uint32_t next;  // index into the state's transitions
  };
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<Frame> stack;
  visited[start_state] = 1;
  stack.push_back({start_state, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::vector<DFATransition>& row = states[top.state].transitions;
    if (top.next < row.size()) {
      const StateId target = row[top.next++].target;
      if (target < n && visited[target] == 0) {
        visited[target] = 1;
        stack.push_back({target, 0});  // invalidates `top`; not used again
      }
      continue;
    }
    order.push_back(top.state);
    stack.pop_back();
  }
  return order;
}

PostOrderPositions DFA::post_order_positions() const {
  PostOrderPositions result;
  result.order = reachable_post_order();
  if (states.empty()) return result;
  result.positions.assign(states.size(), kNoState);
  for (std::size_t i = 0; i < result.order.size(); ++i) {
    result.positions[result.order[i]] = static_cast<StateId>(i);
  }
  result.start_position = result.positions[start_state];
  return result;
}

DFA DFA::trim_in_post_order() const {
  if (states.empty()) return *this;
  const PostOrderPositions p = post_order_positions();
  DFA out;
  out.states.resize(p.order.size());
  for (std::size_t i = 0; i < p.order.size(); ++i) {
    const DFAState& from = states[p.order[i]];
    DFAState& to = out.states[i];
    to.is_accepting = from.is_accepting;
    to.transitions.reserve(from.transitions.size());
    for (const DFATransition& t : from.transitions) {
      // Every valid target of a reachable state is itself reachable, so only
      // out-of-range targets lack a position.
      if (t.target < states.size()) {
        to.transitions.push_back({t.label, p.positions[t.target]});
      }
    }
  }
  out.start_state = p.start_position;
  return out;
}

std::string DFA::debug_string() const {
  std::string out = "start=" + std::to_string(start_state);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const DFAState& s = states[i];
    out += "; ";
    out += std::to_string(i);
    if (s.is_accepting) out += '*';
    for (std::size_t j = 0; j < s.transitions.size(); ++j) {
      out += j == 0 ? ": " : " ";
      out += std::to_string(s.transitions[j].label);
      out += "->";
      out += std::to_string(s.transitions[j].target);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record hooks.

namespace {

template <typename Sink>
base::Result<void> write_state(Sink& sink, const DFAState& state) {
  sink.put_bool(state.is_accepting);
  sink.put_count(state.transitions.size());
  for (const DFATransition& t : state.transitions) {
    sink.put_fixed(t.label);
    sink.put_u32(t.target);
  }
  return {};
}

}  // namespace

base::Result<void> write_record(base::RecordWriter& writer, const DFAState& state) {
  return write_state(writer, state);
}

base::Result<void> write_record(base::RecordSizer& sizer, const DFAState& state) {
  return write_state(sizer, state);
}

base::Result<DFAState> read_record(base::RecordReader& reader, base::RecordTag<DFAState>) {
  DFAState state;
  state.is_accepting = QUORVEL_TRY(reader.read_bool());
  const std::uint64_t count = QUORVEL_TRY(reader.read_count());
  // The whole row must be in the input before anything is reserved, so a
  // hostile count costs nothing but the truncation error.
  constexpr std::size_t kPairBytes = sizeof(Label) + sizeof(StateId);
  const std::span<const std::uint8_t> bytes =
      QUORVEL_TRY(reader.take_elements(count, kPairBytes));
  state.transitions.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    Label label;
    StateId target;
    std::memcpy(&label, bytes.data() + i * kPairBytes, sizeof(label));
    std::memcpy(&target, bytes.data() + i * kPairBytes + sizeof(label), sizeof(target));
    // Written rows are ascending, which is the O(1) append; anything else
    // (a repeated or out-of-order label) is merged so the later pair wins
    // and the row stays sorted.
    state.set_transition(label, target);
  }
  return state;
}

}  // namespace quorvel::finite_automata
