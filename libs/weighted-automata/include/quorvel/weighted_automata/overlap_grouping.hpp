// Overlap-indexed greedy grouping: the class-level strategy of the hybrid
// partitioner (hybrid_partition.hpp) that compares classes through the
// overlaps of their domains. It is the partitioner's fallback whenever
// another strategy declines, and never declines itself.
//
// Classes are visited in class number order; each joins the first existing
// group that accepts it (greedy first fit), else opens a new group. A group
// accepts class c when (1) no label of c leads to a class other than the one
// the group's members already send that label to, and (2) on every
// (TSID, token) point inside both D(c) and D(m), for each member m, c and m
// accept alike and carry the point on the same labels. Members whose domains
// do not overlap D(c) impose nothing.
//
// Cost: comparing a class with every member of a big group would make the
// level quadratic. Each group therefore indexes its members by TSID (a class
// of at most 256 TSIDs probes only the members sharing one), and a group
// that has grown to 64 members and keeps costing work is compared through a
// GroupSummary (the union of its members) instead; members that join after
// the summary was built are compared one by one until 64 of them have
// gathered and the summary is rebuilt.
//
//   std::vector<std::uint64_t> groups =
//       overlap_indexed_grouping(candidate_class, class_domains, class_profiles, profiling);
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/partition_profiling.hpp"

namespace quorvel::weighted_automata {

// A class with more TSIDs than this is not entered under each of them in a
// group's TSID index and probes groups broadly: indexing costs one list
// append per TSID, and a broad class would touch most lists anyway.
inline constexpr std::uint64_t kOverlapIndexMaxTsids = 256;
// A group is compared through a summary only once it has this many members:
// below it a member scan is cheap enough to keep exact per-member answers.
inline constexpr std::size_t kOverlapSummaryMinMembers = 64;
// ... and once it has cost this many broad probes ...
inline constexpr std::uint64_t kOverlapSummaryBroadProbes = 4;
// ... or this many overlapping member comparisons while its members carry at
// most kOverlapSummaryMaxTransitions labels (the summary's per-label unions
// stay small).
inline constexpr std::uint64_t kOverlapSummaryScanWork = 4096;
inline constexpr std::uint64_t kOverlapSummaryMaxTransitions = 128;
// Members joined after the summary was built; at this many the summary is
// rebuilt from all members.
inline constexpr std::size_t kOverlapSummaryMaxPending = 64;

// The group of every candidate: position i holds the group of class
// candidate_class[i]; groups are numbered from 0 in creation order.
// `class_domains` and `class_profiles` are indexed by class. Never declines.
// When profiling, prints the weighted_dwa_minimize_hybrid line and its
// detail line. Fatal ("partition table index out of range") for a class
// outside the class lists.
[[nodiscard]] std::vector<std::uint64_t> overlap_indexed_grouping(
    std::span<const std::uint64_t> candidate_class, std::span<const weight::Weight> class_domains,
    std::span<const ClassProfile> class_profiles, const PartitionProfiling& profiling);

// ---- Overlap predicates ------------------------------------------------------
// FULL holds every token at every TSID in all of them.

// No (TSID, token) point lies in w, u1 and u2 at once. An EMPTY argument
// gives true.
[[nodiscard]] bool weight_disjoint_from_overlap(const weight::Weight& w, const weight::Weight& u1,
                                                const weight::Weight& u2);

// For every point in both u1 and u2, the point lies in a exactly when it lies
// in b.
[[nodiscard]] bool weights_agree_on_overlap(const weight::Weight& a, const weight::Weight& b,
                                            const weight::Weight& u1, const weight::Weight& u2);

// Transition lists (ascending signed label order) compatible on the overlap
// of u1 and u2: a label only one list carries has a weight disjoint from the
// overlap; a label both carry has weights that agree on it.
[[nodiscard]] bool transitions_agree_on_overlap(
    std::span<const std::pair<Label, weight::Weight>> ta,
    std::span<const std::pair<Label, weight::Weight>> tb, const weight::Weight& u1,
    const weight::Weight& u2);

// Some token lies in all three range lists (each ascending and disjoint).
[[nodiscard]] bool token_sets_have_common_token(std::span<const weight::TokenRange> s1,
                                                std::span<const weight::TokenRange> s2,
                                                std::span<const weight::TokenRange> s3);

}  // namespace quorvel::weighted_automata
