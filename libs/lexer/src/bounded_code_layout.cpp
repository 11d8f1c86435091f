// Bounded-code coordinate layout: the parts that read an oracle or a body DFA.
#include "quorvel/lexer/bounded_code_layout.hpp"

#include <limits>

namespace quorvel::lexer {

BoundedCodeLayoutShape BoundedCodeLayoutShape::of_oracle(
    const BoundedCodeIntersectionOracle& oracle, uint64_t mask_max, uint64_t crossed_boundaries) {
  BoundedCodeLayoutShape shape;
  shape.pattern_states = oracle.pattern ? oracle.pattern->num_states() : 0;
  shape.prefix_len = oracle.prefix ? oracle.prefix->size() : 0;
  shape.body_states = oracle.body ? oracle.body->num_states() : 0;
  shape.suffix_len = oracle.suffix ? oracle.suffix->size() : 0;
  shape.min = oracle.min;
  shape.full_max = oracle.max;
  shape.mask_max = mask_max;
  shape.crossed_boundaries = crossed_boundaries;
  return shape;
}

std::optional<uint64_t> bounded_code_dense_state_count(const BoundedCodeIntersectionOracle& oracle,
                                                       uint64_t mask_max) {
  if (mask_max < oracle.min || mask_max > oracle.max ||
      mask_max == std::numeric_limits<uint64_t>::max())
    return std::nullopt;
  // The crossing count does not change the entry count.
  return BoundedCodeLayoutShape::of_oracle(oracle, mask_max, 0).dense_state_count();
}

std::optional<uint64_t> horizon_copies(uint64_t horizon_bytes, const LexerDfa& body) {
  const std::optional<uint64_t> shortest = body.shortest_accept_len();
  if (!shortest) return std::nullopt;
  // A zero width would divide by zero; a copy that moves through the
  // horizon reads at least one byte.
  const uint64_t width = *shortest == 0 ? 1 : *shortest;
  const uint64_t copies = horizon_bytes / width + (horizon_bytes % width != 0 ? 1 : 0);
  return copies == std::numeric_limits<uint64_t>::max() ? copies : copies + 1;
}

}  // namespace quorvel::lexer
