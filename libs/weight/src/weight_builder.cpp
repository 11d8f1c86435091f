// WeightBuilder: pending-entry merging in front of WeightMap::push_back.
//
// The pending entry absorbs a run of adjacent ranges with one token set
// before anything reaches the map, so such a run costs one comparison per
// range and one map append in total. The comparison tries identity first;
// content is compared only when the records differ, which for interned sets
// means they are unequal, unless one of them never came through the table.
#include "quorvel/weight/weight_builder.hpp"

#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weight {

void WeightBuilder::push_range(std::uint32_t first, std::uint32_t last, TokenSet tokens) {
  if (has_pending_ && pending_last_ != kSentinelTsid && first == pending_last_ + 1 &&
      (tokens.same_record(pending_tokens_) || tokens.equals(pending_tokens_))) {
    pending_last_ = last;
    return;  // `tokens` is released here
  }
  flush();
  has_pending_ = true;
  pending_first_ = first;
  pending_last_ = last;
  pending_tokens_ = std::move(tokens);
}

void WeightBuilder::flush() {
  if (!has_pending_) return;
  // Leaves pending_tokens_ null (moved-from): it is meaningful only while
  // has_pending_, and skipping the reset saves an atomic increment.
  map_.push_back(pending_first_, pending_last_, std::move(pending_tokens_));
  has_pending_ = false;
}

Weight WeightBuilder::finish() && {
  flush();
  return Weight::intern(std::move(map_));
}

}  // namespace quorvel::weight
