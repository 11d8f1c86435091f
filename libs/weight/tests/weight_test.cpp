// Tests of WeightMap and Weight: map normalisation, interning and the
// singletons, the quoted hash values, the TSID lookups and whole-weight
// views, equality, subset and disjointness, and a differential check of all
// queries against a brute-force (TSID, token) pair model.
#include "quorvel/weight/weight.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/weight_builder.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::ts;
using ::quorvel::test_support::uninterned;
using ::quorvel::test_support::weight_of;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------------------
// WeightMap

TEST(WeightMap, PushBackMergesTouchingEqualSetsAndDropsEmptyOnes) {
  const TokenSet s = ts({{1, 2}});
  WeightMap map;
  map.push_back(0, 1, s);
  map.push_back(2, 4, uninterned({{1, 2}}));  // equal content, other record
  map.push_back(5, 5, TokenSet::empty());     // dropped
  map.push_back(6, 6, s);                     // 5 is missing: not touching
  ASSERT_EQ(map.num_entries(), 2u);
  EXPECT_EQ(map.entries()[0].first_tsid, 0u);
  EXPECT_EQ(map.entries()[0].last_tsid, 4u);
  EXPECT_EQ(map.len(), 6u);
}

TEST(WeightMap, PushBackOutOfOrderIsFatal) {
  WeightMap map;
  map.push_back(5, 9, ts({{1, 1}}));
  EXPECT_THROW(map.push_back(9, 10, ts({{2, 2}})), base::FatalError);
  EXPECT_THROW(map.push_back(3, 2, ts({{2, 2}})), base::FatalError);
}

struct MapInsertCase {
  const char* name;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> inserts;  // set index, 0 = empty
  const char* expected;  // debug string of the interned result
};

