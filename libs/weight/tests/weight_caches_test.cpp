// Tests of the cache machinery: when the interning tables sweep, how sweep
// scopes defer and run sweeps, what clear_weight_interners keeps, the
// per-thread memos (keys, staleness, generations, purges, size limits), the
// caller-owned WeightOpCache, and the intersection-mode switch rule.
//
// The sweep tests read process-wide counters; the test binary runs tests one
// at a time, and each test starts from a reset (clear_weight_interners).
#include "quorvel/weight/weight_caches.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace quorvel::weight {
namespace {

TokenSet point_set(std::uint32_t token) { return TokenSet::intern(RangeSet::single(token, token)); }

// ---------------------------------------------------------------------------
// Periodic sweeps.

TEST(WeightCachesSweep, TokenSetTableSweepsOnExactlyThe1024thInsertion) {
  const TokenSet held = point_set(10'000'000);
  clear_weight_interners();
  const InternerCounters start = testing_only_interner_counters();
  ASSERT_EQ(start.token_set_insertions, 0u);
  ASSERT_EQ(start.open_scopes, 0u);

  for (std::uint32_t i = 1; i <= 1023; ++i) (void)point_set(10'000'000 + i);
  InternerCounters c = testing_only_interner_counters();
  EXPECT_EQ(c.token_set_insertions, 1023u);
  EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps);  // not on the 1023rd
  EXPECT_GE(weight_cache_stats().token_set_entries - weight_cache_stats().live_token_set_entries, 1023u);

  // A match is not an insertion.
  EXPECT_TRUE(point_set(10'000'000).same_record(held));
  EXPECT_EQ(testing_only_interner_counters().token_set_insertions, 1023u);

  const TokenSet the_1024th = point_set(10'001'024);
  c = testing_only_interner_counters();
  EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps + 1);
  EXPECT_EQ(c.token_set_insertions, 0u);
  EXPECT_EQ(c.weight_sweeps, start.weight_sweeps);  // the other table is left alone
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);

  (void)point_set(10'001'025);  // the 1025th starts the next count
  c = testing_only_interner_counters();
  EXPECT_EQ(c.token_set_insertions, 1u);
  EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps + 1);
}

TEST(WeightCachesSweep, WeightTableSweepsOnExactlyThe1024thInsertion) {
  const TokenSet s = point_set(11'000'000);
  clear_weight_interners();
  const InternerCounters start = testing_only_interner_counters();
  for (std::uint32_t i = 0; i < 1023; ++i) (void)Weight::point(11'000'000 + i, s);
  InternerCounters c = testing_only_interner_counters();
  EXPECT_EQ(c.weight_insertions, 1023u);
  EXPECT_EQ(c.token_set_insertions, 0u);
  EXPECT_EQ(c.weight_sweeps, start.weight_sweeps);
  const Weight the_1024th = Weight::point(11'001'023, s);
  c = testing_only_interner_counters();
  EXPECT_EQ(c.weight_sweeps, start.weight_sweeps + 1);
  EXPECT_EQ(c.weight_insertions, 0u);
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);
}

// ---------------------------------------------------------------------------
// Sweep scopes.

TEST(WeightCachesScope, OpenScopeDefersSweepsAndTheLastLeaveSweepsBothOnce) {
  const TokenSet s = point_set(12'000'000);
  clear_weight_interners();
  const InternerCounters start = testing_only_interner_counters();
  {
    InternerSweepScope outer;
    {
      InternerSweepScope inner;
      for (std::uint32_t i = 1; i <= 5000; ++i) {
        (void)point_set(12'000'000 + i);
        (void)Weight::point(12'000'000 + i, s);
      }
      const InternerCounters c = testing_only_interner_counters();
      EXPECT_EQ(c.open_scopes, 2u);
      EXPECT_EQ(c.token_set_insertions, 0u);  // frozen, not counted
      EXPECT_EQ(c.weight_insertions, 0u);
      EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps);
      EXPECT_EQ(c.weight_sweeps, start.weight_sweeps);
    }
    // Leaving the inner scope does not sweep: one is still open.
    const InternerCounters c = testing_only_interner_counters();
    EXPECT_EQ(c.open_scopes, 1u);
    EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps);
    EXPECT_EQ(c.weight_sweeps, start.weight_sweeps);
  }
  const InternerCounters c = testing_only_interner_counters();
  EXPECT_EQ(c.open_scopes, 0u);
  EXPECT_EQ(c.token_set_sweeps, start.token_set_sweeps + 1);
  EXPECT_EQ(c.weight_sweeps, start.weight_sweeps + 1);
  EXPECT_EQ(c.token_set_insertions, 0u);
  EXPECT_EQ(c.weight_insertions, 0u);
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);
}

