// Bounded-code coordinate layout: count slots, dense indexes and counts.
#include "quorvel/lexer/bounded_code_layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace quorvel::lexer {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

using Coord = BoundedCodeOracleCoordinate;

Coord at(uint32_t p, BoundedCodeEnvelope e) { return Coord{p, e}; }

BoundedCodeLayoutShape shape(uint64_t w, uint64_t a, uint64_t b, uint64_t s, uint64_t f,
                             uint64_t e, uint64_t m, uint64_t g) {
  return BoundedCodeLayoutShape{w, a, b, s, f, e, m, g};
}

// Every coordinate of a shape that the layout covers, with the Body count
// given as a slot 0..mask_max.
std::vector<Coord> all_slot_coordinates(const BoundedCodeLayoutShape& sh) {
  std::vector<Coord> out;
  for (uint32_t p = 0; p < sh.pattern_states; ++p) {
    for (uint64_t n = 0; n < sh.prefix_len; ++n) out.push_back(at(p, BoundedCodeEnvelope::prefix(n)));
    for (uint64_t slot = 0; slot <= sh.mask_max; ++slot)
      for (uint32_t q = 0; q < sh.body_states; ++q)
        out.push_back(at(p, BoundedCodeEnvelope::body(slot, q)));
    for (uint64_t n = 1; n < sh.suffix_len; ++n) out.push_back(at(p, BoundedCodeEnvelope::suffix(n)));
    out.push_back(at(p, BoundedCodeEnvelope::done()));
  }
  return out;
}

TEST(BoundedCodeLayoutTest, EveryCoordinateGetsADistinctIndexBelowTheCount) {
  const BoundedCodeLayoutShape shapes[] = {
      shape(2, 2, 3, 3, 1, 5, 3, 1),   // middle and top slots
      shape(3, 1, 2, 1, 0, 2, 2, 5),   // one-byte suffix: no Suffix rows
      shape(1, 4, 1, 2, 2, 2, 2, 0),   // min = max
      shape(4, 0, 2, 0, 0, 1, 1, 0),   // no prefix, no suffix bytes
  };
  for (const BoundedCodeLayoutShape& sh : shapes) {
    SCOPED_TRACE("W=" + std::to_string(sh.pattern_states) + " A=" + std::to_string(sh.prefix_len) +
                 " B=" + std::to_string(sh.body_states) + " S=" + std::to_string(sh.suffix_len));
    const auto count = sh.dense_state_count();
    ASSERT_TRUE(count.has_value());
    const std::vector<Coord> coords = all_slot_coordinates(sh);
    // The layout is a bijection onto 0..count-1.
    EXPECT_EQ(coords.size(), *count);
    std::set<uint64_t> seen;
    for (const Coord& c : coords) {
      const auto index = sh.dense_index_for_slot(c);
      ASSERT_TRUE(index.has_value());
      EXPECT_LT(*index, *count);
      EXPECT_TRUE(seen.insert(*index).second) << "index " << *index << " used twice";
    }
  }
}

