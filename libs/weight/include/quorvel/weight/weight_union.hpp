// Weight union: the operation that every automaton algorithm applies to
// weights. Determinization merges the weights of the transitions that a
// subset state collects, epsilon elimination and quotients fold weights along
// paths, minimization joins the weights of merged states.
//
// The union of two weights gives, for every TSID, the union of the two token
// sets; the union of token sets beneath it merges their ranges. Both come in
// the forms below:
//
//   weight_union(a, b)                 pairwise, memoised per thread
//   weight_union(cache, a, b)          pairwise, memoised in a caller's cache
//   weight_union_core(a, b)            pairwise, no memo (FULL handled by caller)
//   weight_union_many(ws)              many-way, one sort and one sweep
//   weight_union_many_coalesced(ws)    as above, shrinking very long inputs first
//   weight_union_many(cache, ws)       many-way, token-set memo in the cache
//   try_union_single_entry(ws)         many-way for one-TSID point weights
//   token_set_union(a, b)              pairwise token sets, memoised per thread
//   token_set_union_many(sets, memo)   many-way token sets, one sorted pass
//
// Callers that union a sequence usually want union_all (generic_union.hpp),
// which filters FULL and EMPTY inputs, removes repeats and picks among these.
//
// Identity rules. No operation changes its inputs. Each returns either a new
// reference to an interned result (so equal results are one record) or a new
// reference to one of its inputs or to a singleton:
//   - FULL absorbs: a FULL operand gives FULL (pairwise forms only; the
//     many-way forms treat FULL's entry as an ordinary entry and expect the
//     caller to have returned FULL already);
//   - an operand without entries gives the other operand;
//   - the same record twice gives that record;
//   - for token sets, equal content gives the first operand and a set that
//     contains the other gives itself.
// Comparing identities before contents is therefore always correct.
//
// Cost: the shortcuts allocate nothing and read no token ranges. A computed
// union allocates its result (builder map, interned record) and nothing else
// on the pairwise path; memo insertions may grow the memo tables.
//
// Thread-safety: any number of threads may union shared weights at once; the
// per-thread memos are unlocked and private to their thread, and a
// WeightOpCache or TokenSetUnionMemo is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {

