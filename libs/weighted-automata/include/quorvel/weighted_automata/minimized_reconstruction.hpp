// Minimized DWA reconstruction: the last stage of the acyclic weighted
// minimizer (minimize_acyclic.hpp).
//
// When every kept input state has a class, the partitioning stages have
// collected, per class, the final weights and the transitions of the class's
// members as pending weights: one PendingState per class, in class order.
// weighted_dwa_minimize_reconstruct unions every batch into one weight, drops
// what is EMPTY, and builds output state i from pending state i, so the class
// numbering is the state numbering of the minimized DWA. Rows are ordered
// maps, so the hash order of the pending transitions never shows in the
// result.
//
// Cost: one many-way union per batch (weight::union_all drops repeats and
// EMPTY inputs); pending lists are moved into the unions and released at
// once.
//
// With QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY present a
// "[quorvel/profile][weighted_dwa_minimize_reconstruct]" line reports the
// batch sizes and union times.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// The pending weights of one label of one output state. `target` is set by
// the first weight added; members of one class lead to the same class on
// each label, so later weights never disagree with it.
struct PendingTransition {
  StateId target = 0;
  std::vector<weight::Weight> weights;
};

// Everything collected for one output state. Owned by whoever fills it,
// then consumed by the reconstruction. Plain value; one thread.
struct PendingState {
  // One per member with a final weight, in the order added.
  std::vector<weight::Weight> final_weights;
  // Label -> pending transition. Lookup only: the reconstruction writes the
  // labels into an ordered row, so this map's iteration order never reaches
  // an output.
  base::FxHashMap<Label, PendingTransition> transitions;

  // Appends `weight` to the label's list; a label seen for the first time
  // takes `target`, a known label keeps its target.
  void add_transition(Label label, StateId target, weight::Weight weight);
};

// The union of `weights` (consumed): weight::union_all, or the
// range-coalescing union when QUORVEL_WEIGHT_UNION_COALESCE_TOKEN_RANGES is
// on (same weight either way). EMPTY for an empty list.
[[nodiscard]] weight::Weight union_pending_weights(std::vector<weight::Weight> weights);

// The DWA whose state i is built from pending[i] (consumed): its final weight
// is the union of the pending final weights (absent when EMPTY), and each
// pending label with a non-EMPTY union becomes a transition to its target.
// The start state is class_map[start_state], or 0 when that entry is
// u32::MAX. Rows are Owned, shared_transition_rows is false, caches unset.
// Fatal ("reconstruction start state outside the class map") when
// start_state is not an index of class_map.
[[nodiscard]] DWA weighted_dwa_minimize_reconstruct(std::vector<PendingState> pending,
                                                    std::span<const std::uint32_t> class_map,
                                                    std::uint64_t start_state);

}  // namespace quorvel::weighted_automata
