// Tests of the weight union: the identity shortcuts (checked by record, not
// just by content), the worked examples of splitting and concatenation, the
// memos, the single-entry fast path and the token-set unions, and
// differential checks of every union form against a brute-force model that
// maps each TSID to a std::set of tokens.
#include "quorvel/weight/weight_union.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/testing/weight_model.hpp"
#include "quorvel/weight/weight_builder.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::set_of;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::weight_of;
using ::quorvel::test_support::weight_of_model;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------------------
// The brute-force model: TSID -> tokens, TSIDs without tokens absent. Test
// weights keep their ranges short, so enumerating them is cheap.

using Model = std::map<std::uint32_t, std::set<std::uint32_t>>;

Model model_of(const Weight& w) {
  Model m;
  for (const WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.first_tsid; t <= e.last_tsid; ++t) {
      for (const TokenRange& r : e.tokens.ranges()) {
        for (std::uint64_t k = r.first; k <= r.last; ++k) {
          m[static_cast<std::uint32_t>(t)].insert(static_cast<std::uint32_t>(k));
        }
      }
    }
  }
  return m;
}

void add_into(Model& into, const Model& m) {
  for (const auto& [t, tokens] : m) into[t].insert(tokens.begin(), tokens.end());
}

// Random small weights. TSIDs and tokens live in a window of 20 ids, either
// at 0 or against u32::MAX, where last + 1 overflows a u32. Token sets come
// from a small pool so that equal sets recur and touching entries merge.
class RandomWeights {
 public:
  RandomWeights(std::uint64_t seed, bool near_max)
      : rng_(seed), base_(near_max ? kMax - 19 : 0) {
    for (int k = 0; k < 6; ++k) pool_.push_back(random_set());
  }

  TokenSet random_set() {
    RangeSet rs;
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int k = 0; k < n; ++k) {
      const std::uint32_t first = base_ + static_cast<std::uint32_t>(rng_() % 20);
      const std::uint32_t len = static_cast<std::uint32_t>(rng_() % 4);
      rs.insert(first, std::min<std::uint64_t>(kMax, std::uint64_t{first} + len));
    }
    return TokenSet::intern(std::move(rs));
  }

  Weight weight(int max_entries) {
    WeightMap map;
    const int n = static_cast<int>(rng_() % static_cast<std::uint64_t>(max_entries + 1));
    for (int k = 0; k < n; ++k) {
      const std::uint32_t first = base_ + static_cast<std::uint32_t>(rng_() % 20);
      const std::uint32_t last = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kMax, std::uint64_t{first} + rng_() % 4));
      map.insert(first, last, pool_[rng_() % pool_.size()]);
    }
    Weight w = Weight::intern(std::move(map));
    // TSID u32::MAX with the sentinel set is FULL; the many-way forms expect
    // callers to filter FULL, so the random inputs never hold it.
    return w.is_full() ? Weight::empty() : w;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::uint32_t base_;
  std::vector<TokenSet> pool_;
};

// Makes the calling thread's op memos current (a new generation empties
// them at their next use) and returns their sizes as a baseline.
ThreadWeightCaches::Sizes fresh_thread_memos() {
  clear_weight_op_caches();
  const Weight a = weight_of({{0, 0, ts({{1, 1}})}});
  const Weight b = weight_of({{0, 0, ts({{2, 2}})}, {5, 5, ts({{3, 3}})}});
  (void)weight_union(a, b);
  return ThreadWeightCaches::current_thread_sizes();
}

// ---------------------------------------------------------------------------
// Identity shortcuts.

enum class Expect { kA, kB, kFull };

struct IdentityCase {
  std::string name;
  Weight a;
  Weight b;
  Expect expect;
};

