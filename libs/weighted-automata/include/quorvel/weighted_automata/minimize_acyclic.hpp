// Minimization of acyclic weighted DWAs: the driver that turns an acyclic DWA
// into a smaller one giving every label sequence the same weight.
//
// The weight of a label sequence is the intersection of the weights of the
// transitions it takes from the start state with the final weight of the
// state it ends in (DWA::path_weight). Two states may become one output state
// when, on every (TSID, token) point that can reach both of them, they accept
// alike and lead on each label to the same output state.
//
// Outline of a run:
//   1. Every state gets a state weight: its residual (the union of the
//      weights of all accepting paths that start at it, weight_pushing.hpp),
//      or, in path-conditioned mode, its forward domain (the union of the
//      weights of the transitions entering it; FULL for the start state).
//   2. Every state gets a height (the length of its longest outgoing path
//      over the counted transitions). Reachable states with a non-EMPTY state
//      weight are the candidates of their height level.
//   3. Levels are partitioned one at a time from height 0 upward, so the
//      classes of every target are known when a level is partitioned; there
//      is no iteration to a fixed point. Class ids are handed out level after
//      level, and class i becomes output state i.
//   4. The classes' collected final weights and transitions are unioned into
//      the result (minimized_reconstruction.hpp).
//
// Inputs of 1 to 192 states first try a direct path: residuals computed
// without changing the input, and pairwise colouring of every level
// (pairwise_coloring.hpp). It gives up on a level of height 1 or more with
// more than 64 candidates; the general path then pushes weights into the DWA
// and partitions each level with the hybrid partitioner
// (hybrid_partition.hpp).
//
// Cost: weight pushing is one intersection per transition (memoised by
// weight identity); partitioning is quadratic in the size of a level only
// on the pairwise paths, which are confined to small levels.
//
//   DWA small = minimize_weighted_dwa(std::move(dwa));
//
// Switches, all presence tests read afresh at every run:
//   QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT    the direct path is not tried
//   QUORVEL_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS  path-conditioned general
//                                                     runs check the result
//                                                     against the input
//   QUORVEL_DISABLE_MONOTONE_POINTWISE                the hybrid partitioner's
//                                                     monotone flag is off
//   QUORVEL_PROFILE_COMPILE, QUORVEL_PROFILE_COMPILE_SUMMARY  profile lines
//
// Threads: a run works on the caller's thread on a DWA it owns; runs on
// different threads share only the process-wide weight interning.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/minimized_reconstruction.hpp"

namespace quorvel::weighted_automata {

// The minimized form of `dwa` (consumed). A DWA without states and a cyclic
// DWA come back unchanged. A DWA whose start state reaches no final weight
// (or whose start state is outside it) gives DWA(): one state, no
// transitions, not final.
//
// `largest_first` is handed to the hybrid partitioner unchanged.
// `path_conditioned` uses forward domains instead of weight pushing on the
// general path (the input's transition weights are then not narrowed) and
// turns on the monotone mode of the pointwise partitioning; the direct path
// ignores both options.
//
// Fatal, for broken invariants only: "productive transition target must be
// colored first"; in checked path-conditioned runs "forward-domain minimizer
// equivalence check failed" (with the check's error text) and
// "forward-domain minimizer changed weighted language" (with the witness).
[[nodiscard]] DWA weighted_dwa_minimize(DWA dwa, bool largest_first, bool path_conditioned);

// weighted_dwa_minimize with both options false.
[[nodiscard]] DWA minimize_weighted_dwa(DWA dwa);

// Entries for callers that may hold a cyclic or empty DWA: the driver runs
// only for a DWA with at least one state that DWA::is_acyclic calls acyclic;
// any other DWA comes back unchanged.
[[nodiscard]] DWA minimize_dwa_if_acyclic(DWA dwa);
[[nodiscard]] DWA minimize_dwa_if_acyclic_path_conditioned(DWA dwa);
[[nodiscard]] DWA minimize_dwa_if_acyclic_with_option(DWA dwa, bool largest_first);

// True when QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY is
// present in the environment (any value, the empty one included); read at
// every call.
bool profile_compile_enabled();

// Adds input state `state` to level_pending[local_class]: a new reference to
// its final weight (when it has one) joins the pending final weights, and
// every transition of its row, in label order, whose target is a state of
// `dwa` with a class in `class_map` and whose weight is not EMPTY joins the
// pending transitions under (label, class of the target). Transitions to
// targets without a class are dropped. Fatal ("minimization state index out
// of range") for a state or class outside its list.
void merge_state_into_pending(std::uint64_t state, std::uint64_t local_class, const DWA& dwa,
                              std::span<const std::uint32_t> class_map,
                              std::span<PendingState> level_pending);

}  // namespace quorvel::weighted_automata
