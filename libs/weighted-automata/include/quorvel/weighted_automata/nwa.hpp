// NWA: the weighted nondeterministic automaton over 32-bit labels, the form
// in which every stage builds a weighted automaton before determinizing it
// (the boundary-crossing token automaton, the parser-stack automata, unions
// of DWAs). It exists only while a constraint is compiled; it has no saved
// form.
//
// Transitions, epsilon moves and final states carry a Weight. The weight of
// one accepting path is the intersection of its moves' weights and the final
// weight of its last state; the weight of a label sequence is the union over
// its accepting paths from any start state. Determinization, epsilon
// elimination, the source quotient and minimization preserve it.
//
//   NWA nwa;
//   const StateId a = nwa.add_state();
//   const StateId b = nwa.add_state();
//   nwa.add_transition(a, /*label=*/5, b, w);
//   nwa.add_epsilon(a, b, Weight::full());
//   nwa.set_final_weight(b, Weight::full());
//   nwa.set_start_states({a});
//
// A union of automata: start from an empty NWA and an empty start list, and
// for each automaton replace the list by append_union(automaton, list); then
// set_start_states(list).
//
// Storage. Each state keeps its labelled moves as one flat vector of 16-byte
// NwaMove entries sorted by signed label (labels.hpp); the moves of one label
// are a contiguous run in insertion order, duplicates kept (a second
// (label, target) pair is a second move; weights are never merged). So "the
// target list of a label" is a span, and walking the vector walks the labels
// in ascending order with their lists in order. Epsilon moves are a separate
// list in insertion order.
//
// Targets and start ids are never validated; each algorithm says what it does
// with an out-of-range id (is_acyclic ignores it). A state id at or past the
// state count given to a mutator changes nothing except that the passed
// weight is released.
//
// Caches. transition_count() and is_acyclic() are computed once and kept in
// once-only cells (quorvel/base/once_cell.hpp). add_transition, add_epsilon,
// extend_states and append_union empty both, before doing anything else
// (also when the state is out of range). add_state, set_final_weight and
// set_start_states keep them: none changes either value.
//
// Threads: built by one thread; once built it may be read from several at
// once (concurrent first queries compute each cached value once). Mutation
// needs exclusive access. Copying is explicit (clone()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/base/once_cell.hpp"

namespace quorvel::weighted_automata {

class DWA;

// A weighted move without a label: an epsilon move, or one entry of a
// label's target list.
struct NwaArc {
  StateId target;
  weight::Weight weight;
};
static_assert(sizeof(NwaArc) == 16);

// A labelled move.
struct NwaMove {
  Label label;
  StateId target;
  weight::Weight weight;
};
static_assert(sizeof(NwaMove) == 16);

// The moves of one label, in insertion order (borrowed).
struct NwaLabelGroup {
  Label label;
  std::span<const NwaMove> moves;
};

// The labelled moves of one state (see "Storage" above). A plain value.
class NwaTransitions {
 public:
  // Appends (target, weight) to the list of `label`, after its other moves.
  // Cost: O(1) when `label` is the largest so far, else a binary search and a
  // shift of the moves above it.
  void add(Label label, StateId target, weight::Weight weight);

  // Number of moves, counting every entry of every label's list.
  std::size_t num_moves() const { return moves_.size(); }
  bool empty() const { return moves_.empty(); }
  // All moves, in label order and, within a label, insertion order.
  std::span<const NwaMove> moves() const { return moves_; }
  // The moves of `label` (empty when it has none). Binary search.
  std::span<const NwaMove> find(Label label) const;
  // Number of labels with at least one move. O(moves).
  std::size_t num_labels() const;

  // Iterates NwaLabelGroups in label order.
  class GroupCursor {
   public:
    using value_type = NwaLabelGroup;
    using difference_type = std::ptrdiff_t;
    NwaLabelGroup operator*() const { return NwaLabelGroup{begin_->label, {begin_, group_end()}}; }
    GroupCursor& operator++() {
      begin_ = group_end();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const GroupCursor& c, std::default_sentinel_t) {
      return c.begin_ == c.end_;
    }

