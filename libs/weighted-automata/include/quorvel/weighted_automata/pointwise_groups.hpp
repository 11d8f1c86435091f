// Pointwise groups: the groups the pointwise partitioning stage
// (pointwise_partition.hpp) forms, each with a behaviour map from TSID to
// the overlay of its members' regions, and their materialization into
// PendingStates.
//
// Materialization reads a group's weights from its behaviour map instead of
// re-uniting its members' weights: at each TSID the stored region holds only
// the tokens where some member is live, with that member's behaviour, so the
// assembled weights carry each member's behaviour at its live points and
// nothing elsewhere. Every distinct region is decoded once per call.
//
//   std::vector<PendingState> states = materialize_pointwise_groups(groups, behaviors);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/minimized_reconstruction.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"

namespace quorvel::weighted_automata {

// TSID -> region, dense (a slot per TSID below a bound) or sparse (a hash
// map); one form for all groups of a call. Owns shared references to its
// regions.
class BehaviorMap {
 public:
  // Dense with `bound` empty slots.
  [[nodiscard]] static BehaviorMap dense(std::uint64_t bound);
  // Sparse and empty.
  [[nodiscard]] static BehaviorMap sparse();

  bool is_dense() const { return is_dense_; }
  bool is_empty() const { return num_entries_ == 0; }
  std::uint64_t num_entries() const { return num_entries_; }
  // The region at `tsid`, or nullptr. Valid until the next merge.
  const PointwiseRegion* find(std::uint32_t tsid) const;
  // Stores r at `tsid`, or the overlay of the stored region and r. Fatal
  // ("dense pointwise behavior map must cover every profile TSID") for a
  // TSID past a dense map.
  void merge(std::uint32_t tsid, const PointwiseRegion& r, RegionInterner& interner);
  // The entries in ascending TSID order.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, PointwiseRegion>> sorted_entries() const;
  // The range count of every stored region, summed.
  std::uint64_t stored_ranges() const;

 private:
  bool is_dense_ = false;
  std::uint64_t num_entries_ = 0;
  std::vector<std::optional<PointwiseRegion>> slots_;
  // Lookup only; sorted_entries sorts.
  base::FxHashMap<std::uint32_t, PointwiseRegion> map_;
};

// A group of classes. Plain value, owned by the stage call.
struct PointwiseGroup {
  std::vector<std::uint64_t> members;  // class indices in joining order
  // Lookup only: label -> target class of the first member carrying it.
  base::FxHashMap<Label, std::uint32_t> targets;
  BehaviorMap behaviors;
};

// One PendingState per group, in group order: the final weight and per-label
// weights assembled TSID by TSID from the decoded regions; EMPTY weights are
// left out. Prints the materialize profile line when QUORVEL_PROFILE_COMPILE
// or QUORVEL_PROFILE_COMPILE_SUMMARY is present. Fatal ("pointwise behavior
// label must have a merged target") for a label missing from a group's
// target map.
[[nodiscard]] std::vector<PendingState> materialize_pointwise_groups(
    std::span<const PointwiseGroup> groups, const BehaviorTable& behaviors);

}  // namespace quorvel::weighted_automata
