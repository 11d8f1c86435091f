// Weight pushing: the first stage of the acyclic weighted minimizer
// (minimize_acyclic.hpp), with the two operations the minimizer also calls
// directly (topological_order and IntersectionCache).
//
// The residual of a state q, res(q), is the union of q's final weight and,
// over every transition q --w--> t, of w ∩ res(t): in an acyclic DWA the
// union of the weights of all accepting paths that start at q. Pushing
// computes every residual (targets before sources, in reverse topological
// order), then narrows each transition weight to w ∩ res(t) and removes the
// transitions whose narrowed weight or target residual is EMPTY. The
// language is unchanged, and afterwards every transition weight lies inside
// its source's residual, which is what lets the partitioning compare states
// only on the points where both can still accept.
//
// Cost: at most one intersection per transition, memoised by the pair of
// weight identities (interning makes identity a proxy for equality); FULL and
// EMPTY residuals cost no weight arithmetic; a target entered by 8 or more
// transitions is intersected through a flat snapshot of its residual's
// entries, built once per distinct residual. Rows are made Owned only when
// one of their transitions changes.
//
//   std::optional<PushResult> r = weighted_dwa_minimize_push(dwa);
//   if (!r) ...cyclic, dwa untouched...
//
// With QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY present a
// "[quorvel/profile][weighted_dwa_minimize_push]" line reports the work done.
//
// Threads: everything runs on the caller's thread; the DWA being pushed must
// not be used by any other thread meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"

namespace quorvel::weighted_automata {

// The in-degree from which a target's residual is intersected through an
// entry snapshot: below it, building the snapshot costs more than the
// binary searches it saves (the snapshot is one allocation and one copy of
// the entries).
inline constexpr std::uint64_t kIndexedIntersectionMinInDegree = 8;

// A topological order of the states, every state once and each before all
// targets of its transitions (Kahn's algorithm: the queue starts with the
// states nobody enters, in increasing id, and is first in, first out; rows
// are read in label order). Targets at or past the state count are ignored.
// None when the DWA has a cycle. Reads rows in any form; changes nothing.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> topological_order(const DWA& dwa);

// A memo of weight intersections for one minimization run, keyed by the
// unordered pair of weight identities, so w ∩ r and r ∩ w share one entry.
// Holds one reference to each stored result (the operands are kept alive by
// the run, which is what makes their identities stable keys). One thread.
class IntersectionCache {
 public:
  // w ∩ r, as a new reference. `r_index`, when given, must be the entry
  // snapshot of r; a miss then intersects through it. EMPTY and FULL
  // operands are answered without touching the memo.
  [[nodiscard]] weight::Weight intersect(const weight::Weight& w, const weight::Weight& r,
                                         const weight::PreparedWeight* r_index);

  std::size_t size() const { return memo_.size(); }

 private:
  base::FxHashMap<std::pair<std::uintptr_t, std::uintptr_t>, weight::Weight> memo_;
};

// The outcome of a push.
struct PushResult {
  // As topological_order returns it.
  std::vector<std::uint64_t> topological_order;
  // True when at least one transition weight was replaced or removed.
  bool changed = false;
  // res(q) of the pushed DWA, one per state.
  std::vector<weight::Weight> residuals;
};

// Pushes `dwa` in place. None, with the DWA untouched, when it has a cycle.
// Otherwise every transition q --w--> t with t a state of the DWA ends up
// carrying x = w ∩ res(t), or is removed when x (or res(t)) is EMPTY; a
// transition with res(t) FULL, or with x equal to w, is left as it is, and
// a transition whose target is outside the DWA is skipped. Start state,
// final weights and the shared-rows flag are kept; both caches are emptied
// whenever a row changes. A DWA without states gives empty lists.
[[nodiscard]] std::optional<PushResult> weighted_dwa_minimize_push(DWA& dwa);

}  // namespace quorvel::weighted_automata
