// Overflow-checked u64 steps of the bounded-code count bounds: how many body
// boundaries a horizon can cross, and the saturating / below-max sums the
// mask and witness builders share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel::lexer {

// a + b, saturating at u64::MAX.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// a + b when it neither overflows nor equals u64::MAX (a count bound adds one
// more); none otherwise.
inline std::optional<uint64_t> add_below_max(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum) || sum == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  return sum;
}

// The generic number of crossed body boundaries for `copies` body copies over
// a pattern of `pattern_states` states: copies + pattern_states + 1; none on
// overflow.
inline std::optional<uint64_t> generic_crossed_boundaries(uint64_t copies,
                                                          uint64_t pattern_states) {
  uint64_t crossed;
  if (__builtin_add_overflow(copies, pattern_states, &crossed) ||
      __builtin_add_overflow(crossed, uint64_t{1}, &crossed)) {
    return std::nullopt;
  }
  return crossed;
}

// The highest count slot a mask needs for a code of `min`..`max` copies when
// one token may cross `crossed` boundaries: min(min + crossed + 1, max).
// None when min exceeds crossed + 1 (the stencil cannot reach the lower
// bound) or min + crossed overflows or reaches u64::MAX.
inline std::optional<uint64_t> stencil_mask_max(uint64_t min, uint64_t max, uint64_t crossed) {
  if (saturating_add(crossed, 1) < min) return std::nullopt;
  const std::optional<uint64_t> low = add_below_max(min, crossed);
  if (!low) return std::nullopt;
  return std::min(*low + 1, max);
}

}  // namespace quorvel::lexer
