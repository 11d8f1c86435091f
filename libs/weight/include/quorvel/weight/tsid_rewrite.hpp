// TSID rewrites: building a weight from another one TSID by TSID.
//
// The terminal-DWA builders and the minimizers rename and patch tokenizer-
// state classes after the fact: one TSID gets a new token set, a block of
// new TSIDs copies the sets of old ones, a few ranges are overwritten and
// the whole is then restricted by another weight. Each rewrite walks the
// weight's entries and the caller's list together once and builds the
// result with WeightBuilder, so adjacent ranges with equal sets merge and a
// result equal to an interned input is that input.
//
//   // TSID 3 now allows T; TSID 4 allows nothing.
//   const TsidTokenSet edits[] = {{3, T}, {4, TokenSet::empty()}};
//   Weight w2 = replace_tsid_token_sets(w, edits);
//
// Lists are expected in ascending order (each function says which). A list
// out of that order is still handled, by a slower path that applies the
// items one by one (later items win where they overlap), so a caller's
// mistake can never break a weight's invariants.
//
// Thread-safety: inputs are immutable shared records; no state is kept.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight {

// One TSID and the token set it should take (empty: the TSID is dropped).
struct TsidTokenSet {
  std::uint32_t tsid;
  TokenSet tokens;
};

// TSIDs [first_tsid, last_tsid] take the token set that the source weight
// gives `source_tsid`.
struct TsidRangeRemap {
  std::uint32_t first_tsid;
  std::uint32_t last_tsid;
  std::uint32_t source_tsid;
};

// w with each listed TSID taking the listed set, or dropped when that set
// is empty. FULL, or an empty list, gives w itself (FULL ignores the list:
// it already allows everything). Expects `edits` in strictly ascending TSID
// order, TSIDs below u32::MAX.
[[nodiscard]] Weight replace_tsid_token_sets(const Weight& w, std::span<const TsidTokenSet> edits);

// A weight in which each listed range [first_tsid, last_tsid] takes the set
// that w gives source_tsid (nothing when w has none there). FULL is taken at
// face value: only a source of u32::MAX finds its sentinel set. EMPTY when
// nothing is taken. Expects `remaps` ordered by source TSID and, for the
// fast path, by target range (ascending, disjoint); other orders take the
// slow path.
[[nodiscard]] Weight remap_tsid_ranges(const Weight& w, std::span<const TsidRangeRemap> remaps);

// w with the listed ranges overwritten by the listed sets, then intersected
// with m. A listed range with an empty set removes w's tokens there; one
// whose last TSID is below its first is ignored. w without entries gives
// EMPTY whatever the list holds; w FULL, or an empty list, gives
// intersect(w, m) (with its shortcuts and memo). Expects `overlay` in
// ascending, disjoint TSID order.
[[nodiscard]] Weight overlay_intersect(const Weight& w, std::span<const WeightEntry> overlay,
                                       const Weight& m);

}  // namespace quorvel::weight
