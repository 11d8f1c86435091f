// Pairwise compatible colouring: greedy first-fit partitioning of one height
// level of a minimization run (minimize_acyclic.hpp) by comparing candidates
// two at a time.
//
// Two states are compatible when, wherever both of their state weights say a
// point can reach them, they accept the same weights and lead on each label
// to the same class; states whose state weights are disjoint are compatible
// unless a shared label leads to different classes. Each candidate joins the
// first group (in creation order) all of whose members it is compatible with,
// or opens a new group. Compatibility is not transitive, which is why a
// candidate is tested against every member, not one representative.
//
// Cost: quadratic in the number of candidates; callers use it for small
// levels only (the direct path: at most 64 candidates per level of height 1
// or more; the hybrid partitioner: at most 64). Cheap tests come first: class
// conflicts need no weight arithmetic, disjoint domains and identical rows
// end a test before any intersection is built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/productive_transition.hpp"

namespace quorvel::weighted_automata {

// The group of every candidate, in candidate order; groups are numbered from
// 0 in creation order, so the first candidate gets 0. `class_map` has one
// entry per DWA state (u32::MAX: no class yet); `state_weights` and
// `productive_rows` too. Fatal ("minimization state index out of range") for
// a candidate outside any of them. Changes nothing.
[[nodiscard]] std::vector<std::uint64_t> pairwise_compatible_coloring(
    const DWA& dwa, std::span<const std::uint64_t> candidates,
    std::span<const weight::Weight> state_weights, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows);

}  // namespace quorvel::weighted_automata
