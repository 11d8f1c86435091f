// DWA: the deterministic weighted automaton that every compile stage builds,
// transforms, merges, packs and saves (terminal DWAs, L1 and L2P automata,
// parser DWAs, the merged global automaton).
//
// Each state has at most one transition per label (labels.hpp: signed
// order); a transition carries a target state and a Weight; a state may
// carry a final weight. The weight of a label path from the start state is
// the intersection of its transition weights and the final weight of the
// state it ends in (DWA::path_weight).
//
//   DWA dwa;                                   // state 0, the start, not final
//   const StateId s1 = dwa.add_state();
//   dwa.set_transition(0, /*label=*/7, s1, w);
//   dwa.set_final_weight(s1, Weight::full());
//   dwa.path_weight(std::array<Label, 1>{7});  // == w
//
// Rows. A state's transitions live in a DwaRow of one of three forms:
//   Owned   the state's own DwaRowMap;
//   Shared  a reference-counted DwaRowMap held by every state whose row was
//           equal to it when DWA::share_transition_rows ran;
//   Packed  a reference-counted PackedDwaTransitionRow (packed_dwa_row_pool
//           .hpp), decoded into a map only when its map is asked for.
// Writes go through DwaRow::make_owned (copy on write), so mutating one
// automaton never changes another that shares its rows.
//
// Caches. The transition count and the acyclicity flag are computed on first
// request and kept in once-only cells (quorvel/base/once_cell.hpp) until set_transition or
// mutable_row empties them. add_state, set_final_weight, set_start_state and
// row sharing keep them: none changes either value.
//
// Invariant of a well-formed DWA: every target and the start state are below
// the number of states. Builders maintain it; set_transition does not check
// targets. Automata assembled from saved bytes go through
// DWA::from_parts_checked, which verifies it.
//
// Ownership and threads: a DWA owns its states; rows and weights may be
// shared with other automata through atomic reference counts. A DWA may be
// read from several threads at once (the caches and packed-row decodes are
// once-only cells); mutation needs exclusive access. Copying is real work,
// so it is explicit (clone()); moving is cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_row_map.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/base/once_cell.hpp"
#include "quorvel/weighted_automata/packed_dwa_row_pool.hpp"

namespace quorvel::weighted_automata {

struct DWAState;

// The transitions of one state in one of three forms (see the file comment).
// Copying follows the sharing rules: an Owned row copies its map, a Shared or
// Packed row takes another reference.
class DwaRow {
 public:
  enum class Form : std::uint8_t { kOwned, kShared, kPacked };

  // An empty Owned row.
  DwaRow() = default;
  explicit DwaRow(DwaRowMap map) : storage_(std::move(map)) {}
  // A Shared row over `map`. Fatal for a null map.
  static DwaRow shared(std::shared_ptr<DwaRowMap> map);
  // A Packed row. Fatal for a null row.
  static DwaRow packed(std::shared_ptr<const PackedDwaTransitionRow> row);

  Form form() const { return static_cast<Form>(storage_.index()); }

  // Number of transitions, without decoding a Packed row.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The ordered map: the Owned map, the shared map, or the Packed row's map
  // (decoded on the first request, then kept). Valid until the row is
  // written or destroyed.
  const DwaRowMap& map() const;

  // Turns the row into Owned and returns its map for change: a Shared map
  // with no other holder is taken over without copying, one with other
  // holders is copied; a Packed row is replaced by a copy of its map.
  DwaRowMap& make_owned();

  // Two Packed rows over the same PackedDwaTransitionRow are equal without
  // decoding; otherwise the maps are compared (DwaRowMap::equals). Two Shared
  // rows over the same map are still compared entry by entry.
  bool equals(const DwaRow& other) const;

  // The shared map of a Shared row, the packed row of a Packed row; null for
  // the other forms.
  const DwaRowMap* shared_map() const;
  const PackedDwaTransitionRow* packed_row() const;
  // The address of the shared storage (Shared map or packed row), or 0 for
  // an Owned row: what identifies a row class for pooling.
  std::uintptr_t storage_identity() const;

  // Per state, a 64-bit FxHash chained over the row's transition count and,
  // in label order, each transition's label bits, target and weight
  // identity: equal rows with the same weight records hash equally whatever
  // their forms. Packed rows are read from their lists, not decoded.
  static std::vector<std::uint64_t> content_fingerprint(std::span<const DWAState> states);
  // As content_fingerprint for Owned rows; a Shared or Packed row hashes the
  // identity of its shared storage instead, so rows already pooled in one
  // storage form one class.
  static std::vector<std::uint64_t> pooling_fingerprint(std::span<const DWAState> states);
  // The content fingerprint of one row.
  static std::uint64_t content_fingerprint_of(const DwaRow& row);

  // "owned{...}", "shared{...}" or "packed{...}" (the packed row read from
  // its lists, without decoding).
  std::string debug_string() const;

 private:
  // Index order matches Form.
  std::variant<DwaRowMap, std::shared_ptr<DwaRowMap>, std::shared_ptr<const PackedDwaTransitionRow>>
      storage_;
};

// One DWA state.
struct DWAState {
  DwaRow transitions;
  // Absent: the state is not final.
  std::optional<weight::Weight> final_weight;