TEST(WeightCachesSweep, ClearInternersKeepsLiveRecordsFindable) {
  const Weight w = Weight::from_range(13'000'000, 13'000'005, RangeSet::single(1, 4));
  for (std::uint32_t i = 1; i <= 50; ++i) (void)Weight::point(13'000'000 + i, point_set(1));
  clear_weight_interners();
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);
  EXPECT_GE(stats.weight_buckets, 1u);
  EXPECT_TRUE(Weight::from_range(13'000'000, 13'000'005, RangeSet::single(1, 4)).same_record(w));
  EXPECT_EQ(testing_only_interner_counters().weight_insertions, 0u);
}

TEST(WeightCachesSweep, GenerationsOnlyGrowAndAppearInStats) {
  const WeightCacheStats before = weight_cache_stats();
  clear_weight_op_caches();
  WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.weight_op_generation, before.weight_op_generation + 1);
  EXPECT_EQ(after.weight_hash_generation, before.weight_hash_generation + 1);
  clear_weight_caches();
  after = weight_cache_stats();
  EXPECT_EQ(after.weight_op_generation, before.weight_op_generation + 2);
  EXPECT_EQ(after.weight_hash_generation, before.weight_hash_generation + 2);
  EXPECT_EQ(after.weight_entries, after.live_weight_entries);
  clear_stale_weights();
  EXPECT_EQ(weight_cache_stats().weight_op_generation, before.weight_op_generation + 2);
}

// ---------------------------------------------------------------------------
// Per-thread memos.

TEST(WeightCachesThread, CommutativeTagsShareAnEntryDifferenceKeepsOrder) {
  const Weight a = Weight::point(1, point_set(1));
  const Weight b = Weight::point(2, point_set(2));
  const Weight u = Weight::from_range(1, 2, RangeSet::single(1, 2));
  const Weight d = Weight::point(1, point_set(7));
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kUnion, a, b, u);
  EXPECT_TRUE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kUnion, b, a)->same_record(u));
  EXPECT_FALSE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, a, b).has_value());
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kDifference, a, b, d);
  EXPECT_TRUE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, a, b)->same_record(d));
  EXPECT_FALSE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, b, a).has_value());

  const TokenSet x = point_set(1);
  const TokenSet y = point_set(2);
  ThreadWeightCaches::insert_token_set_op(WeightOpTag::kIntersection, x, y, TokenSet::empty());
  const std::optional<TokenSet> hit = ThreadWeightCaches::lookup_token_set_op(WeightOpTag::kIntersection, y, x);
  ASSERT_TRUE(hit.has_value());  // an empty result is a result
  EXPECT_TRUE(hit->is_empty());
}

TEST(WeightCachesThread, DeadResultIsAMissThatStaysUntilReplaced) {
  clear_weight_op_caches();
  const Weight a = Weight::point(3, point_set(3));
  const Weight b = Weight::point(4, point_set(4));
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kUnion, a, b,
                                       Weight::point(14'000'000, point_set(3)));  // dies at once
  EXPECT_FALSE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kUnion, a, b).has_value());
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, 1u);
  const Weight r = Weight::from_range(3, 4, RangeSet::single(3, 4));
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kUnion, a, b, r);
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, 1u);
  EXPECT_TRUE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kUnion, a, b)->same_record(r));

  // public_intersections removes such an entry on lookup instead.
  ThreadWeightCaches::insert_public_intersection(a, b, Weight::point(14'000'001, point_set(3)));
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, 1u);
  EXPECT_FALSE(ThreadWeightCaches::lookup_public_intersection(b, a).has_value());
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, 0u);
}

