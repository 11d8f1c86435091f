// Tests of the serializers' record operations: the sequence encoder's mode
// choice and bytes, state rebuilds that must share (not copy) pooled rows,
// row records in signed label order, and ordered group unions.
#include "quorvel/weighted_automata/dwa_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::pt;

struct SeqCase {
  std::string name;
  std::vector<std::uint32_t> values;
  std::vector<std::uint8_t> bytes;
};

TEST(DwaRecordsTest, EncodeU32SequenceRows) {
  const SeqCase cases[] = {
      // Limits.
      {"empty_is_plain_zero_count", {}, {0x00, 0x00}},
      // Equal sizes stay plain: a strictly shorter delta form is required.
      {"equal_sizes_plain", {5, 6, 7}, {0x00, 0x03, 0x05, 0x06, 0x07}},
      {"runs_take_delta", {1000, 1001, 1002}, {0x01, 0x03, 0xD0, 0x0F, 0x02, 0x02}},
      // A decreasing step is a negative delta: -7 zigzags to 13. Plain is 2
      // bytes, delta (20, 13) also 2, so plain stays; the delta code shows
      // up once the run makes delta shorter.
      {"decrease_stays_plain_when_equal", {10, 3}, {0x00, 0x02, 0x0A, 0x03}},
      // 300 then -7: plain 2+2 bytes, delta zigzag 600 (2) + 13 (1).
      {"negative_delta_zigzag", {300, 293}, {0x01, 0x02, 0xD8, 0x04, 0x0D}},
      {"max_value_plain", {0xFFFFFFFFu}, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_u32_sequence(c.values), c.bytes);
  }
}

TEST(DwaRecordsTest, ZigzagOfNegativeSevenIsThirteen) {
  EXPECT_EQ(zigzag_encode(-7), 13u);
  EXPECT_EQ(zigzag_decode(13), -7);
  for (const std::int64_t d : std::vector<std::int64_t>{0, 1, -1, std::int64_t{1} << 40, -(std::int64_t{1} << 62), INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(zigzag_decode(zigzag_encode(d)), d);
  }
}

TEST(DwaRecordsTest, DeltaModeWrittenForDecreasingRun) {
  // 100000, 99993: plain 3+3 bytes; delta zigzag(100000)=200000 (3) + 13 (1).
  const std::vector<std::uint8_t> bytes = encode_u32_sequence(std::vector<std::uint32_t>{100000, 99993});
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes.back(), 13);
}

TEST(DwaRecordsTest, RebuiltStatesShareSharedRow) {
  DwaRowMap map;
  map.set(3, 1, pt(0, 1, 2));
  const std::vector<DwaRow> rows = {DwaRow(map), DwaRow::shared(std::make_shared<DwaRowMap>(map))};
  const std::vector<Weight> weights = {pt(1, 5, 5)};
  const DWAState a = rebuild_state_from_pooled(rows, weights, 1, std::nullopt);
  const DWAState b = rebuild_state_from_pooled(rows, weights, 1, 0u);
  ASSERT_EQ(a.transitions.form(), DwaRow::Form::kShared);
  EXPECT_EQ(a.transitions.storage_identity(), b.transitions.storage_identity());
  EXPECT_EQ(a.transitions.storage_identity(), rows[1].storage_identity());
  EXPECT_FALSE(a.final_weight.has_value());
  ASSERT_TRUE(b.final_weight.has_value());
  EXPECT_TRUE(b.final_weight->same_record(weights[0]));
  // An Owned row is cloned: the copy is Owned and equal.
  const DWAState c = rebuild_state_from_pooled(rows, weights, 0, std::nullopt);
  EXPECT_EQ(c.transitions.form(), DwaRow::Form::kOwned);
  EXPECT_TRUE(c.transitions.equals(rows[0]));
}

TEST(DwaRecordsTest, RebuildOutOfRangeIsFatal) {
  const std::vector<DwaRow> rows(1);
  const std::vector<Weight> weights;
  EXPECT_THROW(rebuild_state_from_pooled(rows, weights, 1, std::nullopt), base::FatalError);
  EXPECT_THROW(rebuild_state_from_pooled(rows, weights, 0, 0u), base::FatalError);
}

TEST(DwaRecordsTest, RowRecordsInSignedLabelOrder) {
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  DwaRowMap map;
  map.set(5, 2, a);
  map.set(-3, 1, b);
  const DwaRow row(map);
  const auto records = row_weight_id_records(
      row, [&](const Weight& w) -> std::uint32_t { return w.same_record(a) ? 10 : 20; });
  const std::vector<RowWeightIdRecord> expected = {
      {0xFFFFFFFDu, 1, 20},
      {5, 2, 10},
  };
  EXPECT_EQ(records, expected);
}

TEST(DwaRecordsTest, UnionWeightGroupsAscendingKeys) {
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(1, 2, 2);
  std::map<std::uint32_t, std::vector<Weight>> groups;
  groups[3] = {a, a};
  groups[1] = {b};
  groups[7] = {};
  groups[9] = {a, Weight::full()};
  const auto out = union_weight_groups(std::move(groups));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].first, 1u);
  EXPECT_TRUE(out[0].second.equals(b));
  EXPECT_EQ(out[1].first, 3u);
  EXPECT_TRUE(out[1].second.equals(a));
  EXPECT_EQ(out[2].first, 7u);
  EXPECT_TRUE(out[2].second.is_empty());
  EXPECT_EQ(out[3].first, 9u);
  EXPECT_TRUE(out[3].second.is_full());
}

}  // namespace
}  // namespace quorvel::weighted_automata