std::vector<IdentityCase> identity_cases() {
  const Weight w = weight_of({{0, 4, ts({{1, 3}})}, {9, 9, ts({{7, 7}})}});
  const Weight inner = weight_of({{1, 2, ts({{2, 2}})}});  // w contains it
  return {
      {"same_record_gives_itself", w, w, Expect::kA},
      {"empty_left_gives_right", Weight::empty(), w, Expect::kB},
      {"empty_right_gives_left", w, Weight::empty(), Expect::kA},
      {"both_empty_give_left", Weight::empty(), Weight::empty(), Expect::kA},
      {"full_left_absorbs", Weight::full(), w, Expect::kFull},
      {"full_right_absorbs", w, Weight::full(), Expect::kFull},
      {"full_absorbs_empty", Weight::empty(), Weight::full(), Expect::kFull},
      // Not a shortcut: the computed union interns to the containing record.
      {"contained_operand_gives_container", inner, w, Expect::kB},
  };
}

TEST(WeightUnion, IdentityCasesReturnTheExpectedRecord) {
  WeightOpCache cache;
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(c.name);
    const Weight& want = c.expect == Expect::kA   ? c.a
                         : c.expect == Expect::kB ? c.b
                                                  : Weight::full();
    EXPECT_TRUE(weight_union(c.a, c.b).same_record(want));
    EXPECT_TRUE(weight_union(cache, c.a, c.b).same_record(want));
    if (!c.a.is_full() && !c.b.is_full()) {
      EXPECT_TRUE(weight_union_core(c.a, c.b).same_record(want));
    }
  }
}

// ---------------------------------------------------------------------------
// Worked examples.

TEST(WeightUnion, SplitsAndConcatenatesAtOperandBoundaries) {
  const TokenSet a = ts({{1, 2}});
  const TokenSet b = ts({{5, 6}});
  const TokenSet ab = ts({{1, 2}, {5, 6}});
  struct Case {
    std::string name;
    Weight x;
    Weight y;
    Weight want;
  };
  const Case cases[] = {
      // A missed seam merge would leave two entries and a distinct record.
      {"touching_equal_sets_merge", weight_of({{0, 4, a}}), weight_of({{5, 9, a}}),
       weight_of({{0, 9, a}})},
      {"touching_unequal_sets_stay_apart", weight_of({{0, 4, a}}), weight_of({{5, 9, b}}),
       weight_of({{0, 4, a}, {5, 9, b}})},
      {"partial_overlap_splits_three_ways", weight_of({{0, 5, a}}), weight_of({{3, 9, b}}),
       weight_of({{0, 2, a}, {3, 5, ab}, {6, 9, b}})},
      {"nested_overlap_splits_around_inner", weight_of({{0, 9, a}}), weight_of({{3, 5, b}}),
       weight_of({{0, 2, a}, {3, 5, ab}, {6, 9, a}})},
      {"reversed_disjoint_spans_concatenate", weight_of({{10, 12, b}}), weight_of({{0, 4, a}}),
       weight_of({{0, 4, a}, {10, 12, b}})},
      // Pieces that unite into a set equal to the neighbour merge with it.
      {"union_equal_to_neighbour_merges", weight_of({{0, 3, ab}, {4, 6, a}}),
       weight_of({{4, 6, b}}), weight_of({{0, 6, ab}})},
      {"ranges_ending_at_u32_max", weight_of({{kMax - 3, kMax, a}}),
       weight_of({{kMax - 1, kMax, b}}),
       weight_of({{kMax - 3, kMax - 2, a}, {kMax - 1, kMax, ab}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight got = weight_union(c.x, c.y);
    EXPECT_TRUE(got.same_record(c.want)) << got.debug_string() << " vs " << c.want.debug_string();
    EXPECT_TRUE(weight_union(c.y, c.x).same_record(c.want));
    EXPECT_TRUE(weight_union_many({c.x, c.y}).same_record(c.want));
  }
}

// ---------------------------------------------------------------------------
// Differential: pairwise forms against the model.

struct SeedCase {
  std::uint64_t seed;
  bool near_max;
};
constexpr SeedCase kSeeds[] = {{1, false}, {2, false}, {3, false}, {4, false},
                               {5, true},  {6, true},  {7, true},  {8, false}};

TEST(WeightUnion, PairwiseFormsMatchTheModel) {
  for (const SeedCase& s : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(s.seed));
    RandomWeights gen(s.seed, s.near_max);
    WeightOpCache cache;
    for (int iter = 0; iter < 300; ++iter) {
      const Weight a = gen.weight(5);
      const Weight b = gen.weight(5);
      Model m = model_of(a);
      add_into(m, model_of(b));
      const Weight want = weight_of_model(m);
      const Weight got = weight_union(a, b);
      ASSERT_TRUE(got.same_record(want))
          << a.debug_string() << " | " << b.debug_string() << " -> " << got.debug_string();
      ASSERT_TRUE(weight_union(b, a).same_record(want));
      ASSERT_TRUE(weight_union_core(a, b).same_record(want));
      ASSERT_TRUE(weight_union(cache, a, b).same_record(want));
    }
  }
}

// ---------------------------------------------------------------------------
// Memos.

TEST(WeightUnion, ThreadMemoRecordsOneEntryPerUnorderedPair) {
  const ThreadWeightCaches::Sizes base = fresh_thread_memos();
  const Weight a = weight_of({{0, 5, ts({{100, 101}})}});
  const Weight b = weight_of({{3, 9, ts({{200, 201}})}});
  const Weight first = weight_union(a, b);
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, base.weight_ops + 1);
  // A second call and the swapped pair are hits: no new entry, same record.
  EXPECT_TRUE(weight_union(a, b).same_record(first));
  EXPECT_TRUE(weight_union(b, a).same_record(first));
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, base.weight_ops + 1);
  // Shortcuts never reach the memo.
  (void)weight_union(a, a);
  (void)weight_union(a, Weight::empty());
  (void)weight_union(Weight::full(), a);
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().weight_ops, base.weight_ops + 1);
}