   private:
    friend class NwaTransitions;
    GroupCursor(const NwaMove* begin, const NwaMove* end) : begin_(begin), end_(end) {}
    const NwaMove* group_end() const {
      const NwaMove* p = begin_;
      while (p != end_ && p->label == begin_->label) ++p;
      return p;
    }
    const NwaMove* begin_;
    const NwaMove* end_;
  };
  struct GroupRange {
    const NwaMove* first;
    const NwaMove* last;
    GroupCursor begin() const { return GroupCursor(first, last); }
    std::default_sentinel_t end() const { return {}; }
  };
  GroupRange groups() const { return GroupRange{moves_.data(), moves_.data() + moves_.size()}; }

 private:
  friend class NWA;
  std::vector<NwaMove> moves_;
};

// One NWA state: fields in the order final_weight, transitions, epsilons.
struct NWAState {
  // Absent: not final. A present EMPTY weight is allowed and adds nothing.
  std::optional<weight::Weight> final_weight;
  NwaTransitions transitions;
  // In insertion order; duplicates kept.
  std::vector<NwaArc> epsilons;

  // "NWAState final=- transitions={5: [1 FULL, 2 EMPTY]} epsilons=[1 FULL]".
  std::string debug_string() const;
};

// The parts an NWA is taken apart into.
struct NwaParts {
  std::vector<NWAState> states;
  std::vector<StateId> start_states;
};

class NWA {
 public:
  // No states, no start states, caches unset.
  NWA() = default;

  // An NWA over given parts (for algorithms that build states directly).
  // Caches unset. Fatal past u32 states.
  static NWA from_parts(NwaParts parts);
  // The NWA of a DWA: the same states in the same order, each with its final
  // weight (shared) and its transitions as one-move lists, no epsilon moves,
  // start_states = [start_state]. Packed rows are read without decoding.
  static NWA from_dwa(const DWA& dwa);

  NWA(NWA&&) noexcept = default;
  NWA& operator=(NWA&&) = default;
  NWA(const NWA&) = delete;
  NWA& operator=(const NWA&) = delete;
  // A copy (weights shared by reference); each cache copied when it holds a
  // value.
  NWA clone() const;

  // ---- Reading --------------------------------------------------------------

  std::size_t num_states() const { return states_.size(); }
  std::span<const NWAState> states() const { return states_; }
  // Fatal ("NWA state index out of range") for an id at or past num_states().
  const NWAState& state(StateId id) const;
  // A copy of the start list, in the order given (duplicates kept).
  std::vector<StateId> start_states() const { return start_states_; }
  std::span<const StateId> start_states_view() const { return start_states_; }

  // Epsilon moves plus every entry of every label's list, over all states
  // (out-of-range targets count too). Cached.
  std::uint64_t transition_count() const;
  // True when the whole state graph (labelled and epsilon moves, reachable
  // or not) has no cycle; a self-loop is one, a target at or past the state
  // count is ignored, and an NWA without states is acyclic. Cached.
  bool is_acyclic() const;
  bool has_transition_count_cache() const { return transition_count_cache_.is_ready(); }
  bool has_acyclic_cache() const { return acyclic_cache_.is_ready(); }

  // "NWA start_states=[0, 2] states=3" then one NWAState line per state.
  std::string debug_string() const;

  // ---- Building -------------------------------------------------------------

  // A state with no moves, not final; returns its id. Caches kept. Fatal past
  // u32 states ("NWA state count exceeds u32").
  StateId add_state();
  void add_transition(StateId state, Label label, StateId target, weight::Weight weight);
  void add_epsilon(StateId state, StateId target, weight::Weight weight);
  void set_final_weight(StateId state, weight::Weight weight);
  void set_start_states(std::vector<StateId> start_states) {
    start_states_ = std::move(start_states);
  }

  // Appends a copy of `other`'s states with every target shifted by this
  // automaton's state count (32-bit wrapping addition), and returns
  // `other`'s start states shifted the same way. This automaton's own start
  // states are not touched. Fatal when the result would pass u32 states.
  std::vector<StateId> extend_states(const NWA& other);
  // `start_states` followed by extend_states(other).
  std::vector<StateId> append_union(const NWA& other, std::vector<StateId> start_states);

  // Takes the automaton apart; the caches go with it.
  NwaParts into_parts() &&;

 private:
  void reset_caches() {
    transition_count_cache_.reset();
    acyclic_cache_.reset();
  }

  std::vector<NWAState> states_;
  std::vector<StateId> start_states_;
  base::OnceCell<std::uint64_t> transition_count_cache_;
  base::OnceCell<bool> acyclic_cache_;
};

}  // namespace quorvel::weighted_automata