TEST(WeightCachesThread, OpGenerationEmptiesOnNextUseOnEachThread) {
  const Weight a = Weight::point(5, point_set(5));
  const Weight b = Weight::point(6, point_set(6));
  const Weight r = Weight::from_range(5, 6, RangeSet::single(5, 6));

  std::promise<void> filled, advanced, checked_stale;
  std::promise<ThreadWeightCaches::Sizes> before_use, after_use;
  std::thread worker([&] {
    ThreadWeightCaches::insert_weight_op(WeightOpTag::kUnion, a, b, r);
    ThreadWeightCaches::insert_token_set_op(WeightOpTag::kUnion, point_set(5), point_set(6),
                                            point_set(5));
    ThreadWeightCaches::insert_public_intersection(a, b, r);
    filled.set_value();
    advanced.get_future().wait();
    before_use.set_value(ThreadWeightCaches::current_thread_sizes());
    const bool hit = ThreadWeightCaches::lookup_weight_op(WeightOpTag::kUnion, a, b).has_value();
    EXPECT_FALSE(hit);  // recomputed after the generation change
    (void)ThreadWeightCaches::lookup_public_intersection(a, b);
    after_use.set_value(ThreadWeightCaches::current_thread_sizes());
  });
  filled.get_future().wait();
  clear_weight_op_caches();
  advanced.set_value();
  const ThreadWeightCaches::Sizes stale = before_use.get_future().get();
  EXPECT_EQ(stale.weight_ops, 1u);  // the other thread has not looked yet
  EXPECT_EQ(stale.token_set_ops, 1u);
  EXPECT_EQ(stale.public_intersections, 1u);
  const ThreadWeightCaches::Sizes fresh = after_use.get_future().get();
  EXPECT_EQ(fresh.weight_ops, 0u);
  EXPECT_EQ(fresh.token_set_ops, 0u);  // emptied together with weight_ops
  EXPECT_EQ(fresh.public_intersections, 0u);
  worker.join();
}

TEST(WeightCachesThread, OpsPurgeDeadResultsAfter1023InsertionsOverBothTables) {
  clear_weight_op_caches();
  const Weight b = Weight::point(7, point_set(7));
  std::vector<Weight> operands;
  for (std::uint32_t i = 0; i < 1025; ++i) operands.push_back(Weight::point(15'000'000 + i, point_set(7)));
  for (std::uint32_t i = 0; i < 1024; ++i) {
    // Each result dies at once; the entries stay until the purge.
    ThreadWeightCaches::insert_weight_op(WeightOpTag::kDifference, operands[i], b,
                                         Weight::point(15'100'000 + i, point_set(8)));
  }
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, 1024u);
  // The 1025th insertion, into the other table, purges both first.
  const TokenSet live = point_set(9);
  ThreadWeightCaches::insert_token_set_op(WeightOpTag::kUnion, point_set(7), point_set(8), live);
  const ThreadWeightCaches::Sizes sizes = ThreadWeightCaches::current_thread_sizes();
  EXPECT_EQ(sizes.weight_ops, 0u);
  EXPECT_EQ(sizes.token_set_ops, 1u);
}

TEST(WeightCachesThread, PublicIntersectionsEmptyWholeAtTwoToTheEighteen) {
  clear_weight_op_caches();
  const Weight a = Weight::point(1, point_set(1));
  const TokenSet s = point_set(2);
  std::vector<Weight> operands;
  operands.reserve(ThreadWeightCaches::kPublicIntersectionsLimit + 1);
  for (std::uint32_t i = 0; i <= ThreadWeightCaches::kPublicIntersectionsLimit; ++i) {
    // Uninterned records: distinct identities without growing the table.
    operands.push_back(Weight::new_uninterned(WeightMap::single(i, i, s)));
  }
  for (std::size_t i = 0; i < ThreadWeightCaches::kPublicIntersectionsLimit; ++i) {
    ThreadWeightCaches::insert_public_intersection(a, operands[i], a);
  }
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, 262'144u);
  ThreadWeightCaches::insert_public_intersection(a, operands.back(), a);
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, 1u);
  EXPECT_TRUE(ThreadWeightCaches::lookup_public_intersection(operands.back(), a).has_value());
}

TEST(WeightCachesThread, ContentHashCachePurgesDeadWeightsAndFollowsItsGeneration) {
  advance_weight_hash_generation();
  const Weight live = Weight::point(2, point_set(2));
  EXPECT_EQ(live.content_hash(), live.content_hash_uncached());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1u);
  for (std::uint32_t i = 0; i < 1023; ++i) {
    (void)Weight::new_uninterned(WeightMap::single(i, i, point_set(3))).content_hash();
  }
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1024u);
  // The next call finds more than 1023 insertions and purges the dead.
  EXPECT_EQ(live.content_hash(), live.content_hash_uncached());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1u);
  advance_weight_hash_generation();
  const Weight other = Weight::point(3, point_set(2));
  (void)other.content_hash();
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1u);
}

// ---------------------------------------------------------------------------
// Caller-owned memos.