TEST(WeightUnion, BatchCacheDropsEntriesOfFreedOperands) {
  WeightOpCache cache;
  const Weight b = weight_of({{3, 9, ts({{300, 301}})}});
  Weight a = weight_of({{0, 5, ts({{400, 401}})}});
  const Weight first = weight_union(cache, a, b);
  EXPECT_EQ(cache.sizes().unions, 1u);
  EXPECT_TRUE(weight_union(cache, b, a).same_record(first));
  EXPECT_EQ(cache.sizes().unions, 1u);

  // Free `a`. The entry's weak reference keeps its address from reuse, so an
  // equal weight interned now is a new record, and its union is computed
  // afresh rather than answered from the dead operand's entry.
  const std::uintptr_t old_identity = a.identity();
  a = Weight::empty();
  const Weight again = weight_of({{0, 5, ts({{400, 401}})}});
  EXPECT_NE(again.identity(), old_identity);
  const Weight second = weight_union(cache, again, b);
  EXPECT_EQ(cache.sizes().unions, 2u);
  EXPECT_TRUE(second.equals(first));
}

// ---------------------------------------------------------------------------
// Many-way union.

TEST(WeightUnion, ManyWayWithoutEntriesIsEmpty) {
  const Weight empty = Weight::empty();
  EXPECT_TRUE(weight_union_many(WeightRefs(std::span<const Weight>())).same_record(empty));
  EXPECT_TRUE(weight_union_many({empty, empty, empty}).same_record(empty));
  EXPECT_TRUE(weight_union_many_coalesced({empty}).same_record(empty));
}

TEST(WeightUnion, ManyWayDisjointInputsComputeNoTokenSetUnion) {
  const ThreadWeightCaches::Sizes base = fresh_thread_memos();
  const TokenSet a = ts({{500, 501}});
  const TokenSet b = ts({{600, 601}});
  const std::vector<Weight> ws = {weight_of({{10, 12, b}}), weight_of({{5, 9, a}}),
                                  weight_of({{0, 4, a}})};
  const Weight got = weight_union_many(ws);
  EXPECT_TRUE(got.same_record(weight_of({{0, 9, a}, {10, 12, b}}))) << got.debug_string();
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().token_set_ops, base.token_set_ops);
}

