// Tests of weight entries and first-appearance weight numbering.
#include "quorvel/weighted_automata/weight_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::TokenSet;
using weight::Weight;
using weight::WeightEntry;
using weight::WeightMap;
using ::quorvel::test_support::ts;

TEST(WeightEntries, CollectEntries) {
  WeightMap map;
  map.push_back(0, 3, ts(1, 2));
  map.push_back(7, 7, ts(9, 9));
  const Weight two = Weight::intern(std::move(map));
  struct Case {
    const char* name;
    Weight weight;
    std::vector<std::array<std::uint32_t, 2>> tsid_ranges;
  };
  const Case cases[] = {
      {"two_entries_in_order", two, {{0, 3}, {7, 7}}},
      {"empty", Weight::empty(), {}},
      {"full_is_its_sentinel_entry", Weight::full(), {{weight::kSentinelTsid, weight::kSentinelTsid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WeightEntry> got = collect_entries(c.weight);
    ASSERT_EQ(got.size(), c.tsid_ranges.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first_tsid, c.tsid_ranges[i][0]);
      EXPECT_EQ(got[i].last_tsid, c.tsid_ranges[i][1]);
      EXPECT_TRUE(got[i].tokens.same_record(c.weight.entries()[i].tokens));
    }
  }
}

TEST(WeightEntries, CollectWeightEntriesCountsTsidsAndKeepsTokenSets) {
  const TokenSet a = ts(1, 4);
  const std::vector<WeightEntry> decoded{{0, 3, a}, {10, 10, a}, {0, weight::kSentinelTsid, ts(2, 2)}};
  const std::uint32_t refs = a.record()->strong.load();
  const CollectedWeightEntries got = collect_weight_entries(decoded);
  ASSERT_EQ(got.entries.size(), 3u);
  // 4 + 1 + 2^32: the count is 64-bit.
  EXPECT_EQ(got.tsid_count, 5u + (std::uint64_t{1} << 32));
  EXPECT_EQ(a.record()->strong.load(), refs + 2);
}

TEST(WeightEntries, AssignPoolIndexesInFirstAppearanceOrder) {
  const Weight a = Weight::point(0, RangeSet::single(1, 1));
  const Weight b = Weight::point(0, RangeSet::single(2, 2));
  const std::vector<std::optional<Weight>> items{a, std::nullopt, b, a};
  const std::vector<std::uint32_t> ids{10, 11, 12, 13};
  WeightNumbering pool;
  std::vector<PooledWeightIndex> out;
  assign_weight_pool_indexes(ids, items, pool, out);
  EXPECT_EQ(out, (std::vector<PooledWeightIndex>{{10, true, 0}, {11, false, 0}, {12, true, 1}, {13, true, 0}}));
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool.weights()[0].same_record(a));
  EXPECT_TRUE(pool.weights()[1].same_record(b));

  // A second call continues the numbering and stops at the shorter list.
  const std::vector<std::optional<Weight>> more{Weight::full(), b, a};
  const std::vector<std::uint32_t> two_ids{20, 21};
  assign_weight_pool_indexes(two_ids, more, pool, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], (PooledWeightIndex{20, true, 2}));
  EXPECT_EQ(out[5], (PooledWeightIndex{21, true, 1}));
}

TEST(WeightEntries, NumberingIsByIdentityNotContent) {
  WeightMap map;
  map.push_back(0, 0, TokenSet::new_uninterned(RangeSet::single(3, 3)));
  const Weight loaded = Weight::new_uninterned(std::move(map));
  const Weight interned = Weight::point(0, RangeSet::single(3, 3));
  ASSERT_TRUE(loaded.equals(interned));
  WeightNumbering numbering;
  EXPECT_EQ(numbering.number(interned), 0u);
  EXPECT_EQ(numbering.number(loaded), 1u);
  EXPECT_EQ(numbering.find(interned), 0u);
  EXPECT_EQ(numbering.find(Weight::full()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::weighted_automata
