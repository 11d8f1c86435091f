// Small pure operations that the partitioning stages of the acyclic weighted
// minimizer share (hybrid_partition.hpp and the strategies it runs): the
// class profiles of a list of representatives, TSID domains and TSID counts
// that size the strategy choice, a table look-up from candidates to groups,
// the final weights of chosen profiles, and the per-weight entry lists the
// packed runtime builders read.
//
// Each function reads its arguments only and returns an owned value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"
#include "quorvel/weighted_automata/productive_transition.hpp"

namespace quorvel::weighted_automata {

// ClassProfile::of_state of every listed state, in list order.
[[nodiscard]] std::vector<ClassProfile> build_class_profiles(
    std::span<const std::uint64_t> states, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows, const DWA& dwa);

// Per weight in order: none for FULL (it has no TSID set), else the TSIDs its
// entries cover (EMPTY gives the empty set).
[[nodiscard]] std::vector<std::optional<weight::RangeSet>> tsid_domains(
    std::span<const weight::Weight> weights);

// table[indices[i]] at position i. Fatal ("partition table index out of
// range") for an index at or past table.size().
[[nodiscard]] std::vector<std::uint64_t> map_through_table(std::span<const std::uint64_t> indices,
                                                           std::span<const std::uint64_t> table);

// `initial` plus the number of TSIDs of every transition weight of every
// profile, saturating at u64::MAX; a FULL transition weight saturates the
// total at once (it covers every TSID).
[[nodiscard]] std::uint64_t transition_tsid_total(std::span<const ClassProfile> profiles,
                                                  std::uint64_t initial);

// `initial` plus hi - lo + 1 of every span of every list, wrapping modulo
// 2^64 (the lists are the TSID-range grouping's span lists; the sum sizes a
// profile line only).
[[nodiscard]] std::uint64_t range_cell_total(std::span<const std::vector<RegionSpan>> lists,
                                             std::uint64_t initial);

// The present final weights of profiles[indices[i]], in index order;
// profiles without one are skipped. The pointers borrow from `profiles`.
// Fatal ("partition table index out of range") for an index past the list.
[[nodiscard]] std::vector<const weight::Weight*> profile_final_weights(
    std::span<const std::uint64_t> indices, std::span<const ClassProfile> profiles);

// Per weight in order: (empty list, true) for FULL, else (its entries in
// ascending TSID order, false); EMPTY gives (empty list, false).
[[nodiscard]] std::vector<std::pair<std::vector<weight::WeightEntry>, bool>> weight_entry_lists(
    std::span<const weight::Weight> weights);

}  // namespace quorvel::weighted_automata