TEST(BoundedCodeLayoutTest, CoordinatesOutsideTheShapeHaveNoIndex) {
  const BoundedCodeLayoutShape sh = shape(2, 2, 3, 3, 1, 5, 3, 1);
  struct Case {
    std::string name;
    Coord c;
  } cases[] = {
      {"pattern state equal to W", at(2, BoundedCodeEnvelope::done())},
      {"prefix past its end", at(0, BoundedCodeEnvelope::prefix(2))},
      {"body state past B", at(0, BoundedCodeEnvelope::body(0, 3))},
      {"slot past mask_max", at(0, BoundedCodeEnvelope::body(4, 0))},
      {"suffix next 0", at(0, BoundedCodeEnvelope::suffix(0))},
      {"suffix past its end", at(1, BoundedCodeEnvelope::suffix(3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(sh.dense_index_for_slot(c.c).has_value());
  }
  // The last suffix row is directly before Done.
  const auto last_suffix = sh.dense_index_for_slot(at(1, BoundedCodeEnvelope::suffix(2)));
  const auto done = sh.dense_index_for_slot(at(1, BoundedCodeEnvelope::done()));
  ASSERT_TRUE(last_suffix && done);
  EXPECT_EQ(*done, *last_suffix + sh.pattern_states);
  EXPECT_EQ(*done + 1, *sh.dense_state_count());
}

TEST(BoundedCodeLayoutTest, CountSlots) {
  // min 2, max 10, 3 crossings, mask_max = min + crossings + 1 = 6.
  const BoundedCodeLayoutShape sh = shape(1, 1, 1, 2, 2, 10, 6, 3);
  struct Case {
    uint64_t completed;
    std::optional<uint64_t> slot;
  } cases[] = {
      {0, 0}, {1, 1},                    // below min: own slots
      {2, 2}, {5, 2}, {6, 2},            // middle: more than 3 copies below max
      {7, 3}, {8, 4}, {9, 5}, {10, 6},   // top slots count down from mask_max
      {11, std::nullopt},                // past max
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completed);
    EXPECT_EQ(sh.count_slot(c.completed), c.slot);
    // dense_index folds the count into the same slot.
    const Coord folded = at(0, BoundedCodeEnvelope::body(c.completed, 0));
    if (c.slot) {
      EXPECT_EQ(sh.dense_index(folded),
                sh.dense_index_for_slot(at(0, BoundedCodeEnvelope::body(*c.slot, 0))));
    } else {
      EXPECT_FALSE(sh.dense_index(folded).has_value());
    }
  }
  // When the crossings reach max (min + crossings + 1 >= max, so mask_max =
  // max) every count keeps its own slot.
  for (uint64_t crossed : {7, 8, 100}) {
    const BoundedCodeLayoutShape full = shape(1, 1, 1, 2, 2, 10, 10, crossed);
    for (uint64_t c = 0; c <= 10; ++c) EXPECT_EQ(full.count_slot(c), c);
  }
  // A top slot that would lie below slot 0 does not exist.
  const BoundedCodeLayoutShape narrow = shape(1, 1, 1, 2, 0, 10, 2, 5);
  EXPECT_EQ(narrow.count_slot(4), 0u);  // middle
  EXPECT_EQ(narrow.count_slot(8), 0u);  // 2 copies left: slot 2 - 2
  EXPECT_FALSE(narrow.count_slot(7).has_value());  // 3 copies left > mask_max
  // Non-body coordinates are not folded.
  EXPECT_EQ(sh.dense_index(at(0, BoundedCodeEnvelope::prefix(0))), 0u);
}

TEST(BoundedCodeLayoutTest, OverflowAndIndexLimit) {
  // One pattern state and a huge prefix: the products never overflow, but
  // indexes from 2^32 on do not fit the u32 tables.
  const uint64_t big = (uint64_t{1} << 32) + 5;
  const BoundedCodeLayoutShape wide = shape(1, big, 1, 2, 0, 1, 1, 0);
  EXPECT_EQ(wide.dense_index_for_slot(at(0, BoundedCodeEnvelope::prefix((uint64_t{1} << 32) - 1))),
            (uint64_t{1} << 32) - 1);
  EXPECT_FALSE(wide.dense_index_for_slot(at(0, BoundedCodeEnvelope::prefix(uint64_t{1} << 32))));
  EXPECT_FALSE(wide.dense_index_for_slot(at(0, BoundedCodeEnvelope::done())));
  EXPECT_EQ(wide.dense_state_count(), big + 2 + 1 + 1);
  // (M + 1) × B overflows: no count, no suffix or done index.
  const BoundedCodeLayoutShape huge_body = shape(1, 1, kMax64 / 2, 3, 0, 4, 4, 0);
  EXPECT_FALSE(huge_body.dense_state_count().has_value());
  EXPECT_FALSE(huge_body.dense_index_for_slot(at(0, BoundedCodeEnvelope::done())));
  EXPECT_FALSE(huge_body.dense_index_for_slot(at(0, BoundedCodeEnvelope::suffix(1))));
  EXPECT_EQ(huge_body.dense_index_for_slot(at(0, BoundedCodeEnvelope::prefix(0))), 0u);
  // W × rows overflows.
  EXPECT_FALSE(shape(kMax64, 2, 1, 1, 0, 1, 1, 0).dense_state_count().has_value());
  // mask_max = u64::MAX: no index at all.
  const BoundedCodeLayoutShape unbounded = shape(1, 1, 1, 1, 0, kMax64, kMax64, 0);
  EXPECT_FALSE(unbounded.dense_state_count().has_value());
  EXPECT_FALSE(unbounded.dense_index_for_slot(at(0, BoundedCodeEnvelope::prefix(0))));
  EXPECT_FALSE(unbounded.dense_index(at(0, BoundedCodeEnvelope::body(kMax64, 0))));
}

std::shared_ptr<const LexerDfa> chain_dfa(uint32_t n, bool accepting_end) {
  // 0 -x-> 1 -x-> ... -> n-1, the last state accepting when asked.
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (uint32_t s = 0; s + 1 < n; ++s) dfa.set_transition(s, 'x', s + 1);
  if (accepting_end) dfa.set_state_groups(n - 1, BitSet::from_indices(1, {0}), BitSet(1));
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

TEST(BoundedCodeLayoutTest, DenseStateCountOfAnOracle) {
  BoundedCodeIntersectionOracle oracle;
  oracle.pattern = chain_dfa(3, true);
  oracle.body = chain_dfa(4, true);
  oracle.prefix = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'p', 'q'});
  oracle.suffix = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'s', 't', 'u'});
  oracle.min = 2;
  oracle.max = 7;
  // 3 × (2 + (M + 1) × 4 + 2 + 1)
  EXPECT_EQ(bounded_code_dense_state_count(oracle, 2), 3u * (2 + 3 * 4 + 2 + 1));
  EXPECT_EQ(bounded_code_dense_state_count(oracle, 7), 3u * (2 + 8 * 4 + 2 + 1));
  EXPECT_FALSE(bounded_code_dense_state_count(oracle, 1).has_value());  // below min
  EXPECT_FALSE(bounded_code_dense_state_count(oracle, 8).has_value());  // above max
  oracle.max = kMax64;
  EXPECT_FALSE(bounded_code_dense_state_count(oracle, kMax64).has_value());
  // The shape read from the oracle numbers the same space.
  const BoundedCodeLayoutShape sh = BoundedCodeLayoutShape::of_oracle(oracle, 4, 1);
  EXPECT_EQ(sh.dense_state_count(), bounded_code_dense_state_count(oracle, 4));
  EXPECT_EQ(sh.pattern_states, 3u);
  EXPECT_EQ(sh.suffix_len, 3u);
}

TEST(BoundedCodeLayoutTest, HorizonCopies) {
  const auto width3 = chain_dfa(4, true);  // shortest word "xxx"
  struct Case {
    uint64_t horizon;
    std::optional<uint64_t> copies;
  } cases[] = {
      {0, 1}, {1, 2}, {3, 2}, {4, 3}, {6, 3}, {7, 4},
      {kMax64, kMax64 / 3 + 1},  // ⌈(2^64 − 1) / 3⌉ = (2^64 − 1) / 3 exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizon);
    EXPECT_EQ(horizon_copies(c.horizon, *width3), c.copies);
  }
  // Width 0 counts as 1; the +1 saturates.
  const auto nullable_body = chain_dfa(1, true);
  EXPECT_EQ(horizon_copies(5, *nullable_body), 6u);
  EXPECT_EQ(horizon_copies(kMax64, *nullable_body), kMax64);
  // A body that accepts nothing has no width.
  EXPECT_FALSE(horizon_copies(5, *chain_dfa(2, false)).has_value());
}

}  // namespace
}  // namespace quorvel::lexer
