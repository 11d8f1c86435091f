// Tests of the packed row pool: checked list tables and rows (the guards for
// bytes read back from disk), and the once-only decode of a packed row.
#include "quorvel/weighted_automata/packed_dwa_row_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::kHighLabel;
using ::quorvel::test_support::pt;

// Pool with lists:
//   labels   0: [-1, 5]  1: [5, 7, 9]  2: [5, kHigh]  3: [5, 5]  4: [kHigh, -1, 3]
//   targets  0: [1, 2]   1: [0, 1, 2]  2: [4]
//   weights  0: [0, 1]   1: [1, 0, 1]  2: [0, 7]
std::shared_ptr<PackedDwaRowPool> make_pool() {
  auto pool = std::make_shared<PackedDwaRowPool>();
  const Label l0[] = {-1, 5};
  const Label l1[] = {5, 7, 9};
  const Label l2[] = {5, kHighLabel};
  const Label l3[] = {5, 5};
  const Label l4[] = {kHighLabel, -1, 3};
  for (auto l : {std::span<const Label>(l0), std::span<const Label>(l1), std::span<const Label>(l2),
                 std::span<const Label>(l3), std::span<const Label>(l4)}) {
    pool->labels.push_list(l);
  }
  const StateId t0[] = {1, 2};
  const StateId t1[] = {0, 1, 2};
  const StateId t2[] = {4};
  pool->targets.push_list(t0);
  pool->targets.push_list(t1);
  pool->targets.push_list(t2);
  const std::uint32_t w0[] = {0, 1};
  const std::uint32_t w1[] = {1, 0, 1};
  const std::uint32_t w2[] = {0, 7};
  pool->weight_ids.push_list(w0);
  pool->weight_ids.push_list(w1);
  pool->weight_ids.push_list(w2);
  pool->weights = std::make_shared<const std::vector<Weight>>(
      std::vector<Weight>{Weight::full(), pt(0, 1, 4)});
  return pool;
}

TEST(DwaFlatListTable, FromPartsChecksOffsets) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> offsets;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"two_lists", {1, 2, 3}, {0, 1, 3}, nullptr},
      {"empty_lists_allowed", {}, {0, 0, 0}, nullptr},
      {"no_offsets", {}, {}, "packed DWA list table offsets do not start at 0"},
      {"nonzero_start", {1}, {1, 1}, "packed DWA list table offsets do not start at 0"},
      {"decreasing", {1, 2}, {0, 2, 1, 2}, "packed DWA list table offsets decrease"},
      {"short_end", {1, 2}, {0, 1}, "packed DWA list table offsets do not end at the value count"},
      {"past_end", {1, 2}, {0, 3}, "packed DWA list table offsets do not end at the value count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = FlatListTable<std::uint32_t>::from_parts(c.values, c.offsets);
    if (c.error == nullptr) {
      ASSERT_TRUE(table.has_value());
      EXPECT_EQ(table->num_lists(), c.offsets.size() - 1);
      EXPECT_FALSE(table->find_list(static_cast<std::uint32_t>(c.offsets.size() - 1)).has_value());
    } else {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().kind(), base::ErrorKind::kSerialization);
      EXPECT_EQ(table.error().message(), c.error);
    }
  }
}

TEST(DwaPackedRow, CreateCheckedRejectsBadRows) {
  struct Case {
    const char* name;
    std::uint32_t label_id, target_id, weight_id;
    const char* error;
  };
  const Case cases[] = {
      {"valid", 0, 0, 0, nullptr},
      {"valid_three", 1, 1, 1, nullptr},
      {"label_list_missing", 9, 0, 0, "packed DWA row names a list outside its pool"},
      {"target_list_missing", 0, 3, 0, "packed DWA row names a list outside its pool"},
      {"weight_list_missing", 0, 0, 3, "packed DWA row names a list outside its pool"},
      {"short_targets", 1, 0, 1, "packed DWA row lists have different lengths"},
      {"short_weights", 1, 1, 0, "packed DWA row lists have different lengths"},
      {"weight_id_past_pool", 0, 0, 2, "packed DWA row weight id outside its pool"},
      // 2^31 is negative: after 5 it goes backwards.
      {"high_label_after_five", 2, 0, 0, "packed DWA row labels are not strictly increasing"},
      {"repeated_label", 3, 0, 0, "packed DWA row labels are not strictly increasing"},
  };
  const auto pool = make_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = PackedDwaTransitionRow::create_checked(pool, c.label_id, c.target_id, c.weight_id);
    if (c.error == nullptr) {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      EXPECT_EQ((*row)->size(), pool->labels.list(c.label_id).size());
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().kind(), base::ErrorKind::kSerialization);
      EXPECT_EQ(row.error().message(), c.error);
    }
  }
  // The high label may come first: it is the smallest.
  auto pool2 = std::make_shared<PackedDwaRowPool>(*pool);
  const Label ordered[] = {kHighLabel, -1, 3};
  const std::uint32_t lid = pool2->labels.push_list(ordered);
  EXPECT_TRUE(PackedDwaTransitionRow::create_checked(pool2, lid, 1, 1).has_value());
}

TEST(DwaPackedRow, UncheckedCreateIsFatalForMissingList) {
  try {
    (void)PackedDwaTransitionRow::create(make_pool(), 0, 7, 0);
    FAIL();
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "packed DWA row names a list outside its pool");
  }
}

TEST(DwaPackedRow, MaterializedPairsUpToShortestAndKeepsLastOfARepeatedLabel) {
  const auto pool = make_pool();
  // labels [-1, 5] with targets [4]: one pair.
  const auto shortest = PackedDwaTransitionRow::create(pool, 0, 2, 0);
  EXPECT_FALSE(shortest->is_materialized());
  EXPECT_EQ(shortest->materialized().debug_string(), "{-1->4 FULL}");
  EXPECT_TRUE(shortest->is_materialized());
  // labels [5, 5], targets [1, 2], weights [FULL, w]: the second wins.
  const auto repeated = PackedDwaTransitionRow::create(pool, 3, 0, 0);
  EXPECT_EQ(repeated->materialized().debug_string(), "{5->2 [0 -> {1-4}]}");
  // Stored out of signed order: the map sorts.
  const auto unsorted = PackedDwaTransitionRow::create(pool, 4, 1, 1);
  EXPECT_EQ(unsorted->materialized().debug_string(),
            "{-2147483648->0 [0 -> {1-4}]; -1->1 FULL; 3->2 [0 -> {1-4}]}");
}

TEST(DwaPackedRow, MaterializingABadWeightIdIsFatal) {
  const auto row = PackedDwaTransitionRow::create(make_pool(), 0, 0, 2);
  try {
    (void)row->materialized();
    FAIL();
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "packed DWA row weight id outside its pool");
  }
}

// Would catch concurrent first readers each building (and one leaking or
// replacing) their own map.
TEST(DwaPackedRow, ConcurrentMaterializationBuildsOneMap) {
  const auto row = PackedDwaTransitionRow::create(make_pool(), 1, 1, 1);
  std::vector<const DwaRowMap*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] { seen[t] = &row->materialized(); });
  }
  for (std::thread& t : threads) t.join();
  for (const DwaRowMap* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(seen[0]->size(), 3u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