// The sweep changes strategy at 64 pieces; both sides must give the model's
// weight. Overlapping one-entry weights [k, k+2] give exactly n pieces.
TEST(WeightUnion, ManyWayAgreesOnBothSidesOfTheSweepThreshold) {
  for (const int n : {62, 63, 64, 65}) {
    SCOPED_TRACE(n);
    std::vector<Weight> ws;
    Model m;
    for (int k = 0; k < n; ++k) {
      const std::uint32_t t = static_cast<std::uint32_t>(k);
      ws.push_back(weight_of({{t, t + 2, ts({{t % 7, t % 7}})}}));
      add_into(m, model_of(ws.back()));
    }
    const Weight want = weight_of_model(m);
    EXPECT_TRUE(weight_union_many(ws).same_record(want));
    EXPECT_TRUE(weight_union_many_coalesced(ws).same_record(want));
  }
}

TEST(WeightUnion, ManyWayFormsMatchTheModel) {
  for (const SeedCase& s : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(s.seed));
    RandomWeights gen(s.seed * 7919, s.near_max);
    WeightOpCache cache;
    for (int iter = 0; iter < 120; ++iter) {
      // Up to 24 weights of up to 5 entries: both sweeps get exercised.
      const int count = static_cast<int>(gen.rng()() % 25);
      std::vector<Weight> ws;
      Model m;
      for (int k = 0; k < count; ++k) {
        ws.push_back(gen.weight(5));
        add_into(m, model_of(ws.back()));
      }
      const Weight want = weight_of_model(m);
      ASSERT_TRUE(weight_union_many(ws).same_record(want)) << iter;
      ASSERT_TRUE(weight_union_many_coalesced(ws).same_record(want)) << iter;
      ASSERT_TRUE(weight_union_many(cache, ws).same_record(want)) << iter;
      std::vector<const Weight*> refs;
      for (const Weight& w : ws) refs.push_back(&w);
      ASSERT_TRUE(weight_union_many(refs).same_record(want)) << iter;
    }
  }
}

// Long inputs that repeat two token sets: 80 weights of 32 one-TSID entries,
// weight k holding TSID 80j + k with set A for even j and B for odd j, so
// each set's ranges coalesce into 16 runs of 80 TSIDs (2560 pieces -> 32).
// With one set per weight instead, there are too many distinct sets and the
// pieces stay as they are. Either way the result is the plain union's.
TEST(WeightUnion, CoalescedFormEqualsPlainForm) {
  const TokenSet a = ts({{1, 4}});
  const TokenSet b = ts({{3, 9}});
  for (const bool few_sets : {true, false}) {
    SCOPED_TRACE(few_sets ? "few_sets" : "many_sets");
    std::vector<Weight> ws;
    Model m;
    for (std::uint32_t k = 0; k < 80; ++k) {
      const TokenSet own = ts({{1000 + k, 1000 + k}});
      WeightMap map;
      for (std::uint32_t j = 0; j < 32; ++j) {
        const TokenSet& s = few_sets ? (j % 2 == 0 ? a : b) : own;
        map.push_back(80 * j + k, 80 * j + k, s);
      }
      ws.push_back(Weight::intern(std::move(map)));
      add_into(m, model_of(ws.back()));
    }
    // Overlap, so the sweep runs rather than the disjoint shortcut.
    ws.push_back(weight_of({{0, 2559, ts({{2000, 2000}})}}));
    add_into(m, model_of(ws.back()));
    const Weight want = weight_of_model(m);
    EXPECT_TRUE(weight_union_many(ws).same_record(want));
    EXPECT_TRUE(weight_union_many_coalesced(ws).same_record(want));
  }
}

// ---------------------------------------------------------------------------
// Single-entry fast path.

TEST(WeightUnion, SingleEntryFastPath) {
  const TokenSet a = ts({{1, 1}});
  const TokenSet b = ts({{2, 2}});
  const TokenSet ab = ts({{1, 2}});
  const Weight p3a = weight_of({{3, 3, a}});
  const Weight p3b = weight_of({{3, 3, b}});
  const Weight p4ab = weight_of({{4, 4, ab}});
  struct Case {
    std::string name;
    std::vector<Weight> ws;
    std::optional<Weight> want;
  };
  const Case cases[] = {
      {"points_merge_into_one_range", {p3a, p3b, p4ab}, weight_of({{3, 4, ab}})},
      {"single_point_gives_itself", {p3a}, p3a},
      {"no_weights_give_empty", {}, Weight::empty()},
      {"range_entry_gives_none", {p3a, weight_of({{3, 4, a}})}, std::nullopt},
      {"two_entries_give_none", {p3a, weight_of({{3, 3, a}, {5, 5, b}})}, std::nullopt},
      {"empty_weight_gives_none", {p3a, Weight::empty()}, std::nullopt},
      {"full_gives_none", {p3a, Weight::full()}, std::nullopt},
      {"point_at_u32_max_gives_none", {weight_of({{kMax, kMax, a}})}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Weight> got = try_union_single_entry(c.ws);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got.has_value()) {
      EXPECT_TRUE(got->same_record(*c.want)) << got->debug_string();
    }
  }
}

