// Tests of the generic weight union: every variant against a left fold of
// pairwise unions over random sequences, the identity cases (checked by
// record), the early stop at FULL, which path each list length takes
// (observed through the memo tables the paths fill), the input shapes, and
// the coalescing switch's parse rule.
#include "quorvel/weight/generic_union.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/weight_caches.hpp"
#include "quorvel/weight/weight_union.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;

// Weights with several entries whose unions are never equal to an operand:
// weight k owns tokens [100k, 100k + 9], so every fold step is a real union.
Weight multi(std::uint32_t k) {
  return weight_of({{0, 3, ts(100 * k, 100 * k + 1)},
                    {4 + k, 8 + k, ts(100 * k + 2, 100 * k + 3)},
                    {20 + k, 20 + k, ts(100 * k + 4, 100 * k + 9)}});
}

Weight point(std::uint32_t tsid, std::uint32_t token) {
  return weight_of({{tsid, tsid, ts(token, token)}});
}

Weight fold(const std::vector<Weight>& ws) {
  Weight running = Weight::empty();
  for (const Weight& w : ws) running = weight_union(running, w);
  return running;
}

// Makes the thread's op memos current and returns their sizes as a baseline.
ThreadWeightCaches::Sizes fresh_thread_memos() {
  clear_weight_op_caches();
  (void)weight_union(point(0, 1), point(0, 2));
  return ThreadWeightCaches::current_thread_sizes();
}

// ---------------------------------------------------------------------------
// Agreement with a pairwise fold.

TEST(GenericUnion, EveryVariantAgreesWithPairwiseFold) {
  for (const std::uint64_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // A pool mixing point weights, multi-entry weights, FULL and EMPTY, so
    // lists repeat weights and take every path.
    std::vector<Weight> pool = {Weight::empty()};
    for (std::uint32_t k = 0; k < 12; ++k) pool.push_back(point(k % 5, k));
    for (std::uint32_t k = 0; k < 10; ++k) pool.push_back(multi(k));
    WeightOpCache cache;
    for (int iter = 0; iter < 200; ++iter) {
      std::vector<Weight> ws;
      const int n = static_cast<int>(rng() % 15);
      const bool with_full = rng() % 10 == 0;
      for (int k = 0; k < n; ++k) ws.push_back(pool[rng() % pool.size()]);
      if (with_full && n > 0) ws[rng() % ws.size()] = Weight::full();
      const Weight want = fold(ws);
      ASSERT_TRUE(union_all(ws).same_record(want)) << iter;
      ASSERT_TRUE(union_all_bulk(ws).same_record(want)) << iter;
      ASSERT_TRUE(union_all_coalesced(ws).same_record(want)) << iter;
      ASSERT_TRUE(union_all(cache, ws).same_record(want)) << iter;
      ASSERT_TRUE(union_all_by_coalesce_switch(ws).same_record(want)) << iter;
    }
  }
}

// Nine distinct weights move the working list to the heap; any order of the
// same inputs gives the same record.
TEST(GenericUnion, OrderOfInputsDoesNotMatter) {
  std::vector<Weight> ws;
  for (std::uint32_t k = 0; k < 9; ++k) ws.push_back(multi(k));
  const Weight want = fold(ws);
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 10; ++iter) {
    std::shuffle(ws.begin(), ws.end(), rng);
    EXPECT_TRUE(union_all(ws).same_record(want));
    EXPECT_TRUE(union_all_bulk(ws).same_record(want));
  }
}

// ---------------------------------------------------------------------------
// Identity cases.

TEST(GenericUnion, IdentityCases) {
  const Weight e = Weight::empty();
  const Weight f = Weight::full();
  const Weight m = multi(1);
  const Weight p = point(3, 7);
  struct Case {
    std::string name;
    std::vector<Weight> ws;
    Weight want;
  };
  const Case cases[] = {
      {"no_inputs_give_empty", {}, e},
      {"only_empty_inputs_give_empty", {e, e, e}, e},
      {"full_gives_full_whatever_came_before", {m, p, f}, f},
      {"full_first_gives_full", {f, m}, f},
      {"one_weight_among_empties_is_that_record", {e, m, e, e}, m},
      {"three_references_to_a_multi_entry_weight", {m, m, m}, m},
      {"three_references_to_a_point_weight", {p, p, p}, p},
      {"six_references_collapse_to_one", {m, m, m, m, m, m}, m},
      {"six_references_with_empties", {m, e, m, m, e, m, m, m}, m},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightOpCache cache;
    EXPECT_TRUE(union_all(c.ws).same_record(c.want));
    EXPECT_TRUE(union_all_bulk(c.ws).same_record(c.want));
    EXPECT_TRUE(union_all_coalesced(c.ws).same_record(c.want));
    EXPECT_TRUE(union_all(cache, c.ws).same_record(c.want));
  }
}

TEST(GenericUnion, FullStopsTheWalk) {
  const std::vector<Weight> ws = {multi(1), Weight::full(), multi(2), multi(3)};
  int reads = 0;
  const auto counting = [&reads](const Weight& w) -> const Weight& {
    ++reads;
    return w;
  };
  EXPECT_TRUE(union_all(ws, counting).is_full());
  EXPECT_EQ(reads, 2);
  reads = 0;
  EXPECT_TRUE(union_all_bulk(ws, counting).is_full());
  EXPECT_EQ(reads, 2);
}

