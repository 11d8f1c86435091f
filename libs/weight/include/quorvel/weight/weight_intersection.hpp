// Intersection of token sets and of weights: restricting a weight to the
// (TSID, token) pairs that another weight also allows. Determinization,
// epsilon elimination and the final-weight computations call it constantly,
// usually on operands where one contains the other, so every layer tries to
// hand back an operand itself before building anything.
//
// Three layers:
//
//   token_set_intersection         two token sets -> optional token set (none
//                                  for an empty intersection). Three
//                                  interchangeable strategies, chosen once per
//                                  process by token_intersection_mode()
//                                  (weight_caches.hpp): plain, memo, sweep.
//   intersect_entries,             the weight kernels: walk TSID ranges, call
//   intersect_single_entry         the token-set intersection once per distinct
//                                  pair of sets (a per-call pair memo), and
//                                  build the result with WeightBuilder.
//   intersect, intersect_uncached, the entry points: shortcuts for EMPTY, FULL
//   intersect(cache, ..),          and the same record, then a memo (the
//   intersect_prepared,            thread's public_intersections, or the
//   intersect_entry                caller's WeightOpCache), then the core.
//
//   Weight r = intersect(a, b);   // per TSID, a's set ∩ b's set
//
// Identity rules the callers rely on: an operand without entries gives
// EMPTY; intersecting a record with itself gives it back; FULL gives the other
// operand; and when every entry of an operand comes through unchanged (each
// lies inside one entry of the other, whose token set contains its own), that
// operand is returned itself, interned or not. Any other result is interned.
//
// Thread-safety: inputs are immutable shared records, so any thread may call
// any of these at once; the memos are per thread or owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {

// ---------------------------------------------------------------------------
// Token-set kernels.

// a ∩ b by the process's strategy (token_intersection_mode(), unless a
// test has set a strategy for the calling thread). Returns:
//   - a itself when a ⊆ b (the same record and equal content included);
//     otherwise b itself when b ⊆ a. Every strategy follows this, so the
//     identity of a result never depends on the strategy;
//   - so an operand with no ranges comes back itself (the empty set, not
//     none);
//   - none when the sets share no token;
//   - otherwise the interned intersection.
// Memoised in the thread's token_set_ops under tag kIntersection.
[[nodiscard]] std::optional<TokenSet> token_set_intersection(const TokenSet& a, const TokenSet& b);

// The same with an explicit strategy, so that tests can compare the three in
// one process.
[[nodiscard]] std::optional<TokenSet> token_set_intersection(const TokenSet& a, const TokenSet& b,
                                                             TokenIntersectionMode mode);

// The memo and sweep strategies: the thread memo first (a hit whose count
// equals an operand's hands out that operand), then, on a miss, either
// containment tests gated by the counts and a range merge (sweep == false),
// or one linear pass that detects containment from the overlap's count
// (sweep == true). The result is stored in the memo either way.
[[nodiscard]] std::optional<TokenSet> token_set_intersection_cached(const TokenSet& a,
                                                                    const TokenSet& b, bool sweep);

// Sets (or, with none, clears) the strategy that token_set_intersection uses
// on the calling thread, overriding the process-wide one. For differential
// tests only: mixing strategies on a thread is harmless because all three
// give the same sets, but nothing else should need it.
void testing_only_set_thread_token_intersection_mode(std::optional<TokenIntersectionMode> mode);

// ---------------------------------------------------------------------------
// Weight kernels. They take any weights, FULL included, at face value (FULL
// is its one sentinel entry); the entry points below handle FULL first.

// w intersected with a flat entry list (another weight's entries, laid out
// once by its caller: Weight::entry_snapshot). REQUIRES: `list` ascending
// and disjoint in TSID, no empty token sets. Each entry of w finds its first
// overlapping list entry by binary search. Returns a new interned weight
// (EMPTY when nothing overlaps); never an operand record as such, though
// interning may find an interned operand with equal content.
[[nodiscard]] Weight intersect_entries(const Weight& w, std::span<const WeightEntry> list);

// The one-entry weight [first, last] -> tokens intersected with w. A piece
// of w whose set is `tokens` (or equal to it) keeps `tokens`. REQUIRES:
// first <= last, `tokens` not empty. Returns a new interned weight, EMPTY
// when no piece survives.
[[nodiscard]] Weight intersect_single_entry(const TokenSet& tokens, std::uint32_t first,
                                            std::uint32_t last, const Weight& w);

// ---------------------------------------------------------------------------
// Entry points. All apply, in order: either operand without entries ->
// EMPTY; the same record -> a; a FULL -> b; b FULL -> a; then their memo,
// keyed by the pair in ascending identity order so that a ∩ b and b ∩ a
// share an entry; then the intersection core.

// Memoised in the calling thread's public_intersections.
[[nodiscard]] Weight intersect(const Weight& a, const Weight& b);

// The same result without any weight-level memo.
[[nodiscard]] Weight intersect_uncached(const Weight& a, const Weight& b);

// Memoised in the caller's cache (its intersection table).
[[nodiscard]] Weight intersect(WeightOpCache& cache, const Weight& a, const Weight& b);

// intersect(a, p.weight), but a miss runs intersect_entries over p's flat
// entry list; stored in public_intersections under (a, p.weight), so it
// shares entries with intersect().
[[nodiscard]] Weight intersect_prepared(const Weight& a, const PreparedWeight& p);

// w intersected with the one-entry weight [first, last] -> tokens:
// EMPTY when w has no entries or `tokens` is empty; the one-entry weight
// itself when w is FULL; otherwise intersect_single_entry.
// REQUIRES: first <= last.
[[nodiscard]] Weight intersect_entry(const Weight& w, std::uint32_t first, std::uint32_t last,
                                     const TokenSet& tokens);

}  // namespace quorvel::weight
