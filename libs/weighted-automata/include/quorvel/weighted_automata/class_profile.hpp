// ClassProfile: one exact class of a height level, condensed from its
// representative state into the form the class-level grouping strategies
// compare (hybrid_partition.hpp, overlap_grouping.hpp).
//
// A profile lists the representative's productive transitions twice: once
// as (label, target class) for the transitions whose target already has an
// output class (the target check of every strategy), and once as
// (label, weight) for all of them (the weight checks). The final weight is
// the state's own. Both lists are in ascending signed label order, the order
// of DWA rows; within one state a label occurs at most once, so the order is
// total.
//
//   ClassProfile p = ClassProfile::of_state(rep, class_map, productive_rows, dwa);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/productive_transition.hpp"

namespace quorvel::weighted_automata {

// A plain value; it holds shared references to its weights and may be
// copied and read from any thread.
struct ClassProfile {
  // (label, class) per productive transition whose target has a class.
  std::vector<std::pair<Label, std::uint32_t>> targets;
  // (label, weight) per productive transition.
  std::vector<std::pair<Label, weight::Weight>> transitions;
  // The state's final weight, none when it is not final.
  std::optional<weight::Weight> final_weight;

  // The profile of `state`. A target at or past class_map.size(), or whose
  // entry is u32::MAX, has no class yet and is left out of `targets`.
  // Fatal ("class profile state index out of range") when `state` has no
  // productive row or is not a state of `dwa`.
  [[nodiscard]] static ClassProfile of_state(
      std::uint64_t state, std::span<const std::uint32_t> class_map,
      std::span<const std::vector<ProductiveTransition>> productive_rows, const DWA& dwa);

  // "targets=[-1->3, 5->0] transitions=[-1:<w>, 5:<w>] final=<w>|none".
  [[nodiscard]] std::string debug_string() const;
};

}  // namespace quorvel::weighted_automata
