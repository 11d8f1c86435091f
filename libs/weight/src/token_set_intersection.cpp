// Token-set intersection: the three strategies behind token_set_intersection.
//
// Most intersections that the automata ask for are containments (a
// transition's set restricted by a final weight that allows more), so each
// strategy tries to answer with an operand before touching the interning
// table:
//
//   plain  identity, equality, then containment in the direction the counts
//          allow (a ⊆ b needs count(a) <= count(b)), then the thread memo,
//          then a range merge that is interned and memoised. Containment
//          shortcuts are not memoised: they cost no more than a memo probe.
//   memo   the thread memo first; a hit whose count equals an operand's is
//          that operand (a subset of an operand with the same count is the
//          operand), so the operand's own identity is handed out. On a miss,
//          containment tests gated by the counts, then the range merge.
//   sweep  the thread memo first, as memo; on a miss one merge over both
//          range lists that sums the overlap's size: k = count(a) means
//          a ⊆ b, k = count(b) means b ⊆ a, k = 0 means disjoint. Only a
//          partial overlap is interned. One pass instead of up to two
//          containment walks plus a merge; this is the default.
//
// Results of every strategy are equal as sets; the memo and sweep entries
// record operand results too, so a repeated containment is one probe.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight_caches.hpp"
#include "quorvel/weight/weight_intersection.hpp"

namespace quorvel::weight {

namespace {

// Most intersections of vocabulary sets are a handful of ranges; eight in
// place keeps the common case off the heap before interning copies them.
using RangeBuffer = absl::InlinedVector<TokenRange, 8>;

// No thread override: the process-wide strategy applies.
constexpr std::uint8_t kNoOverride = 0xff;
thread_local std::uint8_t t_mode_override = kNoOverride;

TokenIntersectionMode effective_mode() {
  if (t_mode_override != kNoOverride) [[unlikely]] {
    return static_cast<TokenIntersectionMode>(t_mode_override);
  }
  return token_intersection_mode();
}

// The overlap of two normalized range lists, appended in ascending order;
// returns the number of ids it covers. The pieces never touch: a piece ends
// where one operand's range ends, and that operand lacks the next id.
std::uint64_t merge_overlap(std::span<const TokenRange> a, std::span<const TokenRange> b,
                            RangeBuffer& out) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const TokenRange& x = a[i];
    const TokenRange& y = b[j];
    const std::uint32_t lo = std::max(x.first, y.first);
    const std::uint32_t hi = std::min(x.last, y.last);
    if (lo <= hi) {
      out.push_back(TokenRange{lo, hi});
      count += static_cast<std::uint64_t>(hi) - lo + 1;
    }
    if (x.last <= y.last) ++i;
    if (y.last <= x.last) ++j;
  }
  return count;
}

TokenSet interned_overlap(const TokenSet& a, const TokenSet& b) {
  RangeBuffer out;
  merge_overlap(a.ranges(), b.ranges(), out);
  return TokenSet::intern_ranges(out);
}

std::optional<TokenSet> none_if_empty(TokenSet s) {
  if (s.is_empty()) return std::nullopt;
  return s;
}

std::optional<TokenSet> plain_intersection(const TokenSet& a, const TokenSet& b) {
  if (a.same_record(b) || a.equals(b)) return a;
  if (b.count() >= a.count()) {
    if (a.is_subset_of(b)) return a;
  }
  // With count(a) < count(b), b cannot lie inside a.
  if (a.count() >= b.count()) {
    if (b.is_subset_of(a)) return b;
  }
  if (std::optional<TokenSet> hit =
          ThreadWeightCaches::lookup_token_set_op(WeightOpTag::kIntersection, a, b)) {
    return none_if_empty(std::move(*hit));
  }
  TokenSet result = interned_overlap(a, b);
  ThreadWeightCaches::insert_token_set_op(WeightOpTag::kIntersection, a, b, result);
  return none_if_empty(std::move(result));
}

}  // namespace

std::optional<TokenSet> token_set_intersection_cached(const TokenSet& a, const TokenSet& b,
                                                      bool sweep) {
  if (a.same_record(b) || a.is_empty()) return a;
  if (b.is_empty()) return b;

  if (std::optional<TokenSet> hit =
          ThreadWeightCaches::lookup_token_set_op(WeightOpTag::kIntersection, a, b)) {
    if (hit->count() == a.count()) return a;
    if (hit->count() == b.count()) return b;
    return none_if_empty(std::move(*hit));
  }

  std::optional<TokenSet> result;
  if (!sweep) {
    if (b.count() < a.count()) {
      if (b.is_subset_of(a)) result = b;
    } else if (a.is_subset_of(b)) {
      result = a;
    } else if (b.count() == a.count() && b.is_subset_of(a)) {
      result = b;
    }
    if (!result.has_value()) result = interned_overlap(a, b);
  } else {
    RangeBuffer out;
    const std::uint64_t k = merge_overlap(a.ranges(), b.ranges(), out);
    if (k == a.count()) {
      result = a;
    } else if (k == b.count()) {
      result = b;
    } else if (k == 0) {
      result = TokenSet::empty();
    } else {
      result = TokenSet::intern_ranges(out);
    }
  }
  ThreadWeightCaches::insert_token_set_op(WeightOpTag::kIntersection, a, b, *result);
  return none_if_empty(std::move(*result));
}

std::optional<TokenSet> token_set_intersection(const TokenSet& a, const TokenSet& b,
                                               TokenIntersectionMode mode) {
  switch (mode) {
    case TokenIntersectionMode::kMemo:
      return token_set_intersection_cached(a, b, /*sweep=*/false);
    case TokenIntersectionMode::kSweep:
      return token_set_intersection_cached(a, b, /*sweep=*/true);
    case TokenIntersectionMode::kPlain:
      break;
  }
  return plain_intersection(a, b);
}

std::optional<TokenSet> token_set_intersection(const TokenSet& a, const TokenSet& b) {
  return token_set_intersection(a, b, effective_mode());
}

void testing_only_set_thread_token_intersection_mode(std::optional<TokenIntersectionMode> mode) {
  t_mode_override = mode.has_value() ? static_cast<std::uint8_t>(*mode) : kNoOverride;
}

}  // namespace quorvel::weight
