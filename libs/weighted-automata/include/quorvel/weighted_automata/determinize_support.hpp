// Determinization support: the pieces of weighted determinization that sit
// around its subset construction (determinize.hpp), each a small service
// with a fixed contract.
//
//   use_normalized_singletons       whether a call runs in normalized-
//                                   singleton mode (switches and NWA size)
//   build_weight_groups             each NWA state's labelled moves grouped
//                                   by weight, so one intersection serves
//                                   every move of a state with that weight
//   aggregate_point_contributions,  turn one label's contributions into a
//   prepare_label_contributions     ready subset key and transition weight
//   prepare_final_weight_indexes,   the final weight of a subset, with large
//   subset_final_weight(_profiled)  NWA final weights prepared once per call
//   point_entries_of_contributions, small helpers shared with the NWA
//   successor_height,               quotient and minimization and with the
//   remap_state_ids, label-weight   subset construction
//   tables
//
// Vocabulary. A contribution is (target NWA state, weight): what following
// one labelled move from one subset member gives. A subset key is a list of
// (NWA state, residual weight) sorted by state, no state twice, no EMPTY
// residual: the identity of one DWA state. A point weight has exactly one
// entry covering a single TSID other than u32::MAX (Weight::as_point).
//
// Everything here reads its NWA and weights and owns its outputs; the
// functions that determinization runs on pool threads
// (prepare_label_contributions, subset_final_weight and its profiled twin)
// share nothing mutable, so they need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/nwa.hpp"

namespace quorvel::weighted_automata {

// ---------------------------------------------------------------------------
// Vocabulary types.

// One labelled move followed from one subset member: the target and the
// member's residual intersected with the move's weight (never EMPTY).
struct Contribution {
  StateId target;
  weight::Weight weight;
};

// The contributions of one label in the order they were made. Most labels
// get one, so one lives in place.
using ContributionList = absl::InlinedVector<Contribution, 1>;

// One entry of a subset key.
struct SubsetEntry {
  StateId state;
  weight::Weight residual;
};

// A subset key: sorted by state (unsigned), no state twice, no EMPTY
// residual.
using SubsetKey = std::vector<SubsetEntry>;

// ---------------------------------------------------------------------------
// Normalized-singleton mode.

// The NWA size from which normalized-singleton mode is on when no switch
// forces it: below it the subset construction is small enough that the
// extra successors of plain mode cost little.
inline constexpr std::uint64_t kNormalizeSingletonMinStatesDefault = 16384;

// Whether a determinization of an NWA with `num_states` states runs in
// normalized-singleton mode. Read afresh at every call:
//   1. QUORVEL_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS present (any value,
//      the empty one included): false;
//   2. else QUORVEL_DETERMINIZE_NORMALIZE_SINGLETONS present: true;
//   3. else num_states >= QUORVEL_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES
//      (trimmed, one optional "+", decimal digits fitting 64 bits; anything
//      else, or a missing variable, gives 16384; 0 is always on).
bool use_normalized_singletons(std::uint64_t num_states);

// ---------------------------------------------------------------------------
// Weight groups.

// One labelled move of a group. `direct` ("single without epsilon") is set
// when the move's label has exactly one move in its state and the target
// has no epsilon moves: the move alone decides its successor.
struct WeightGroupItem {
  Label label;
  StateId target;
  bool direct;
};

// The moves of one state that carry one weight (by identity), in walk order.
struct WeightGroup {
  weight::Weight weight;
  std::uint32_t first_item;  // into WeightGroups::items
  std::uint32_t num_items;
};

// The weight groups of every state of one NWA, stored flat: state s owns
// groups [group_begin[s], group_begin[s + 1]), each group a contiguous run
// of items. Groups stand in the order their weight is first met when the
// state's moves are walked in label order (each label's list in list
// order); items stand in that walking order. Immutable once built.
class WeightGroups {
 public:
  std::size_t num_states() const { return group_begin_.empty() ? 0 : group_begin_.size() - 1; }
  // REQUIRES: state < num_states().
  std::span<const WeightGroup> of_state(StateId state) const {
    return std::span<const WeightGroup>(groups_).subspan(
        group_begin_[state], group_begin_[state + 1] - group_begin_[state]);
  }
  std::span<const WeightGroupItem> items(const WeightGroup& group) const {
    return std::span<const WeightGroupItem>(items_).subspan(group.first_item, group.num_items);
  }
  std::size_t total_groups() const { return groups_.size(); }
  std::size_t total_items() const { return items_.size(); }

 private:
  friend WeightGroups build_weight_groups(std::span<const NWAState> states);
  std::vector<std::uint32_t> group_begin_;  // num_states + 1 offsets
  std::vector<WeightGroup> groups_;
  std::vector<WeightGroupItem> items_;
};

// The weight groups of every state, in state order. A move whose target is
// at or past the state count is a broken invariant: fatal ("weight group
// target outside the NWA"). Cost: one identity lookup per move.
WeightGroups build_weight_groups(std::span<const NWAState> states);

// ---------------------------------------------------------------------------
// Label aggregation.

// The result of aggregate_point_contributions: the key (ascending target,
// each target once, each target's points united) and the union of all the
// points.
struct PointAggregate {
  SubsetKey key;
  weight::Weight total;
};

// Joins contributions whose weights are all point weights by building each
// weight from sorted (TSID, token set) pairs, without pairwise unions. A
// non-point weight is a broken invariant: fatal ("point-entry aggregation
// requires point weights").
PointAggregate aggregate_point_contributions(ContributionList&& contributions);

// One label's contributions as the subset expansion made them.
struct LabelRecord {
  StateId source;  // the DWA state being expanded
  Label label;
  ContributionList contributions;
};

// A label whose successor key and transition weight are ready.
struct PreparedLabelKey {
  SubsetKey key;
  weight::Weight weight;  // the union of the key's residuals
  bool from_points;       // made by aggregate_point_contributions
};

// The output of prepare_label_contributions: either the contributions
// handed back unchanged (raw) or a prepared key.
struct PreparedLabel {
  StateId source;
  Label label;
  std::uint64_t num_contributions;
  std::variant<ContributionList, PreparedLabelKey> result;