// ---------------------------------------------------------------------------
// Token sets.

TEST(WeightUnion, TokenSetUnionShortcutsReturnOperands) {
  const TokenSet small = ts({{1, 3}});
  const TokenSet big = ts({{1, 10}});
  const TokenSet twin = TokenSet::new_uninterned(RangeSet::single(1, 3));  // equal, other record
  EXPECT_TRUE(token_set_union(small, small).same_record(small));
  EXPECT_TRUE(token_set_union(twin, small).same_record(twin));
  EXPECT_TRUE(token_set_union(small, twin).same_record(small));
  EXPECT_TRUE(token_set_union(small, big).same_record(big));
  EXPECT_TRUE(token_set_union(big, small).same_record(big));
  EXPECT_TRUE(token_set_union(TokenSet::empty(), small).same_record(small));
  // Touching ranges merge into one, and the result is the interned record.
  const TokenSet joined = token_set_union(small, ts({{4, 6}}));
  EXPECT_TRUE(joined.same_record(ts({{1, 6}})));
  EXPECT_EQ(joined.num_ranges(), 1u);
}

TEST(WeightUnion, TokenSetUnionManyEdgeCases) {
  TokenSetUnionMemo memo;
  const TokenSet e1 = TokenSet::empty();
  const TokenSet e2 = TokenSet::new_uninterned(RangeSet());
  EXPECT_FALSE(token_set_union_many({}, memo).has_value());
  const std::vector<TokenSet> one_empty = {e1};
  const std::optional<TokenSet> single = token_set_union_many(one_empty, memo);
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->same_record(e1));
  const std::vector<TokenSet> three_empty = {e1, e2, e1};
  EXPECT_FALSE(token_set_union_many(three_empty, memo).has_value());
  EXPECT_EQ(memo.size(), 0u);

  // Three sets: computed once, then answered by the memo.
  const std::vector<TokenSet> three = {ts({{1, 2}}), ts({{3, 3}}), ts({{9, 9}})};
  const std::optional<TokenSet> u = token_set_union_many(three, memo);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->same_record(ts({{1, 3}, {9, 9}})));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(token_set_union_many(three, memo)->same_record(*u));
  EXPECT_EQ(memo.size(), 1u);
}

std::set<std::uint32_t> tokens_of(const TokenSet& s) {
  std::set<std::uint32_t> out;
  for (const TokenRange& r : s.ranges()) {
    for (std::uint64_t k = r.first; k <= r.last; ++k) out.insert(static_cast<std::uint32_t>(k));
  }
  return out;
}

TEST(WeightUnion, TokenSetUnionsMatchTheModel) {
  for (const SeedCase& s : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(s.seed));
    RandomWeights gen(s.seed * 31, s.near_max);
    TokenSetUnionMemo memo;
    for (int iter = 0; iter < 300; ++iter) {
      const int count = static_cast<int>(gen.rng()() % 6);
      std::vector<TokenSet> sets;
      std::set<std::uint32_t> want;
      for (int k = 0; k < count; ++k) {
        sets.push_back(gen.random_set());
        const std::set<std::uint32_t> t = tokens_of(sets.back());
        want.insert(t.begin(), t.end());
      }
      const std::optional<TokenSet> got = token_set_union_many(sets, memo);
      ASSERT_EQ(got.has_value(), count > 0);
      if (!got.has_value()) continue;
      ASSERT_TRUE(got->same_record(set_of(want))) << got->debug_string();
      if (count == 2) {
        ASSERT_TRUE(token_set_union(sets[1], sets[0]).same_record(*got));
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
