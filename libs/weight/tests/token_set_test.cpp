// Tests of RangeSet and TokenSet: range normalisation, interning identity,
// the content key, weak references, the set tests against a brute-force
// model, and concurrent interning.
#include "quorvel/weight/token_set.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

RangeSet ranges_of(std::initializer_list<TokenRange> ranges) {
  return RangeSet::from_ranges(std::span<const TokenRange>(ranges.begin(), ranges.size()));
}

std::vector<TokenRange> to_vector(std::span<const TokenRange> ranges) {
  return {ranges.begin(), ranges.end()};
}

// ---------------------------------------------------------------------------
// RangeSet

struct InsertCase {
  const char* name;
  std::vector<TokenRange> inserts;  // applied in order with insert()
  std::vector<TokenRange> expected;
  std::uint64_t expected_count;
};

TEST(TokenSetRangeSet, InsertNormalises) {
  const InsertCase kCases[] = {
      // Basics.
      {"single", {{5, 7}}, {{5, 7}}, 3},
      {"disjoint_kept_apart", {{1, 2}, {5, 6}}, {{1, 2}, {5, 6}}, 4},
      {"out_of_order_sorted", {{5, 6}, {1, 2}}, {{1, 2}, {5, 6}}, 4},
      // A range starting right after another one's last id is merged.
      {"touching_after_merges", {{1, 2}, {3, 4}}, {{1, 4}}, 4},
      {"touching_before_merges", {{3, 4}, {1, 2}}, {{1, 4}}, 4},
      {"gap_of_one_stays", {{1, 2}, {4, 5}}, {{1, 2}, {4, 5}}, 4},
      {"overlap_merges", {{1, 5}, {3, 8}}, {{1, 8}}, 8},
      {"contained_is_noop", {{1, 9}, {3, 4}}, {{1, 9}}, 9},
      {"bridges_three", {{1, 2}, {6, 7}, {10, 12}, {3, 9}}, {{1, 12}}, 12},
      {"duplicate_point", {{4, 4}, {4, 4}}, {{4, 4}}, 1},
      // Limits: no overflow at either end of u32.
      {"zero_and_max", {{0, 0}, {kMax, kMax}}, {{0, 0}, {kMax, kMax}}, 2},
      {"touching_at_max", {{kMax - 1, kMax - 1}, {kMax, kMax}}, {{kMax - 1, kMax}}, 2},
      {"whole_u32", {{0, kMax}}, {{0, kMax}}, std::uint64_t{1} << 32},
  };
  for (const InsertCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RangeSet set;
    for (const TokenRange& r : c.inserts) set.insert(r.first, r.last);
    EXPECT_EQ(to_vector(set.ranges()), c.expected) << set.debug_string();
    EXPECT_EQ(set.count(), c.expected_count);
    // The other constructors agree with insert().
    EXPECT_EQ(RangeSet::from_ranges(c.inserts), set);
    RangeSet merged;
    merged.merge(c.inserts);
    EXPECT_EQ(merged, set);
  }
}

TEST(TokenSetRangeSet, PushBackExtendsTheLastRange) {
  RangeSet set;
  set.push_back(1, 3);
  set.push_back(4, 4);   // touching
  set.push_back(2, 6);   // overlapping, starts inside the last range
  set.push_back(9, 9);
  EXPECT_EQ(set.debug_string(), "{1-6, 9}");
  EXPECT_EQ(set.count(), 7u);
}

TEST(TokenSetRangeSet, ContainsMatchesTheRanges) {
  const RangeSet set = ranges_of({{2, 4}, {8, 8}});
  for (std::uint32_t id = 0; id < 12; ++id) {
    EXPECT_EQ(set.contains(id), (id >= 2 && id <= 4) || id == 8) << id;
  }
}

// ---------------------------------------------------------------------------
// Interning

TEST(TokenSetIntern, KeyOfFiveToSevenIsBitExact) {
  // Words absorbed: 5, 7 (the count is not part of the key).
  const TokenRange r[] = {{5, 7}};
  EXPECT_EQ(token_set_interning_key(r), 0x07391fe7f84791d9ULL);
}

TEST(TokenSetIntern, EmptyInputGivesTheSharedEmptySet) {
  const TokenSet a = TokenSet::intern(RangeSet());
  const TokenSet b = TokenSet::empty();
  const TokenSet c;  // default-constructed
  EXPECT_TRUE(a.same_record(b));
  EXPECT_TRUE(c.same_record(b));
  EXPECT_TRUE(a.is_empty());
  EXPECT_EQ(a.count(), 0u);
  // Never entered in the table.
  EXPECT_FALSE(a.is_interned());
}

TEST(TokenSetIntern, EqualContentSharesOneRecordWhileAlive) {
  const TokenSet a = TokenSet::intern(ranges_of({{5, 7}, {10, 10}}));
  const TokenSet b = TokenSet::intern(ranges_of({{10, 10}, {5, 6}, {7, 7}}));
  EXPECT_TRUE(a.same_record(b));
  EXPECT_TRUE(a.is_interned());
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(a.debug_string(), "{5-7, 10}");
}

TEST(TokenSetIntern, ContentInternedAfterDeathIsANewRecord) {
  // Content that no other test uses, so the list under its key is ours.
  const RangeSet content = ranges_of({{7'000'001, 7'000'003}});
  std::optional<TokenSet> first = TokenSet::intern(RangeSet(content));
  // The weak handle keeps the address pinned, so a new record cannot reuse it.
  const WeakTokenSet weak = first->downgrade();
  const std::uintptr_t first_id = first->identity();
  first.reset();
  EXPECT_FALSE(weak.upgrade().has_value());

  const WeightCacheStats before = weight_cache_stats();
  const TokenSet second = TokenSet::intern(RangeSet(content));
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_NE(second.identity(), first_id);
  // The dead reference was removed by the lookup itself: one reference out,
  // one in, one more alive.
  EXPECT_EQ(after.token_set_entries, before.token_set_entries);
  EXPECT_EQ(after.live_token_set_entries, before.live_token_set_entries + 1);
}