TEST(WeightCachesOpCache, PairTablesKeyAndHoldResults) {
  WeightOpCache cache;
  const Weight a = Weight::point(1, point_set(1));
  const Weight b = Weight::point(2, point_set(2));
  // The tables hold their results strongly.
  cache.insert_union(a, b, Weight::point(16'000'000, point_set(1)));
  const std::optional<Weight> u = cache.lookup_union(b, a);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->entries()[0].first_tsid, 16'000'000u);

  cache.insert_intersection(b, a, Weight::empty());
  EXPECT_TRUE(cache.lookup_intersection(a, b)->is_empty());
  cache.insert_difference(a, b, a);
  EXPECT_TRUE(cache.lookup_difference(a, b)->same_record(a));
  EXPECT_FALSE(cache.lookup_difference(b, a).has_value());
  const WeightOpCache::Sizes sizes = cache.sizes();
  EXPECT_EQ(sizes.unions, 1u);
  EXPECT_EQ(sizes.intersections, 1u);
  EXPECT_EQ(sizes.differences, 1u);
  EXPECT_EQ(sizes.token_set_unions, 0u);
}

TEST(WeightCachesOpCache, FreedOperandAddressIsNeverReusedForAHit) {
  // Would catch a memo keyed by bare addresses: a new weight allocated where
  // a freed operand lived must not find the freed operand's entry.
  WeightOpCache cache;
  const Weight b = Weight::point(2, point_set(2));
  std::optional<Weight> a = Weight::new_uninterned(WeightMap::single(1, 1, point_set(1)));
  const std::uintptr_t freed = a->identity();
  cache.insert_union(*a, b, b);
  a.reset();
  for (int i = 0; i < 1000; ++i) {
    const Weight fresh = Weight::new_uninterned(WeightMap::single(1, 1, point_set(1)));
    ASSERT_NE(fresh.identity(), freed);
    ASSERT_FALSE(cache.lookup_union(fresh, b).has_value());
  }
}

TEST(WeightCachesOpCache, TokenSetUnionMemoKeysByIdentityList) {
  WeightOpCache cache;
  const std::vector<TokenSet> sets = {point_set(1), point_set(3), point_set(5)};
  const TokenSet u = TokenSet::intern(RangeSet::from_ranges(std::vector<TokenRange>{{1, 1}, {3, 3}, {5, 5}}));
  TokenSetUnionMemo& memo = cache.token_set_unions();
  EXPECT_TRUE(memo.is_empty());
  memo.insert(std::span<const TokenSet>(sets), u);
  std::vector<std::uintptr_t> ids;
  for (const TokenSet& s : sets) ids.push_back(s.identity());
  EXPECT_TRUE(memo.lookup(std::span<const std::uintptr_t>(ids))->same_record(u));
  EXPECT_TRUE(memo.lookup(std::span<const TokenSet>(sets))->same_record(u));
  std::swap(ids[0], ids[1]);  // the key is the list in its order
  EXPECT_FALSE(memo.lookup(std::span<const std::uintptr_t>(ids)).has_value());
  ids.pop_back();
  EXPECT_FALSE(memo.lookup(std::span<const std::uintptr_t>(ids)).has_value());
  EXPECT_EQ(cache.sizes().token_set_unions, 1u);
}

// ---------------------------------------------------------------------------
// The intersection-mode switch.

TEST(WeightCachesMode, ParseRuleIsExact) {
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    TokenIntersectionMode expected;
  };
  const Case kCases[] = {
      {"unset_or_not_utf8", std::nullopt, TokenIntersectionMode::kSweep},
      {"memo", "memo", TokenIntersectionMode::kMemo},
      {"sweep", "sweep", TokenIntersectionMode::kSweep},
      {"empty_value", "", TokenIntersectionMode::kPlain},
      // No case folding and no trimming.
      {"capitalised", "Memo", TokenIntersectionMode::kPlain},
      {"leading_space", " memo", TokenIntersectionMode::kPlain},
      {"trailing_newline", "sweep\n", TokenIntersectionMode::kPlain},
      {"plain_word", "plain", TokenIntersectionMode::kPlain},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_token_intersection_mode(c.text), c.expected);
  }
}

TEST(WeightCachesMode, CachedModeIsStable) {
  const TokenIntersectionMode first = token_intersection_mode();
  EXPECT_EQ(token_intersection_mode(), first);
}

}  // namespace
}  // namespace quorvel::weight