  // Rows equal (DwaRow::equals) and final weights equal: both absent, or
  // both present and Weight::equals.
  bool equals(const DWAState& other) const;
};

// The four figures of DWA::collect_distinct_weights, for profile lines.
struct DistinctWeightCounts {
  std::uint64_t num_states = 0;
  std::uint64_t num_transitions = 0;
  // Per state, the number of distinct targets of its row, summed.
  std::uint64_t num_distinct_targets = 0;
  // Entries of every distinct weight (by identity) used as a transition or
  // final weight, plus ranges of every distinct token set those weights use.
  std::uint64_t weight_storage = 0;

  friend bool operator==(const DistinctWeightCounts&, const DistinctWeightCounts&) = default;
};

class DWA {
 public:
  // One state (0: empty Owned row, not final) as the start state, rows not
  // shared, both caches unset. A new automaton has one state, not zero.
  DWA();

  // An automaton over given states, trusted to be well formed (built in
  // memory). Caches unset.
  static DWA from_parts(std::vector<DWAState> states, StateId start_state,
                        bool shared_transition_rows);
  // As from_parts, for states assembled from saved bytes. Serialization
  // errors: "DWA start state outside the automaton" (start at or past a
  // non-zero state count) and "DWA transition target outside the automaton".
  // Packed rows are checked from their lists without decoding.
  [[nodiscard]] static base::Result<DWA> from_parts_checked(std::vector<DWAState> states,
                                                            StateId start_state,
                                                            bool shared_transition_rows);

  DWA(DWA&&) noexcept = default;
  DWA& operator=(DWA&&) = default;
  DWA(const DWA&) = delete;
  DWA& operator=(const DWA&) = delete;

  // A copy: Owned rows are copied, Shared and Packed rows and final weights
  // shared by reference; start state and shared-rows flag copied; each cache
  // copied when it holds a value, unset otherwise.
  DWA clone() const;

  // ---- Reading --------------------------------------------------------------

  std::size_t num_states() const { return states_.size(); }
  std::span<const DWAState> states() const { return states_; }
  // Fatal ("DWA state index out of range") for an id at or past num_states().
  const DWAState& state(StateId id) const;
  StateId start_state() const { return start_state_; }
  bool shared_transition_rows() const { return shared_transition_rows_; }

  // The number of transitions (Packed rows counted from their label lists,
  // without decoding). Cached.
  std::uint64_t transition_count() const;
  // True when the state graph, reachable or not, has no cycle (a self-loop is
  // one; an automaton without states has none). Targets at or past the state
  // count are ignored. Cached.
  bool is_acyclic() const;
  // Whether each cache holds a value (for tests and profile lines).
  bool has_transition_count_cache() const { return transition_count_cache_.is_ready(); }
  bool has_acyclic_cache() const { return acyclic_cache_.is_ready(); }

  // The weight of `labels` read from the start state: FULL intersected with
  // each transition's weight in turn, then with the final weight of the
  // state reached. EMPTY when a label has no transition or the state reached
  // is not final; the empty path gives the start state's final weight.
  // Fatal ("DWA path walk reached a state outside the automaton") when the
  // walk must read a state at or past the state count.
  weight::Weight path_weight(std::span<const Label> labels) const;

  // States, transitions (filling the cache), distinct targets per state and
  // weight storage; see DistinctWeightCounts.
  DistinctWeightCounts collect_distinct_weights() const;

  // Multi-line text, fields in declaration order:
  //   DWA states=2
  //     0: owned{7->1 FULL} final=-
  //     1: owned{} final=FULL
  //   start_state=0 shared_transition_rows=false transition_count_cache=1 acyclic_cache=unset
  std::string debug_string() const;

  // ---- Building -------------------------------------------------------------

  // Appends a state with an empty Owned row and no final weight; returns its
  // id. Caches kept. Fatal past u32 states ("DWA state count exceeds u32").
  StateId add_state();
  // Sets `label` -> (target, weight) in `state`'s row (made Owned first); a
  // replaced weight is released. Empties both caches first; a state at or
  // past the state count then only releases `weight`.
  void set_transition(StateId state, Label label, StateId target, weight::Weight weight);
  // Replaces `state`'s final weight; a state at or past the state count only
  // releases `weight`. Caches kept.
  void set_final_weight(StateId state, weight::Weight weight);
  // Caches kept (both values cover all states, reachable or not).
  void set_start_state(StateId state) { start_state_ = state; }
  // `state`'s row made Owned, for edits in place (DwaRowMap::update_each,
  // set, erase). Empties both caches, since the edits may change them.
  // Fatal ("DWA state index out of range") for an invalid state.
  DwaRowMap& mutable_row(StateId state);

  // Replaces equal Owned rows by one Shared map each (equality by
  // DwaRowMap::equals, candidates grouped by content fingerprint). Does
  // nothing when the rows were shared before or there are at most one state
  // (the flag then stays as it was). Rows already Shared or Packed stay as
  // they are. Caches kept. Hashing runs on the current oneTBB arena when it
  // has 2 or more threads and there are 4096 states or more; the result is
  // the same either way.
  static DWA share_transition_rows(DWA dwa);

 private:
  std::vector<DWAState> states_;
  StateId start_state_ = 0;
  bool shared_transition_rows_ = false;
  base::OnceCell<std::uint64_t> transition_count_cache_;
  base::OnceCell<bool> acyclic_cache_;
};

}  // namespace quorvel::weighted_automata
