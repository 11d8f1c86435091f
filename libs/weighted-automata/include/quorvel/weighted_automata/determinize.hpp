// Weighted determinization: from an acyclic NWA to a DWA that gives every
// label sequence the same weight.
//
// The weight of a label sequence in an NWA is the union, over its accepting
// paths from a start state, of the intersection of the path's move weights
// (labelled and epsilon) with the final weight of its last state. The DWA
// produced here gives each sequence that same weight along its one path.
//
// Two constructions:
//
//   determinize_nwa      the entry every stage uses: chooses the options of
//                        the subset construction, runs it, and on request
//                        runs it again in another mode and proves both
//                        results equivalent (dwa_equivalence.hpp).
//   determinize_depth2   a direct construction for automata whose accepted
//                        sequences have at most two labels: one pass over
//                        the states in reverse topological order, collecting
//                        at most the two-label words of each state.
//
// The subset construction (`determinize`). Each DWA state stands for a
// subset key: a sorted list of (NWA state, residual weight). Along a path
// weights combine by intersection, across paths to the same NWA state by
// union, and a residual keeps everything that reaches its state (it is never
// divided by the transition weight). Expanding a subset follows every
// labelled move of every member, intersecting the member's residual with the
// move's weight; each label's contributions then become the successor key
// (closed under weighted epsilon moves) and the transition weight, the union
// of the contributions. Final weights come last: for each subset, the union
// over its final members of residual ∩ final weight.
//
// Options of one call:
//   grouped               expand through per-state weight groups, so one
//                         intersection serves every move of a state that
//                         carries the same weight (the normal setting);
//   profile               print the profile lines at the end;
//   normalize_singletons  one-entry successor keys made on the direct paths
//                         carry FULL instead of their residual (the
//                         transition keeps the residual), so more successors
//                         coincide; every path keeps its weight.
//
// Numbering is deterministic: state 0 is the start subset, and states are
// numbered in the order their subsets are first discovered. Subsets are
// expanded first in, first out; within one expansion, the direct moves of a
// one-entry subset (grouped mode) take their ids first, in group and item
// order, then the labels of the label table in the order they were first
// met. The subset table is only looked up, never iterated, so its hash order
// reaches nothing.
//
// The construction runs serially on the calling thread; only the final
// weights of the subsets are computed in parallel on the calling thread's
// oneTBB arena, and they are applied in state order.
//
// Budget: the subset construction of an acyclic NWA terminates but may
// blow up exponentially. A call stops with a kCompilation error once the
// DWA would grow past `max_states` states (by default the switch
// QUORVEL_DETERMINIZE_MAX_STATES, 2^24).
//
// Errors are kCompilation CoreErrors with these messages (exact texts):
//   "weighted determinization currently supports only acyclic NWAs"
//   "weighted determinization exceeded the state budget of N states
//    (QUORVEL_DETERMINIZE_MAX_STATES)" (one line)
//   "depth-2 weighted determinization supports only acyclic NWAs"
//   "depth-2 determinization received an accepted path deeper than two labels"
// and the validation failures of determinize_nwa are kInternalInvariant:
//   "normalized-singleton determinization differs on labels [3, 7]"
//   "grouped-weight determinization differs from the ordinary path on labels [3, 7]"
// On an error the NWA is unchanged and no DWA is returned.
//
// Broken invariants of the NWA (a move or epsilon target, or a start state,
// at or past the state count) are fatal.
//
// Thread-safety: the NWA is read only and may be shared; its acyclicity
// cache may be filled (once-only cell). Each call owns its working data.
#pragma once

#include <cstdint>
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/nwa.hpp"

namespace quorvel::weighted_automata {

inline constexpr char kDeterminizeCyclicMessage[] =
    "weighted determinization currently supports only acyclic NWAs";
inline constexpr char kDepth2CyclicMessage[] =
    "depth-2 weighted determinization supports only acyclic NWAs";
inline constexpr char kDepth2TooDeepMessage[] =
    "depth-2 determinization received an accepted path deeper than two labels";

// The default state budget of one determinization call: far above any
// automaton a grammar compiles to, low enough that a runaway subset
// construction fails with a message instead of exhausting memory (2^24
// states of a few hundred bytes each is several GiB).
inline constexpr std::uint64_t kDefaultDeterminizeMaxStates = std::uint64_t{1} << 24;

// QUORVEL_DETERMINIZE_MAX_STATES, read afresh: trimmed, one optional "+",
// decimal digits fitting 64 bits; unset, unusable or 0 gives 2^24.
std::uint64_t determinize_max_states();

// QUORVEL_PROFILE_DETERMINIZE, read afresh: on only for the exact,
// untrimmed value "1" ("true" and " 1" are off).
bool profile_determinize_enabled();

// The message of the budget error for `max_states`.
std::string determinize_budget_message(std::uint64_t max_states);

// The subset construction with explicit options and budget. The result has
// start state 0, rows not shared, caches unset. An NWA without start states
// gives the one-state DWA (not final, no transitions) and prints nothing.
// State 0 always exists, so a budget of 0 counts as 1.
[[nodiscard]] base::Result<DWA> determinize(const NWA& nwa, bool grouped, bool profile,
                                            bool normalize_singletons,
                                            std::uint64_t max_states);
// As above with the budget of determinize_max_states().
[[nodiscard]] base::Result<DWA> determinize(const NWA& nwa, bool grouped, bool profile,
                                            bool normalize_singletons);

// The entry: grouped on, profile from QUORVEL_PROFILE_DETERMINIZE,
// normalize from use_normalized_singletons(state count). Then, each switch
// read afresh at every call:
//   - QUORVEL_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS present and the mode
//     on: the plain-mode result is built and compared;
//   - QUORVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE present: the ungrouped
//     result (same normalization) is built and compared.
// Each reference is built under the same budget; an error of the reference
// or of the comparison is returned unchanged.
[[nodiscard]] base::Result<DWA> determinize_nwa(const NWA& nwa);
// As above with an explicit budget (tests; callers with a budget of their
// own).
[[nodiscard]] base::Result<DWA> determinize_nwa(const NWA& nwa, std::uint64_t max_states);

// The depth-two construction: state 0, then one state per distinct first
// label in label order, with one shared accepting state (final FULL) placed
// right after the state of the first label that has two-label words. The
// weight of [a] is the final weight of a's state, the weight of [a, b] sits
// on the a-state's transition on b, and 0 -a-> carries the union of both.
// Accepted paths of three or more labels must have EMPTY weights (error
// otherwise). Prints one profile line under QUORVEL_PROFILE_DETERMINIZE.
[[nodiscard]] base::Result<DWA> determinize_depth2(const NWA& nwa);

// ---------------------------------------------------------------------------
// Post-minimization of determinization results.
//
// minimize_dwa_if_acyclic and its variants live with the minimizer
// (minimize_acyclic.hpp). This is the form for a borrowed automaton: it
// fills the borrowed DWA's acyclicity cache, copies it (DWA::clone: Owned
// rows copied, Shared and Packed rows shared, computed caches kept) and,
// when the automaton has at least one state and is acyclic, returns the
// minimized copy (weighted_dwa_minimize with both options false); otherwise
// the copy itself.
DWA dwa_minimized(const DWA& dwa);

}  // namespace quorvel::weighted_automata
