// Hybrid behaviour partitioning: how the general path of the acyclic
// weighted minimizer (minimize_acyclic.hpp) splits one height level into
// groups, each of which becomes one output state.
//
// Two states may share a group when every label both carry leads to the same
// output class, and on every (TSID, token) point inside both state weights
// they accept alike and carry the point on the same labels. Small levels are
// coloured pairwise (pairwise_coloring.hpp). Larger levels are first split
// into exact classes (states with identical signatures: final weight, and
// per label target class and weight), and the classes are then grouped by a
// greedy strategy chosen by size and switches.
//
// Every strategy is greedy first fit and numbers its groups from 0 in
// creation order; the result is deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/minimized_reconstruction.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"
#include "quorvel/weighted_automata/productive_transition.hpp"

namespace quorvel::weighted_automata {

// The grouping of one height level.
struct HybridPartition {
  // One group number per candidate, in candidate order; groups numbered
  // densely from 0.
  std::vector<std::uint64_t> local_classes;
  // Ready pending states, one per group in group order, when the strategy
  // built them itself; absent otherwise (the driver then merges the
  // candidates into fresh pending states).
  std::optional<std::vector<PendingState>> prebuilt;
};

// Candidates up to this many are always coloured pairwise (when allowed).
inline constexpr std::size_t kPairwiseAlwaysMaxCandidates = 16;
// Candidates up to this many are coloured pairwise when their state weights
// cover few TSIDs: at most kPairwiseMaxTsidsPerCandidate per candidate on
// average, so each pairwise test stays a handful of entry comparisons.
inline constexpr std::size_t kPairwiseSmallMaxCandidates = 64;
inline constexpr std::uint64_t kPairwiseMaxTsidsPerCandidate = 8;

// The overlap-indexed grouping is chosen unforced for at most this many
// classes whose profiles carry at least kOverlapChoiceMinWork TSID-range
// entries: few classes keep its greedy passes short, while the pointwise
// stage's work grows with the entries it must cut into regions.
inline constexpr std::uint64_t kOverlapChoiceMaxClasses = 64;
inline constexpr std::uint64_t kOverlapChoiceMinWork = 8192;
// Levels of at least this many candidates get the direct overlay cache by
// default (as do the small levels that were eligible for pairwise colouring).
inline constexpr std::size_t kDirectOverlayMinCandidates = 96;
inline constexpr std::uint64_t kDefaultDirectOverlaySlots = 256;

// Partitions `candidates` (states of one height, ascending) against the
// classes of the lower levels in `class_map`. Never fails. `largest_first`
// and `monotone` are handed to the pointwise strategies.
//
// Outline: a level that passes the pairwise gate is coloured pairwise.
// Otherwise candidates with identical signatures form exact classes; one
// class is one group. Two or more classes get domains (the union of their
// members' state weights) and profiles, and are grouped by the
// overlap-indexed grouping when forced or when there are few classes with
// much pointwise work, else by a pointwise strategy, falling back to the
// overlap-indexed grouping whenever that declines.
//
// Switches read at every call: QUORVEL_PROFILE_COMPILE(_SUMMARY) and
// QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL (presence);
// QUORVEL_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED, QUORVEL_POINTWISE_TSID_RANGES
// and QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS (values, parsed by the
// functions below).
[[nodiscard]] HybridPartition weighted_dwa_minimize_hybrid(
    const DWA& dwa, std::span<const std::uint64_t> candidates,
    std::span<const weight::Weight> state_weights, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows, bool largest_first,
    bool monotone);

// QUORVEL_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED: true when the raw value is
// valid UTF-8 whose trimmed text is empty, "1" or "true" (any ASCII case).
[[nodiscard]] bool parse_force_overlap_indexed(std::optional<std::string_view> raw);

// QUORVEL_POINTWISE_TSID_RANGES: false when missing, not valid UTF-8, or
// trimmed empty, "0" or "false" (any case); true otherwise.
[[nodiscard]] bool parse_pointwise_tsid_ranges(std::optional<std::string_view> raw);

// QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS is parsed by
// parse_direct_overlay_slots (pointwise_region.hpp).

}  // namespace quorvel::weighted_automata
