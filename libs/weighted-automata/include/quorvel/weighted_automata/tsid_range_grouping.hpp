// TSID-range pointwise grouping: the class-level strategy of the hybrid
// partitioner (hybrid_partition.hpp) selected by QUORVEL_POINTWISE_TSID_RANGES.
//
// Like the pointwise stage (pointwise_partition.hpp) it compares classes
// token by token through interned regions, but it describes a class by TSID
// spans over which its behaviour is constant, one region per span instead of
// one per TSID. Classes join the first group (greedy first fit) whose target
// map agrees and whose span list gives no overlapping (TSID, token) a
// different behaviour; a group's spans are the overlay of its members'.
//
// Declines (the caller falls back to the overlap-indexed grouping) on a FULL
// weight, a transition label without a target class, or a live token with no
// behaviour. With the switch value "auto" it hands short, fragmented spans
// (fewer than 4 TSIDs per span on average) to the per-TSID pointwise stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/partition_profiling.hpp"

namespace quorvel::weighted_automata {

// "auto" falls back to the pointwise stage when spans average fewer TSIDs
// than this: below it the per-span bookkeeping costs more than per-TSID
// regions would.
inline constexpr std::uint64_t kTsidRangeMinCellsPerSpan = 4;

// The group of every candidate (of class candidate_class[i]), or none to
// decline. The interner's overlay cache is sized by
// QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS, read now. `largest_first`
// visits classes by decreasing (spans, targets, index). Prints its profile
// line when profiling. REQUIRES: equal list lengths and class indices below
// them (fatal "partition table index out of range" otherwise).
[[nodiscard]] std::optional<std::vector<std::uint64_t>> tsid_range_grouping(
    std::span<const std::uint64_t> candidate_class, std::span<const weight::Weight> class_domains,
    std::span<const ClassProfile> class_profiles, bool largest_first, bool monotone,
    const PartitionProfiling& profiling);

// Whether "auto" hands the work to the pointwise stage: 4 x profile_ranges
// above profile_tsid_cells, read as "cells not saturated" once the product
// could overflow.
[[nodiscard]] constexpr bool tsid_ranges_too_fragmented(std::uint64_t profile_ranges,
                                                        std::uint64_t profile_tsid_cells) {
  if (profile_ranges >= (std::uint64_t{1} << 62)) return profile_tsid_cells != UINT64_MAX;
  return kTsidRangeMinCellsPerSpan * profile_ranges > profile_tsid_cells;
}

}  // namespace quorvel::weighted_automata