  bool is_raw() const { return std::holds_alternative<ContributionList>(result); }
};

// Prepares one label off the numbering thread. Raw when `allow_direct` is
// false, when the label has fewer than two contributions, or when a target
// is at or past the state count or has an epsilon move. Otherwise a key:
// from aggregate_point_contributions when every weight is a point, else the
// contributions sorted by target (stably) with each run of one target
// united (Weight::union_all), the weight being the key's only residual or
// the union of its residuals. The key keeps its residuals in every mode.
PreparedLabel prepare_label_contributions(const NWA& nwa, bool allow_direct, LabelRecord&& record);

// ---------------------------------------------------------------------------
// Subset final weights.

// A final weight with at least this many TSID-range entries is prepared
// once per call (below it the general intersection is as fast as building
// the flat list).
inline constexpr std::size_t kFinalWeightIndexMinEntries = 32;
// A residual with at most this many entries intersects an indexed final
// weight through its prepared list: the binary searches pay off only when
// the residual is much smaller than the final weight.
inline constexpr std::size_t kSmallResidualLimit = 8;

// The final-weight index of one determinization call: NWA final weight (by
// identity) -> its prepared flat entry list. Lookups only; the entries keep
// their weights alive, so an identity can never be reused while it is here.
using FinalWeightIndex = base::FxHashMap<std::uintptr_t, weight::PreparedWeight>;

// Adds an entry for every state whose final weight has at least
// kFinalWeightIndexMinEntries entries; a weight shared by several states is
// prepared again and replaces the earlier value.
void prebuild_final_weight_indexes(std::span<const NWAState> states, FinalWeightIndex& index);

// A fresh index filled by prebuild_final_weight_indexes. An empty index turns
// the indexed path of subset_final_weight off.
FinalWeightIndex prepare_final_weight_indexes(std::span<const NWAState> states);

// The final weight of a subset: the union over its members (state, residual)
// whose state has a final weight F of residual ∩ F, taking F's prepared list
// when the index holds F and the residual has at most `small_residual_limit`
// entries. EMPTY when no member is final. A member at or past the state
// count is a broken invariant: fatal ("subset member outside the NWA").
weight::Weight subset_final_weight(const NWA& nwa, std::span<const SubsetEntry> members,
                                   const FinalWeightIndex& index,
                                   std::size_t small_residual_limit);

// subset_final_weight with counters and timers for the profile lines, with
// the limit fixed at kSmallResidualLimit; an EMPTY intersection is skipped
// instead of united (the weight is the same).
struct SubsetFinalWeightProfile {
  weight::Weight weight;
  StateId dwa_state;
  std::uint64_t num_subsets;             // always 1: records are summed
  std::uint64_t num_members;
  std::uint64_t num_final_members;       // members whose state is final
  std::uint64_t num_nonempty_intersections;
  // The same count again: the profile sums the field above over subsets
  // and takes the maximum of this one.
  std::uint64_t num_final_members_for_max;
  double intersection_ms;
  double union_ms;
};
SubsetFinalWeightProfile subset_final_weight_profiled(const NWA& nwa,
                                                      const FinalWeightIndex& index,
                                                      std::span<const SubsetEntry> members,
                                                      StateId dwa_state);

// ---------------------------------------------------------------------------
// Small helpers of the NWA algorithms.

// Label -> weight, built while expanding a subset. Iteration order is not
// meaningful: callers sort what collect_nonempty_label_weights returns.
using LabelWeightTable = base::FxHashMap<Label, weight::Weight>;

// Every (label, weight) of `table` whose weight is not EMPTY, in the table's
// iteration order.
std::vector<std::pair<Label, weight::Weight>> collect_nonempty_label_weights(
    const LabelWeightTable& table);

// Each weight of `table` (consumed) united with `m`, pairs whose union is
// EMPTY left out. Callers pass a non-EMPTY `m`.
LabelWeightTable union_into_label_weights(LabelWeightTable&& table, const weight::Weight& m);

// A contribution of a point weight, flat.
struct PointEntry {
  std::uint32_t key;
  std::uint32_t tsid;
  weight::TokenSet tokens;
};

// (key, TSID, token set) for each (key, weight) of `contributions`
// (consumed), in order. A non-point weight is fatal ("point-entry
// aggregation requires point weights").
std::vector<PointEntry> point_entries_of_contributions(
    absl::InlinedVector<std::pair<std::uint32_t, weight::Weight>, 4>&& contributions);

// max(start, height[target] + 1 for every labelled move of `state`).
// Epsilon moves are not read (the callers' NWAs have none). A target at or
// past the table's length is fatal ("successor height target outside the
// height table").
std::uint64_t successor_height(const NWAState& state, std::span<const std::uint64_t> heights,
                               std::uint64_t start);

// Marks a state that a renumbering drops.
inline constexpr StateId kUnmappedState = 0xFFFFFFFFu;

// table[id] for each id in order, leaving out ids at or past the table's
// length and ids mapped to kUnmappedState. Order and repeats are kept.
std::vector<StateId> remap_state_ids(std::span<const StateId> ids,
                                     std::span<const StateId> table);

}  // namespace quorvel::weighted_automata
