// The pointwise partitioning stage: a class-level grouping strategy of the
// hybrid partitioner (hybrid_partition.hpp) that compares classes token by
// token.
//
// Each class is described by its pointwise profile: for every TSID of its
// domain, the interned region (pointwise_region.hpp) mapping its live tokens
// to behaviours (accepting or not, and which (label, target class) pairs
// carry the token). Classes join the first group (greedy first fit) whose
// target map agrees with theirs and whose behaviour map gives no live token
// a different behaviour; a group's map at each TSID is the overlay of its
// members' regions. Regions are hash-consed, so most comparisons are one
// identity test; the range walk runs only for two distinct regions at one
// TSID.
//
// The stage declines (returns none; the caller falls back to another
// strategy) when a class holds a FULL weight (domain, final or transition),
// when a transition's label has no target class, or when some live token of
// a class does nothing (no region can describe it).
//
// Work grows with the TSIDs the class domains cover (one profile entry per
// TSID); the hybrid partitioner sends levels with much of that elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/hybrid_partition.hpp"

namespace quorvel::weighted_automata {

// Behaviour maps are dense (a slot per TSID) only up to this TSID bound, and
// only when the bound does not exceed the number of profile entries: the
// per-group slot array then stays in proportion to the data.
inline constexpr std::uint64_t kDenseBehaviorMapMaxTsids = 65536;

// Whether a call whose profiles hold `total_entries` entries with TSIDs
// below `tsid_bound` keeps dense behaviour maps.
[[nodiscard]] constexpr bool use_dense_behavior_maps(std::uint64_t total_entries,
                                                     std::uint64_t tsid_bound) {
  return total_entries >= 1 && tsid_bound <= kDenseBehaviorMapMaxTsids &&
         tsid_bound <= total_entries;
}

// The group of every candidate (of class candidate_class[i]) and, unless
// QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT turns it off, one
// ready PendingState per group; none when the stage declines.
// `largest_first` visits classes by decreasing (profile entries, targets,
// index); `monotone` picks the profile sweep (both give the same profiles);
// `direct_overlay_slots` sizes the interner's overlay cache (0: none; else a
// power of two). `profile` prints the stage's profile line.
// REQUIRES: class_domains.size() == class_profiles.size() and every class
// index below it (fatal "partition table index out of range" otherwise).
[[nodiscard]] std::optional<HybridPartition> weighted_dwa_minimize_pointwise(
    std::span<const std::uint64_t> candidate_class, std::span<const weight::Weight> class_domains,
    std::span<const ClassProfile> class_profiles, bool largest_first, bool profile, bool monotone,
    std::uint64_t direct_overlay_slots);

// QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT: false (no prebuilt
// states) only for valid UTF-8 whose trimmed, lower-cased text is "0", "no",
// "off" or "false"; true otherwise (missing and empty included).
[[nodiscard]] bool parse_direct_pointwise_reconstruct(std::optional<std::string_view> raw);

}  // namespace quorvel::weighted_automata
