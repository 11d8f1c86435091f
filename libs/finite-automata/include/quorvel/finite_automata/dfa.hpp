// DFA: the unweighted deterministic automaton over 32-bit labels, the common
// currency of grammar-side automata (expression DFAs, template DFAs, stack
// programs) and the form in which a saved constraint keeps them.
//
// A state holds an acceptance flag and at most one target per label, kept as
// a flat vector sorted by signed label value (so label -1 comes before 0, and
// a label that arrived as a u32 >= 2^31 sorts before 0). A missing label is
// simply no transition: no state is implicitly a dead sink. Targets are stored
// unchanged, even at or past the state count; every walk of this component
// treats such a target as a missing edge.
//
//   DFA dfa = DFA::create();                // state 0, start 0
//   const StateId accept = dfa.add_state();
//   dfa.set_transition(0, /*label=*/7, accept);
//   dfa.states[accept].is_accepting = true;
//   DFA trimmed = dfa.trim_in_post_order();  // reachable states, successors first
//
// The elementary walks here (acyclicity test, depth-first post-order) keep
// their own stacks, so chains of any length never exhaust the call stack.
// Subset construction (subset_construction.hpp) builds DFAs from NFAs;
// dfa_minimize.hpp minimizes them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::base {
// The record encoding (record_encoding.hpp) finds the hooks below by
// argument-dependent lookup; only its names are needed here.
class RecordWriter;
class RecordSizer;
class RecordReader;
template <typename T>
struct RecordTag;
}  // namespace quorvel::base

namespace quorvel::finite_automata {

// A transition label. Signed because every ordered container, sort and search
// over labels compares them as signed values; callers holding u32 labels
// (terminal ids, bytes) convert with a plain cast, which keeps the bits.
using Label = std::int32_t;

// A state id: an index into the automaton's `states`.
using StateId = std::uint32_t;

// "No state": what DFAState::target answers for a missing label. Like any id
// at or past the state count, it is never followed.
inline constexpr StateId kNoState = std::numeric_limits<StateId>::max();

// One transition of a DFA state. Eight bytes, so a state's row is a compact
// array that lookups binary-search without chasing pointers.
struct DFATransition {
  Label label;
  StateId target;

  friend bool operator==(const DFATransition&, const DFATransition&) = default;
};
static_assert(sizeof(DFATransition) == 8);

// A DFA state.
//
// Invariant: `transitions` is sorted by strictly ascending (signed) label,
// so there is one target per label. Builders keep it by going through
// DFA::set_transition / DFAState::set_transition; code that fills the vector
// directly must append in ascending label order.
struct DFAState {
  bool is_accepting = false;
  std::vector<DFATransition> transitions;

  // The target of `label`, or kNoState when the label has no transition.
  // Binary search: O(log row length), no allocation.
  [[nodiscard]] StateId target(Label label) const;

  // Sets the target of `label`, replacing an existing one. Appending in
  // ascending label order costs O(1); an insertion in the middle shifts the
  // tail of the row.
  void set_transition(Label label, StateId target);

  friend bool operator==(const DFAState&, const DFAState&) = default;

  // Saved as a record of two fields: `is_accepting` (one byte, 0 or 1) and
  // `transitions` (u64 count, then (i32 label, u32 target) pairs in ascending
  // label order). The reader accepts pairs in any order and keeps the later
  // target of a repeated label; a flag byte other than 0 or 1 and truncated
  // input are Serialization errors.
  friend base::Result<void> write_record(base::RecordWriter& writer, const DFAState& state);
  friend base::Result<void> write_record(base::RecordSizer& sizer, const DFAState& state);
  friend base::Result<DFAState> read_record(base::RecordReader& reader,
                                            base::RecordTag<DFAState>);
};

// The result of DFA::post_order_positions.
struct PostOrderPositions {
  // The reachable states in depth-first post-order (DFA::reachable_post_order).
  std::vector<StateId> order;
  // One entry per state: its index in `order`, or kNoState when unreached.
  std::vector<StateId> positions;
  // positions[start_state]; 0 for a DFA without states.
  StateId start_position = 0;
};

// A deterministic automaton: a plain value that owns its states. Copying
// copies every state (cloning is a real copy, O(states + transitions)). Not
// synchronized: one writer at a time, or any number of readers.
//
// `start_state` may be at or past the state count in storage; the walks
// that start from it (reachable_post_order and what builds on it) treat that
// as a broken invariant and stop with a fatal error.
struct DFA {
  std::vector<DFAState> states;
  StateId start_state = 0;

  // A DFA with one non-accepting state 0 without transitions, start state 0.
  // (A default-constructed DFA has no states at all.)
  static DFA create();

  // Appends a non-accepting state without transitions; returns its id (the
  // previous state count).
  StateId add_state();

  // Sets the target of `label` in `state`, replacing an existing one. A
  // `state` at or past the state count is ignored silently.
  void set_transition(StateId state, Label label, StateId target);

  StateId num_states() const { return static_cast<StateId>(states.size()); }

  // The sum of the transition counts of all states, reachable or not.
  std::uint64_t num_transitions() const;

  // True when the transition graph (edges to valid targets) has no cycle. A
  // self-loop is a cycle; a DFA without states is acyclic. Kahn's algorithm,
  // O(states + transitions).
  bool is_acyclic() const;

  // The states reachable from `start_state`, in depth-first post-order: the
  // walk takes transitions in ascending label order, and a state is listed
  // after every state first reached through it (in an acyclic DFA, after all
  // its successors); the start state is last. Empty for a DFA without
  // states. A `start_state` at or past the state count of a non-empty DFA is
  // fatal.
  [[nodiscard]] std::vector<StateId> reachable_post_order() const;

  // The post-order together with each state's position in it.
  [[nodiscard]] PostOrderPositions post_order_positions() const;

  // A new DFA of the reachable states only, state i being the i-th state of
  // the post-order, with targets renumbered to positions (transitions to
  // targets at or past the state count are dropped) and the start state at
  // its position, which is the highest id. A DFA without states comes back
  // as an unchanged copy.
  [[nodiscard]] DFA trim_in_post_order() const;

  // A compact, stable one-line form for tests and failure messages:
  //   "start=2; 0*; 1: 2->0; 2: 1->1 3->1"
  // each state as its id, "*" when accepting, then its transitions in label
  // order. A DFA without states prints as "start=<s>".
  std::string debug_string() const;

  friend bool operator==(const DFA&, const DFA&) = default;

  static constexpr auto record_fields() {
    return std::tuple{&DFA::states, &DFA::start_state};
  }
};

}  // namespace quorvel::finite_automata