// A borrowed list of weights, in one of the two shapes that callers hold:
// weights stored side by side, or references (pointers) to weights stored
// elsewhere. Owns nothing; valid while the referenced storage is, so pass it
// by value as a call argument and do not keep it.
class WeightRefs {
 public:
  /*implicit*/ WeightRefs(std::span<const Weight> weights)
      : values_(weights.data()), size_(weights.size()) {}
  /*implicit*/ WeightRefs(std::span<const Weight* const> refs)
      : refs_(refs.data()), size_(refs.size()) {}
  /*implicit*/ WeightRefs(const std::vector<Weight>& weights)
      : WeightRefs(std::span<const Weight>(weights)) {}
  /*implicit*/ WeightRefs(const std::vector<const Weight*>& refs)
      : WeightRefs(std::span<const Weight* const>(refs)) {}
  // For a braced list in a call: the list's array lives until the end of the
  // full expression, which covers the call.
  /*implicit*/ WeightRefs(std::initializer_list<Weight> weights)
      : values_(std::data(weights)), size_(weights.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size(). A pointer list must not hold null.
  const Weight& operator[](std::size_t i) const { return refs_ != nullptr ? *refs_[i] : values_[i]; }

 private:
  const Weight* values_ = nullptr;        // side-by-side shape, or null
  const Weight* const* refs_ = nullptr;   // pointer shape, or null
  std::size_t size_ = 0;
};

// ---- Token sets ------------------------------------------------------------

// The union of two token sets. Shortcuts in order: the same record gives a;
// equal content gives a; a ⊆ b (tested only when count(b) >= count(a)) gives
// b; b ⊆ a (tested only when count(a) >= count(b)) gives a. Otherwise the
// thread's token_set_ops memo (tag kUnion, operand pair unordered) is
// consulted, and a miss merges the two range lists, interns the result and
// records it there.
[[nodiscard]] TokenSet token_set_union(const TokenSet& a, const TokenSet& b);

// The union of a list of token sets: none for an empty list; the set itself
// for one set (even an empty one); token_set_union for two (memo unused).
// From three sets on, `memo` is keyed by the list of identities in the order
// given: a hit is returned as is; a miss gathers every range, sorts them
// once, merges overlapping and touching ranges, interns the result and stores
// it in `memo`; none when every set is empty. Callers pass sets in ascending
// identity without repeats so that equal lists meet in the memo, and keep
// the sets alive while the memo lives.
[[nodiscard]] std::optional<TokenSet> token_set_union_many(std::span<const TokenSet> sets,
                                                           TokenSetUnionMemo& memo);

// ---- Pairwise weight union -------------------------------------------------

// The union of two weights: FULL if either is FULL; the other operand if one
// has no entries; a if both are the same record; otherwise the thread's
// weight_ops memo (tag kUnion, operand pair unordered), computing with
// weight_union_core on a miss and recording the result.
[[nodiscard]] Weight weight_union(const Weight& a, const Weight& b);

// As weight_union, with the caller's batch cache (its table of pairwise
// unions) in place of the thread memo. An entry whose operands are no longer
// both alive is dropped at its next lookup and the union computed afresh.
[[nodiscard]] Weight weight_union(WeightOpCache& cache, const Weight& a, const Weight& b);

// The union of two weights without shortcuts other than "no entries" and
// without any memo. REQUIRES: neither operand is FULL (FULL's sentinel entry
// would be merged like an ordinary entry). Weights whose TSID spans do not
// overlap are concatenated without any token-set union; otherwise the result
// splits only at the boundaries the operands contribute.
[[nodiscard]] Weight weight_union_core(const Weight& a, const Weight& b);

// ---- Many-way weight union -------------------------------------------------

// The union of every weight of `ws`, with a token-set memo that lives for
// the call. EMPTY for no weights or none with entries. FULL's entry is an
// ordinary entry here: callers return FULL themselves when an input is FULL.
// Repeated and EMPTY inputs are allowed and cost only their entries.
[[nodiscard]] Weight weight_union_many(WeightRefs ws);

// As weight_union_many, first shrinking inputs of 2048 entries or more that
// repeat few token sets (at least 32 entries per distinct set) by merging
// each set's TSID ranges; the shrunk list is kept only when it is at least
// 32 times shorter. The result is the same weight either way.
[[nodiscard]] Weight weight_union_many_coalesced(WeightRefs ws);

// As weight_union_many, with the cache's memo of token-set unions in place
// of a per-call one, so that a batch reuses segment unions across calls.
[[nodiscard]] Weight weight_union_many(WeightOpCache& cache, WeightRefs ws);

// The shared body of the three above: `coalesce` selects the shrinking step,
// `memo` receives the unions of three or more token sets. The caller keeps
// every weight of `ws` alive while `memo` lives.
[[nodiscard]] Weight weight_union_many_core(WeightRefs ws, bool coalesce, TokenSetUnionMemo& memo);

// The union when every weight of `ws` has exactly one entry and that entry
// covers one TSID other than u32::MAX (so never when one is FULL or EMPTY);
// none otherwise. Sets that meet at one TSID are united left to right in list
// order; neighbouring TSIDs with equal sets come out as one range. An empty
// list gives EMPTY.
[[nodiscard]] std::optional<Weight> try_union_single_entry(WeightRefs ws);

namespace detail {

// Inputs up to this length are sorted by straight insertion: the union code
// sorts many short lists (working lists, active sets, segment gatherings),
// where insertion beats the general sort's setup. From 21 on, std::sort.
inline constexpr std::ptrdiff_t kInsertionSortMax = 20;

// Sorts [first, last) by `less`, not stably. Only the grouping matters to the
// union code, never the order of equal elements.
template <typename It, typename Less>
void sort_small_or_general(It first, It last, Less less) {
  if (last - first > kInsertionSortMax) {
    std::sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    auto value = std::move(*i);
    It j = i;
    while (j != first && less(value, *std::prev(j))) {
      *j = std::move(*std::prev(j));
      --j;
    }
    *j = std::move(value);
  }
}

}  // namespace detail

}  // namespace quorvel::weight
