// Weight difference: one pass over a's entries, each cut against the
// entries of b that overlap it.
//
// For an entry [s, e] -> A of a, the TSIDs that no entry of b covers keep A;
// a part covered by an entry with set B gets, cheapest test first:
//   A equal to B, or A ⊆ B  -> nothing (the part is dropped);
//   A and B disjoint        -> A unchanged;
//   otherwise               -> A \ B, interned.
// b's cursor only moves forward: an entry of b that ends before a's current
// entry starts ends before every later one too. An entry of b that reaches
// past a's entry is visited again for the next one, so the cost is
// O(na + nb + overlapping pairs).
//
// A flag follows whether every part kept A; if so nothing was removed and a
// itself is the answer, without interning.
#include "quorvel/weight/weight_difference.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "quorvel/weight/weight_builder.hpp"

namespace quorvel::weight {

namespace {

// A \ B over normalized ranges, interned (the empty set when nothing is
// left). Eight ranges in place cover the usual results.
TokenSet range_difference(const TokenSet& a, const TokenSet& b) {
  absl::InlinedVector<TokenRange, 8> out;
  const std::span<const TokenRange> xs = a.ranges();
  const std::span<const TokenRange> ys = b.ranges();
  std::size_t j = 0;
  for (const TokenRange& x : xs) {
    // The lowest id of x not yet removed; 64-bit so that it can pass
    // u32::MAX.
    std::uint64_t next = x.first;
    while (j < ys.size() && ys[j].last < x.first) ++j;
    std::size_t k = j;
    while (k < ys.size() && ys[k].first <= x.last) {
      if (ys[k].first > next) {
        out.push_back(TokenRange{static_cast<std::uint32_t>(next), ys[k].first - 1});
      }
      next = std::max<std::uint64_t>(next, std::uint64_t{ys[k].last} + 1);
      if (ys[k].last > x.last) break;  // it may cut the next range of a too
      ++k;
    }
    if (next <= x.last) out.push_back(TokenRange{static_cast<std::uint32_t>(next), x.last});
  }
  return TokenSet::intern_ranges(out);
}

// For a and b different records, a not FULL, b neither FULL nor without
// entries.
Weight difference_core(const Weight& a, const Weight& b) {
  const std::span<const WeightEntry> ys = b.entries();
  WeightBuilder builder;
  bool unchanged = true;
  std::size_t j = 0;
  for (const WeightEntry& x : a.entries()) {
    const TokenSet& tokens = x.tokens;
    while (j < ys.size() && ys[j].last_tsid < x.first_tsid) ++j;
    // The lowest TSID of x not yet handled.
    std::uint64_t next = x.first_tsid;
    for (std::size_t k = j; k < ys.size() && ys[k].first_tsid <= x.last_tsid; ++k) {
      const WeightEntry& y = ys[k];
      if (y.first_tsid > next) {
        builder.push_range(static_cast<std::uint32_t>(next), y.first_tsid - 1, tokens);
      }
      const std::uint32_t lo = std::max(x.first_tsid, y.first_tsid);
      const std::uint32_t hi = std::min(x.last_tsid, y.last_tsid);
      next = std::uint64_t{hi} + 1;
      if (tokens.same_record(y.tokens) || tokens.equals(y.tokens) ||
          (tokens.count() <= y.tokens.count() && tokens.is_subset_of(y.tokens))) {
        builder.flush();
        unchanged = false;
        continue;
      }
      if (!tokens.intersects(y.tokens)) {
        builder.push_range(lo, hi, tokens);
        continue;
      }
      // They share a token and A is not inside B: the rest is neither
      // empty nor A, but an empty result is still handled for safety.
      TokenSet rest = range_difference(tokens, y.tokens);
      unchanged = false;
      if (rest.is_empty()) {
        builder.flush();
      } else {
        builder.push_range(lo, hi, std::move(rest));
      }
    }
    if (next <= x.last_tsid) {
      builder.push_range(static_cast<std::uint32_t>(next), x.last_tsid, tokens);
    }
  }
  if (unchanged) return a;
  return std::move(builder).finish();
}

// The entry rules: the answer when a shortcut applies, none when the memo
// and core must decide.
std::optional<Weight> difference_shortcut(const Weight& a, const Weight& b) {
  if (a.is_empty()) return Weight::empty();
  if (b.is_full()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.same_record(b)) return Weight::empty();
  if (a.is_full()) return Weight::full();
  return std::nullopt;
}

}  // namespace

Weight difference(const Weight& a, const Weight& b) {
  if (std::optional<Weight> r = difference_shortcut(a, b)) return std::move(*r);
  if (std::optional<Weight> hit =
          ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, a, b)) {
    return std::move(*hit);
  }
  Weight result = difference_core(a, b);
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kDifference, a, b, result);
  return result;
}

Weight difference(WeightOpCache& cache, const Weight& a, const Weight& b) {
  if (std::optional<Weight> r = difference_shortcut(a, b)) return std::move(*r);
  if (std::optional<Weight> hit = cache.lookup_difference(a, b)) return std::move(*hit);
  Weight result = difference_core(a, b);
  cache.insert_difference(a, b, result);
  return result;
}

Weight trivial_complement(const Weight& w) {
  if (w.is_full()) return Weight::empty();
  if (w.is_empty()) return Weight::full();
  return Weight::empty();
}

}  // namespace quorvel::weight