TEST(TokenSetIntern, UninternedRecordsKeepTheirOwnIdentity) {
  const TokenSet interned = TokenSet::intern(ranges_of({{3, 9}}));
  const TokenSet loaded = TokenSet::new_uninterned(ranges_of({{3, 9}}));
  EXPECT_FALSE(loaded.same_record(interned));
  EXPECT_FALSE(loaded.is_interned());
  EXPECT_TRUE(loaded.equals(interned));
  // Interning afresh still finds the table's record.
  EXPECT_TRUE(TokenSet::intern(ranges_of({{3, 9}})).same_record(interned));
  // Empty content gives the shared empty set here too.
  EXPECT_TRUE(TokenSet::new_uninterned(RangeSet()).same_record(TokenSet::empty()));
}

TEST(TokenSetIntern, SentinelIsTheMaxTokenAndInterned) {
  const TokenSet s = TokenSet::sentinel();
  EXPECT_EQ(s.debug_string(), "{4294967295}");
  EXPECT_EQ(s.count(), 1u);
  EXPECT_TRUE(s.is_interned());
  EXPECT_TRUE(TokenSet::intern(RangeSet::single(kMax, kMax)).same_record(s));
}

TEST(TokenSetIntern, InternRangesAgreesWithIntern) {
  const TokenRange r[] = {{1, 2}, {4, 4}};
  const TokenSet a = TokenSet::intern_ranges(r);
  EXPECT_TRUE(a.same_record(TokenSet::intern(ranges_of({{1, 2}, {4, 4}}))));
  EXPECT_TRUE(TokenSet::intern_ranges({}).same_record(TokenSet::empty()));
}

TEST(TokenSetHandles, CopiesShareMovesEmptyWeakUpgradesOnlyWhileAlive) {
  std::optional<TokenSet> a = TokenSet::new_uninterned(ranges_of({{1, 1}}));
  const WeakTokenSet weak = a->downgrade();
  EXPECT_EQ(weak.identity(), a->identity());
  {
    TokenSet copy = *a;
    EXPECT_TRUE(copy.same_record(*a));
    TokenSet moved = std::move(copy);
    EXPECT_TRUE(moved.same_record(*a));
    a.reset();
    // `moved` still holds the record.
    std::optional<TokenSet> up = weak.upgrade();
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->debug_string(), "{1}");
  }
  EXPECT_FALSE(weak.is_alive());
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(WeakTokenSet().upgrade().has_value());
}

// ---------------------------------------------------------------------------
// Set tests against a brute-force model.

std::set<std::uint32_t> model_of(const TokenSet& s) {
  std::set<std::uint32_t> out;
  for (const TokenRange& r : s.ranges()) {
    for (std::uint64_t t = r.first; t <= r.last; ++t) out.insert(static_cast<std::uint32_t>(t));
  }
  return out;
}

TokenSet random_set(std::mt19937& rng, bool interned) {
  RangeSet set;
  const int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t first = std::uniform_int_distribution<std::uint32_t>(0, 20)(rng);
    const std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(0, 3)(rng);
    set.insert(first, first + len);
  }
  return interned ? TokenSet::intern(std::move(set)) : TokenSet::new_uninterned(std::move(set));
}

TEST(TokenSetModel, EqualsSubsetIntersectsContainsMatchBruteForce) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    const TokenSet a = random_set(rng, round % 3 != 0);
    const TokenSet b = random_set(rng, round % 5 != 0);
    const std::set<std::uint32_t> ma = model_of(a);
    const std::set<std::uint32_t> mb = model_of(b);
    SCOPED_TRACE(a.debug_string() + " vs " + b.debug_string());
    EXPECT_EQ(a.count(), ma.size());
    EXPECT_EQ(a.equals(b), ma == mb);
    EXPECT_EQ(a.is_subset_of(b), std::includes(mb.begin(), mb.end(), ma.begin(), ma.end()));
    bool meet = false;
    for (std::uint32_t t : ma) meet = meet || mb.count(t) != 0;
    EXPECT_EQ(a.intersects(b), meet);
    for (std::uint32_t t = 0; t < 26; ++t) EXPECT_EQ(a.contains(t), ma.count(t) != 0);
    EXPECT_EQ(a.to_range_set().count(), a.count());
  }
}

// ---------------------------------------------------------------------------
// Concurrency.

TEST(TokenSetConcurrency, ThreadsInterningEqualContentGetOneRecord) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uintptr_t> ids(kThreads);
    std::vector<TokenSet> kept(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    // New content each round, so the threads race to create the record.
    const std::uint32_t base = 9'000'000 + static_cast<std::uint32_t>(round) * 10;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        kept[t] = TokenSet::intern(RangeSet::single(base, base + 3));
        ids[t] = kept[t].identity();
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(ids[t], ids[0]) << "round " << round;
  }
}

TEST(TokenSetConcurrency, RecordsDyingWhileOthersInternStayConsistent) {
  // Threads intern and drop the same few contents over and over: every
  // result must carry the asked content, whether found or freshly made.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 5000; ++i) {
        const std::uint32_t k = std::uniform_int_distribution<std::uint32_t>(0, 7)(rng);
        const TokenSet s = TokenSet::intern(RangeSet::single(8'000'000 + 4 * k, 8'000'001 + 4 * k));
        if (s.count() != 2 || s.ranges()[0].first != 8'000'000 + 4 * k) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorvel::weight
