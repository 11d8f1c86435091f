// WeightBuilder: the accumulator through which every operation that makes a
// new weight out of parts builds it (unions, intersections, rewrites).
//
// Producers push result entries in ascending TSID order. The builder keeps
// the last range as a pending entry and extends it while the next range
// starts right after it with an equal token set (same record, or same count
// and ranges), so a run of adjacent pieces with one set costs one map entry
// and a built weight never holds two touching entries with equal sets: equal
// weights come out as equal maps and intern to one record.
//
//   WeightBuilder builder;
//   builder.push_range(5, 5, s);
//   builder.push_range(6, 6, s);     // extends the pending entry to [5, 6]
//   Weight w = std::move(builder).finish();
//
// Not thread-safe; a plain value used by one operation.
#pragma once

#include <cstdint>
#include <utility>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight {

class WeightBuilder {
 public:
  // An empty map and no pending entry.
  WeightBuilder() = default;

  // Appends [first, last] -> tokens (taken over). When a pending entry
  // (f, l, P) exists, l is not u32::MAX, first == l + 1 and tokens equals P
  // (identity first, then content), the pending entry grows to `last` and
  // `tokens` is released; otherwise the pending entry goes into the map and
  // the new range becomes pending.
  // REQUIRES: first <= last; ranges pushed in ascending order without
  // overlaps; `tokens` not empty. Ranges that break the order are a caller
  // bug: the map's append check makes them fatal.
  void push_range(std::uint32_t first, std::uint32_t last, TokenSet tokens);

  // Closes the pending entry so that the next pushed range cannot extend it
  // (used where a piece between them was dropped). The map still merges a
  // touching range with an equal set on append, so the invariant holds.
  void flush();

  // True when nothing was pushed.
  bool is_empty() const { return !has_pending_ && map_.is_empty(); }

  // Puts the pending entry into the map and interns it (Weight::intern);
  // EMPTY when nothing was pushed.
  Weight finish() &&;

 private:
  WeightMap map_;
  bool has_pending_ = false;
  std::uint32_t pending_first_ = 0;
  std::uint32_t pending_last_ = 0;
  TokenSet pending_tokens_;  // meaningful only while has_pending_
};

}  // namespace quorvel::weight