TEST(WeightMap, InsertOverwritesAndMerges) {
  const TokenSet sets[] = {TokenSet::empty(), ts({{1, 1}}), ts({{2, 2}})};
  const MapInsertCase kCases[] = {
      {"ascending", {{1, 2, 1}, {5, 6, 2}}, "[1-2 -> {1}, 5-6 -> {2}]"},
      {"descending", {{5, 6, 2}, {1, 2, 1}}, "[1-2 -> {1}, 5-6 -> {2}]"},
      {"touching_equal_merge", {{3, 4, 1}, {1, 2, 1}}, "[1-4 -> {1}]"},
      {"bridge_merges_both_sides", {{1, 2, 1}, {5, 6, 1}, {3, 4, 1}}, "[1-6 -> {1}]"},
      {"overwrite_middle_splits", {{1, 9, 1}, {4, 5, 2}}, "[1-3 -> {1}, 4-5 -> {2}, 6-9 -> {1}]"},
      {"overwrite_with_empty_removes", {{1, 9, 1}, {4, 5, 0}}, "[1-3 -> {1}, 6-9 -> {1}]"},
      {"overwrite_covering_two", {{1, 2, 1}, {4, 5, 2}, {0, 9, 2}}, "[0-9 -> {2}]"},
      {"overwrite_tail", {{1, 5, 1}, {4, 8, 2}}, "[1-3 -> {1}, 4-8 -> {2}]"},
      {"at_u32_max", {{kMax - 1, kMax, 1}, {kMax, kMax, 2}}, "[4294967294 -> {1}, 4294967295 -> {2}]"},
  };
  for (const MapInsertCase& c : kCases) {
    SCOPED_TRACE(c.name);
    WeightMap map;
    for (const auto& [first, last, set] : c.inserts) map.insert(first, last, sets[set]);
    std::uint64_t len = 0;
    for (const WeightEntry& e : map.entries()) len += e.tsid_count();
    EXPECT_EQ(map.len(), len);
    EXPECT_EQ(Weight::intern(std::move(map)).debug_string(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Singletons and interning

TEST(WeightIntern, EmptyMapGivesEmptySingleton) {
  const Weight a = Weight::intern(WeightMap());
  EXPECT_TRUE(a.same_record(Weight::empty()));
  EXPECT_TRUE(Weight().same_record(a));
  EXPECT_TRUE(a.is_empty());
  EXPECT_EQ(a.len(), 0u);
  EXPECT_FALSE(a.is_interned());
  EXPECT_EQ(a.debug_string(), "EMPTY");
  EXPECT_TRUE(Weight::from_range(1, 5, RangeSet()).same_record(a));
  EXPECT_TRUE(Weight::point(1, TokenSet::empty()).same_record(a));
}

TEST(WeightIntern, FullIsTheSentinelEntryAndInterned) {
  const Weight full = Weight::full();
  ASSERT_EQ(full.num_entries(), 1u);
  EXPECT_EQ(full.entries()[0].first_tsid, kMax);
  EXPECT_EQ(full.entries()[0].last_tsid, kMax);
  EXPECT_TRUE(full.entries()[0].tokens.same_record(TokenSet::sentinel()));
  EXPECT_TRUE(full.is_full());
  EXPECT_TRUE(full.is_interned());
  EXPECT_EQ(full.debug_string(), "FULL");
  // Interning the FULL shape finds the singleton.
  EXPECT_TRUE(Weight::point(kMax, RangeSet::single(kMax, kMax)).same_record(full));
  EXPECT_TRUE(Weight::new_uninterned(WeightMap::single(kMax, kMax, TokenSet::sentinel())).same_record(full));
}

TEST(WeightIntern, IsFullOnlyForTheExactShape) {
  struct Case {
    const char* name;
    Weight w;
    bool full;
  };
  const Case kCases[] = {
      {"full", Weight::full(), true},
      {"two_token_set_on_max_tsid", Weight::point(kMax, RangeSet::from_ranges(std::vector<TokenRange>{{1, 1}, {kMax, kMax}})), false},
      {"two_entries", weight_of({{1, 1, ts({{kMax, kMax}})}, {kMax, kMax, ts({{kMax, kMax}})}}), false},
      {"range_ending_at_max", Weight::from_range(kMax - 1, kMax, RangeSet::single(kMax, kMax)), false},
      {"empty", Weight::empty(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.is_full(), c.full);
  }
}

TEST(WeightIntern, SameEntriesShareARecordWhileAlive) {
  const Weight a = weight_of({{3, 4, ts({{5, 7}})}, {9, 9, ts({{1, 1}})}});
  const Weight b = weight_of({{3, 3, ts({{5, 7}})}, {4, 4, ts({{5, 7}})}, {9, 9, ts({{1, 1}})}});
  EXPECT_TRUE(a.same_record(b));
  EXPECT_TRUE(a.is_interned());
  EXPECT_EQ(a.len(), 3u);
}

TEST(WeightIntern, ContentInternedAfterDeathIsANewRecordAndTheDeadRefGoes) {
  const TokenSet s = ts({{6'000'000, 6'000'001}});
  std::optional<Weight> first = Weight::from_range(6'000'000, 6'000'002, s);
  const WeakWeight weak = first->downgrade();  // pins the old address
  const std::uintptr_t old_id = first->identity();
  first.reset();
  EXPECT_FALSE(weak.upgrade().has_value());
  const WeightCacheStats before = weight_cache_stats();
  const Weight second = Weight::from_range(6'000'000, 6'000'002, s);
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_NE(second.identity(), old_id);
  EXPECT_EQ(after.weight_entries, before.weight_entries);
  EXPECT_EQ(after.live_weight_entries, before.live_weight_entries + 1);
}

TEST(WeightIntern, EqualSetsThatAreDifferentRecordsInternApart) {
  // Possible only for sets that never came through the table: the key uses
  // set identities.
  const Weight a = Weight::from_range(2, 3, uninterned({{4, 5}}));
  const Weight b = Weight::from_range(2, 3, uninterned({{4, 5}}));
  EXPECT_FALSE(a.same_record(b));
  EXPECT_NE(weight_interning_key(a.entries()), weight_interning_key(b.entries()));
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(a.content_hash(), b.content_hash());
}

TEST(WeightIntern, UninternedWeightsAreNewRecords) {
  const Weight interned = Weight::from_range(2, 3, ts({{4, 5}}));
  const Weight loaded = Weight::new_uninterned(WeightMap::single(2, 3, ts({{4, 5}})));
  EXPECT_FALSE(loaded.same_record(interned));
  EXPECT_FALSE(loaded.is_interned());
  EXPECT_TRUE(loaded.equals(interned));
  EXPECT_TRUE(Weight::new_uninterned(WeightMap()).same_record(Weight::empty()));
}

// ---------------------------------------------------------------------------
// Hashing

TEST(WeightHash, QuotedValuesAreBitExact) {
  // Words absorbed: 3, 4, 0, 3, 1, 5, 7.
  const Weight w = Weight::from_range(3, 4, RangeSet::single(5, 7));
  EXPECT_EQ(w.content_hash(), 0xa3b3bb6fd90df023ULL);
  EXPECT_EQ(w.content_hash_uncached(), 0xa3b3bb6fd90df023ULL);
  EXPECT_EQ(Weight::full().content_hash(), 0x517cc1b727220a95ULL);
  EXPECT_EQ(Weight::empty().content_hash(), 0u);
}

TEST(WeightHash, DependsOnContentOnlyAndSurvivesGenerationChange) {
  const Weight a = Weight::new_uninterned(WeightMap::single(3, 4, uninterned({{5, 7}})));
  const Weight b = Weight::from_range(3, 4, RangeSet::single(5, 7));
  EXPECT_FALSE(a.same_record(b));
  EXPECT_EQ(a.content_hash(), b.content_hash());
  const std::uint64_t before = b.content_hash();
  advance_weight_hash_generation();
  EXPECT_EQ(b.content_hash(), before);
  // len is not absorbed, but the TSID range is.
  EXPECT_NE(Weight::from_range(3, 5, RangeSet::single(5, 7)).content_hash(), before);
}

// ---------------------------------------------------------------------------
// Lookups and views

TEST(WeightQueries, TokenSetForTsid) {
  const TokenSet s = ts({{1, 3}});
  const Weight w = Weight::from_range(5, 9, s);
  struct Case {
    const char* name;
    Weight w;
    std::uint32_t tsid;
    TokenSet expected;
  };
  const Case kCases[] = {
      {"full_any_tsid", Weight::full(), 0, TokenSet::sentinel()},
      {"full_max_tsid", Weight::full(), kMax, TokenSet::sentinel()},
      {"empty_weight", Weight::empty(), 0, TokenSet::empty()},
      {"last_tsid_of_entry", w, 9, s},
      {"first_tsid_of_entry", w, 5, s},
      {"past_the_entry", w, 10, TokenSet::empty()},
      {"before_the_entry", w, 4, TokenSet::empty()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Shared records are handed out, not copies.
    EXPECT_TRUE(c.w.token_set_for_tsid(c.tsid).same_record(c.expected));
    EXPECT_EQ(c.w.token_ranges_for_tsid(c.tsid), c.expected.to_range_set());
  }
  EXPECT_EQ(w.entry_for_tsid(9)->last_tsid, 9u);
  EXPECT_EQ(w.entry_for_tsid(10), nullptr);
  // FULL is searched like any weight: only its own TSID finds the entry.
  EXPECT_EQ(Weight::full().entry_for_tsid(0), nullptr);
  EXPECT_NE(Weight::full().entry_for_tsid(kMax), nullptr);
}

TEST(WeightQueries, TokenSetsForTsidsWalksForward) {
  const TokenSet a = ts({{10, 10}});
  const TokenSet b = ts({{20, 20}});
  const Weight w = weight_of({{2, 3, a}, {6, 6, b}});
  const std::uint32_t tsids[] = {1, 2, kMax, 3, 6, 7};
  const std::vector<TokenSet> got = w.token_sets_for_tsids(tsids);
  const TokenSet expected[] = {TokenSet::empty(), a, TokenSet::empty(), a, b, TokenSet::empty()};
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].same_record(expected[i])) << i;

  // FULL gives the sentinel everywhere, u32::MAX included.
  const std::vector<TokenSet> full = Weight::full().token_sets_for_tsids(tsids);
  for (const TokenSet& s : full) EXPECT_TRUE(s.same_record(TokenSet::sentinel()));
  // A TSID below an earlier one gets the current entry's set or nothing.
  const std::uint32_t backwards[] = {6, 2};
  const std::vector<TokenSet> back = w.token_sets_for_tsids(backwards);
  EXPECT_TRUE(back[0].same_record(b));
  EXPECT_TRUE(back[1].same_record(TokenSet::empty()));
}

TEST(WeightQueries, PointsSingleEntriesAndCounts) {
  const TokenSet s = ts({{1, 1}});
  const Weight point = Weight::point(7, s);
  const Weight range = Weight::from_range(7, 8, s);
  const Weight two_points = weight_of({{1, 1, s}, {3, 3, s}});

  ASSERT_TRUE(point.as_point().has_value());
  EXPECT_EQ(point.as_point()->tsid, 7u);
  EXPECT_TRUE(point.as_point()->tokens.same_record(s));
  EXPECT_FALSE(range.as_point().has_value());
  EXPECT_FALSE(Weight::full().as_point().has_value());
  EXPECT_FALSE(two_points.as_point().has_value());
  EXPECT_FALSE(Weight::empty().as_point().has_value());

  const std::optional<WeightEntry> full_entry = Weight::full().single_entry();
  ASSERT_TRUE(full_entry.has_value());
  EXPECT_EQ(full_entry->first_tsid, kMax);
  EXPECT_EQ(full_entry->last_tsid, kMax);
  EXPECT_TRUE(full_entry->tokens.same_record(TokenSet::sentinel()));
  EXPECT_FALSE(two_points.single_entry().has_value());

  const Weight ten = weight_of({{0, 4, ts({{1, 1}})}, {5, 9, ts({{2, 2}})}});
  EXPECT_EQ(ten.tsid_count(), std::optional<std::uint64_t>(10));
  EXPECT_EQ(Weight::empty().tsid_count(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(Weight::full().tsid_count().has_value());
  EXPECT_EQ(Weight::from_range(0, kMax - 1, s).tsid_count(), std::optional<std::uint64_t>(kMax));

  // tsid_set merges the touching TSID ranges of different sets.
  EXPECT_EQ(ten.tsid_set()->debug_string(), "{0-9}");
  EXPECT_FALSE(Weight::full().tsid_set().has_value());
  EXPECT_TRUE(Weight::full().tsid_ranges().all_tsids);
  EXPECT_FALSE(Weight::empty().tsid_ranges().all_tsids);
  EXPECT_TRUE(Weight::empty().tsid_ranges().entries.empty());
  EXPECT_EQ(ten.tsid_ranges().entries.size(), 2u);

  const PreparedWeight prepared = Weight::full().entry_snapshot();
  EXPECT_TRUE(prepared.weight.is_full());
  ASSERT_EQ(prepared.entries.size(), 1u);
  EXPECT_EQ(prepared.entries[0].first_tsid, kMax);
}

// ---------------------------------------------------------------------------
// Equality, subset, disjointness

TEST(WeightCompare, EqualsCases) {
  const Weight max_two_tokens = Weight::point(kMax, RangeSet::from_ranges(std::vector<TokenRange>{{1, 1}, {kMax, kMax}}));
  EXPECT_FALSE(Weight::full().equals(max_two_tokens));
  EXPECT_FALSE(max_two_tokens.equals(Weight::full()));
  EXPECT_TRUE(Weight::full().equals(Weight::full()));
  // Two records with the same entries whose sets are equal by content only.
  const Weight a = Weight::new_uninterned(WeightMap::single(1, 2, uninterned({{3, 4}})));
  const Weight b = Weight::new_uninterned(WeightMap::single(1, 2, uninterned({{3, 4}})));
  EXPECT_FALSE(a.same_record(b));
  EXPECT_TRUE(a.equals(b));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.equals(Weight::new_uninterned(WeightMap::single(1, 3, uninterned({{3, 4}})))));
  EXPECT_FALSE(a.equals(Weight::empty()));
}

TEST(WeightCompare, SubsetAndDisjointCases) {
  const Weight w = Weight::from_range(1, 4, RangeSet::single(0, 9));
  const Weight other = Weight::from_range(2, 3, RangeSet::single(0, 3));
  struct Case {
    const char* name;
    Weight a, b;
    bool subset, disjoint;
  };
  const Case kCases[] = {
      {"empty_in_anything", Weight::empty(), w, true, true},
      {"empty_in_full", Weight::empty(), Weight::full(), true, true},
      {"full_in_full", Weight::full(), Weight::full(), true, false},
      {"full_in_other", Weight::full(), w, false, false},
      {"other_in_full", w, Weight::full(), true, false},
      {"full_and_empty", Weight::full(), Weight::empty(), false, true},
      {"self", w, w, true, false},
      {"smaller_in_larger", other, w, true, false},
      {"larger_not_in_smaller", w, other, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.is_subset(c.b), c.subset);
    EXPECT_EQ(c.a.is_disjoint(c.b), c.disjoint);
  }
}

// ---------------------------------------------------------------------------
// Differential test against a model of (TSID, token) pairs.

using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;
constexpr std::uint32_t kTsids = 12;
constexpr std::uint32_t kTokens = 8;

// A random weight over small TSIDs and tokens, built through WeightMap::insert
// (so overlapping random inserts are exercised), with the model of its pairs.
std::pair<Weight, Pairs> random_weight(std::mt19937& rng) {
  // A small pool of sets makes equal neighbours (and merges) common.
  std::vector<std::set<std::uint32_t>> tsid_tokens(kTsids);
  WeightMap map;
  const int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t first = std::uniform_int_distribution<std::uint32_t>(0, kTsids - 1)(rng);
    const std::uint32_t last =
        std::min(kTsids - 1, first + std::uniform_int_distribution<std::uint32_t>(0, 3)(rng));
    const std::uint32_t lo = std::uniform_int_distribution<std::uint32_t>(0, kTokens - 1)(rng);
    const std::uint32_t hi = std::min(kTokens - 1, lo + std::uniform_int_distribution<std::uint32_t>(0, 2)(rng));
    const bool empty = std::uniform_int_distribution<int>(0, 5)(rng) == 0;
    RangeSet tokens;
    if (!empty) tokens.insert(lo, hi);
    map.insert(first, last, TokenSet::intern(std::move(tokens)));
    for (std::uint32_t t = first; t <= last; ++t) {
      tsid_tokens[t].clear();
      if (!empty) {
        for (std::uint32_t k = lo; k <= hi; ++k) tsid_tokens[t].insert(k);
      }
    }
  }
  Pairs pairs;
  for (std::uint32_t t = 0; t < kTsids; ++t) {
    for (std::uint32_t k : tsid_tokens[t]) pairs.insert({t, k});
  }
  return {Weight::intern(std::move(map)), pairs};
}

std::set<std::uint32_t> tokens_at(const Pairs& pairs, std::uint32_t tsid) {
  std::set<std::uint32_t> out;
  for (const auto& [t, k] : pairs) {
    if (t == tsid) out.insert(k);
  }
  return out;
}

std::set<std::uint32_t> members(const TokenSet& s) {
  std::set<std::uint32_t> out;
  for (const TokenRange& r : s.ranges()) {
    for (std::uint32_t k = r.first; k <= r.last; ++k) out.insert(k);
  }
  return out;
}

// The same pairs rebuilt point by point through the builder: a second,
// independent construction of the same content.
Weight rebuild(const Pairs& pairs) {
  WeightBuilder builder;
  for (std::uint32_t t = 0; t < kTsids; ++t) {
    const std::set<std::uint32_t> toks = tokens_at(pairs, t);
    if (toks.empty()) continue;
    RangeSet set;
    for (std::uint32_t k : toks) set.insert_token(k);
    builder.push_range(t, t, TokenSet::intern(std::move(set)));
  }
  return std::move(builder).finish();
}

TEST(WeightModel, QueriesMatchBruteForce) {
  std::mt19937 rng(1101);
  for (int round = 0; round < 1500; ++round) {
    const auto [a, pa] = random_weight(rng);
    const auto [b, pb] = random_weight(rng);
    SCOPED_TRACE(a.debug_string() + " vs " + b.debug_string());

    // Invariants of the stored form.
    const std::span<const WeightEntry> es = a.entries();
    for (std::size_t i = 0; i < es.size(); ++i) {
      EXPECT_FALSE(es[i].tokens.is_empty());
      if (i > 0) {
        EXPECT_LT(es[i - 1].last_tsid, es[i].first_tsid);
        if (es[i - 1].last_tsid + 1 == es[i].first_tsid) {
          EXPECT_FALSE(es[i - 1].tokens.equals(es[i].tokens));
        }
      }
    }

    // Per-TSID lookups, one by one and in one sorted batch.
    std::vector<std::uint32_t> all_tsids;
    std::set<std::uint32_t> covered;
    for (std::uint32_t t = 0; t < kTsids + 2; ++t) {
      all_tsids.push_back(t);
      const std::set<std::uint32_t> expected = tokens_at(pa, t);
      if (!expected.empty()) covered.insert(t);
      EXPECT_EQ(members(a.token_set_for_tsid(t)), expected) << t;
      EXPECT_EQ(a.entry_for_tsid(t) != nullptr, !expected.empty()) << t;
      EXPECT_EQ(a.token_ranges_for_tsid(t).count(), expected.size()) << t;
    }
    const std::vector<TokenSet> batch = a.token_sets_for_tsids(all_tsids);
    for (std::uint32_t t = 0; t < all_tsids.size(); ++t) EXPECT_EQ(members(batch[t]), tokens_at(pa, t));

    EXPECT_EQ(a.tsid_count(), std::optional<std::uint64_t>(covered.size()));
    EXPECT_EQ(a.tsid_set()->count(), covered.size());
    EXPECT_EQ(a.len(), covered.size());

    // Comparisons.
    const Weight a2 = rebuild(pa);
    EXPECT_TRUE(a2.same_record(a)) << a2.debug_string();  // canonical form
    EXPECT_EQ(a.equals(b), pa == pb);
    EXPECT_EQ(a.is_subset(b), std::includes(pb.begin(), pb.end(), pa.begin(), pa.end()));
    bool meet = false;
    for (const auto& p : pa) meet = meet || pb.count(p) != 0;
    EXPECT_EQ(a.is_disjoint(b), !meet);
    if (pa == pb) {
      EXPECT_EQ(a.content_hash(), b.content_hash());
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