// ---------------------------------------------------------------------------
// Paths, observed through the memo each one fills: the pairwise fold adds
// one thread weight_ops entry per computed union, the many-way union adds
// none.

TEST(GenericUnion, SmallListsFoldAndLongListsUseTheManyWayUnion) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> ids;  // multi(k) for each k
    std::uint64_t plain_folds;       // weight_ops entries added by union_all
    std::uint64_t bulk_folds;        // ... by union_all_bulk
  };
  const Case cases[] = {
      {"four_distinct_fold_three_times", {1, 2, 3, 4}, 3, 0},
      {"five_distinct_use_many_way", {1, 2, 3, 4, 5}, 0, 0},
      // Five inputs are sorted and deduplicated, leaving four to fold.
      {"five_with_a_repeat_fold_three_times", {1, 2, 3, 2, 4}, 3, 0},
      {"two_distinct_fold_once", {1, 2}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Weight> ws;
    for (const std::uint32_t k : c.ids) ws.push_back(multi(k + 20));
    const Weight want = fold(ws);

    std::uint64_t base = fresh_thread_memos().weight_ops;
    EXPECT_TRUE(union_all(ws).same_record(want));
    EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops - base, c.plain_folds);

    base = fresh_thread_memos().weight_ops;
    EXPECT_TRUE(union_all_bulk(ws).same_record(want));
    EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops - base, c.bulk_folds);

    // The cached variant folds through the cache, never the thread memo.
    base = fresh_thread_memos().weight_ops;
    WeightOpCache cache;
    EXPECT_TRUE(union_all(cache, ws).same_record(want));
    EXPECT_EQ(cache.sizes().unions, c.plain_folds);
    EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops - base, 0u);
  }
}

// ---------------------------------------------------------------------------
// Input shapes.

TEST(GenericUnion, InputShapes) {
  const Weight a = multi(1);
  const Weight b = multi(2);
  const Weight c = point(40, 3);
  const Weight want = fold({a, b, c});

  struct Pair {
    std::uint32_t target;
    Weight weight;
  };
  const std::vector<Pair> pairs = {{7, a}, {8, b}, {9, c}};
  EXPECT_TRUE(union_all(pairs, &Pair::weight).same_record(want));

  // Values of a map, in its order.
  absl::flat_hash_map<std::uint32_t, Weight> by_target = {{1, a}, {2, b}, {3, c}};
  EXPECT_TRUE(union_all(by_target, [](const auto& kv) -> const Weight& { return kv.second; })
                  .same_record(want));

  // A table of optional entries: absent ones are skipped.
  const std::vector<std::optional<Weight>> table = {a, std::nullopt, b, c, std::nullopt};
  EXPECT_TRUE(union_all(table, [](const std::optional<Weight>& o) -> const Weight* {
                return o.has_value() ? &*o : nullptr;
              }).same_record(want));

  // Positions in a list.
  const std::vector<Weight> list = {Weight::full(), a, b, c};
  const std::vector<std::uint64_t> indexes = {3, 1, 2, 1};
  EXPECT_TRUE(union_all(weights_at(list, indexes)).same_record(want));
  const std::vector<std::uint64_t> with_full = {1, 0, 2};
  EXPECT_TRUE(union_all(weights_at(list, with_full)).is_full());
  const std::vector<std::uint64_t> past_end = {1, 4};
  EXPECT_THROW((void)union_all(weights_at(list, past_end)), base::FatalError);

  // An owned list is taken over: the caller's vector is moved from.
  std::vector<Weight> owned = {a, b, c};
  EXPECT_TRUE(union_all(std::move(owned)).same_record(want));
  std::vector<Weight> owned_full = {a, Weight::full(), b};
  EXPECT_TRUE(union_all_bulk(std::move(owned_full)).is_full());

  // An optional weight first, then the values of an ordered map: fed by hand.
  const std::optional<Weight> first = c;
  const std::map<std::uint32_t, Weight> rest = {{5, b}, {2, a}};
  WeightUnionCollector collector;
  if (first.has_value()) collector.add(*first);
  for (const auto& [key, w] : rest) {
    if (!collector.add(w)) break;
  }
  EXPECT_EQ(collector.num_kept(), 3u);
  EXPECT_TRUE(std::move(collector).finish().same_record(want));
}

// ---------------------------------------------------------------------------
// The coalescing switch.

TEST(GenericUnion, CoalesceSwitchParseRule) {
  constexpr const char* kName = "QUORVEL_WEIGHT_UNION_COALESCE_TOKEN_RANGES";
  ASSERT_NE(base::switches::find_switch(kName), nullptr);
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},    {"0", false},  {" 0 ", false}, {"FALSE", false},
      {"False", false}, {"\xff", false}, {"1", true},  {"true", true}, {"yes", true},
      {"no", true},     {"off", true},  {" 2 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    EXPECT_EQ(base::switches::read_now::weight_union_coalesce_token_ranges(), c.on);
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace quorvel::weight
