// Tests of weight difference and the trivial complement: the entry rules and
// the identity results, the parts cut out of an entry, both memos, and a
// differential check against a brute-force (TSID -> token set) model over
// random weights.
#include "quorvel/weight/weight_difference.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/testing/weight_model.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::model_of;
using ::quorvel::test_support::random_pool;
using ::quorvel::test_support::random_weight;
using ::quorvel::test_support::SetModel;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::uninterned_weight_of;
using ::quorvel::test_support::weight_of;
using ::quorvel::test_support::WeightModel;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

WeightModel model_difference(const WeightModel& a, const WeightModel& b) {
  WeightModel out;
  for (const auto& [tsid, tokens] : a) {
    auto it = b.find(tsid);
    SetModel rest;
    for (std::uint32_t t : tokens) {
      if (it == b.end() || it->second.count(t) == 0) rest.insert(t);
    }
    if (!rest.empty()) out[tsid] = rest;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Entry rules.

TEST(WeightDifference, EntryRulesReturnSingletonsOrTheFirstOperand) {
  const Weight w = weight_of({{0, 9, ts({{1, 2}})}, {12, 12, ts({{4, 4}})}});
  const Weight v = uninterned_weight_of({{3, 4, ts({{1, 1}})}});
  struct Case {
    std::string name;
    Weight a;
    Weight b;
    Weight expected;  // compared by identity
  };
  const std::vector<Case> cases = {
      {"full_minus_w", Weight::full(), w, Weight::full()},
      {"full_minus_uninterned", Weight::full(), v, Weight::full()},
      {"full_minus_empty", Weight::full(), Weight::empty(), Weight::full()},
      {"full_minus_full", Weight::full(), Weight::full(), Weight::empty()},
      {"w_minus_full", w, Weight::full(), Weight::empty()},
      {"w_minus_w", w, w, Weight::empty()},
      {"uninterned_minus_itself", v, v, Weight::empty()},
      {"w_minus_empty", w, Weight::empty(), w},
      {"uninterned_minus_empty", v, Weight::empty(), v},
      {"empty_minus_w", Weight::empty(), w, Weight::empty()},
      {"empty_minus_full", Weight::empty(), Weight::full(), Weight::empty()},
  };
  WeightOpCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(difference(c.a, c.b).same_record(c.expected));
    EXPECT_TRUE(difference(cache, c.a, c.b).same_record(c.expected));
  }
  // Shortcut answers are not stored.
  EXPECT_EQ(cache.sizes().differences, 0u);
}

// ---------------------------------------------------------------------------
// The core.

TEST(WeightDifference, CutsEntriesPerTsid) {
  struct Case {
    std::string name;
    Weight a;
    Weight b;
    Weight expected;  // compared by content
  };
  const std::vector<Case> cases = {
      {"one_tsid_loses_one_token", weight_of({{0, 9, ts({{1, 3}})}}),
       weight_of({{5, 5, ts({{2, 2}})}}),
       weight_of({{0, 4, ts({{1, 3}})}, {5, 5, ts({{1, 1}, {3, 3}})}, {6, 9, ts({{1, 3}})}})},
      {"covered_part_dropped", weight_of({{0, 9, ts({{1, 3}})}}),
       weight_of({{2, 3, ts({{0, 5}})}, {7, 20, ts({{1, 3}})}}),
       weight_of({{0, 1, ts({{1, 3}})}, {4, 6, ts({{1, 3}})}})},
      {"one_b_entry_cuts_two_a_entries", weight_of({{0, 4, ts({{1, 3}})}, {5, 9, ts({{2, 6}})}}),
       weight_of({{3, 6, ts({{3, 4}})}}),
       weight_of({{0, 2, ts({{1, 3}})},
                  {3, 4, ts({{1, 2}})},
                  {5, 6, ts({{2, 2}, {5, 6}})},
                  {7, 9, ts({{2, 6}})}})},
      {"everything_removed", weight_of({{0, 3, ts({{1, 3}})}, {6, 6, ts({{1, 1}})}}),
       weight_of({{0, 10, ts({{0, 9}})}}), Weight::empty()},
      {"disjoint_part_kept_changed_part_cut", weight_of({{0, 9, ts({{1, 3}})}}),
       weight_of({{0, 4, ts({{7, 9}})}, {5, 9, ts({{3, 9}})}}),
       weight_of({{0, 4, ts({{1, 3}})}, {5, 9, ts({{1, 2}})}})},
      {"top_tsids", weight_of({{kMax - 3, kMax - 1, ts({{0, kMax}})}}),
       weight_of({{kMax - 1, kMax - 1, ts({{0, 0}})}}),
       weight_of({{kMax - 3, kMax - 2, ts({{0, kMax}})}, {kMax - 1, kMax - 1, ts({{1, kMax}})}})},
  };
  WeightOpCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight r = difference(c.a, c.b);
    EXPECT_TRUE(r.equals(c.expected)) << r.debug_string();
    EXPECT_TRUE(r.is_interned() || r.is_empty());
    EXPECT_TRUE(difference(cache, c.a, c.b).same_record(r));
  }
}

TEST(WeightDifference, NothingRemovedGivesTheFirstOperandItself) {
  const TokenSet s = ts({{1, 3}});
  struct Case {
    std::string name;
    Weight a;
    Weight b;
  };
  const std::vector<Case> cases = {
      {"disjoint_tokens", weight_of({{0, 9, s}}), weight_of({{0, 9, ts({{4, 9}})}})},
      {"disjoint_tsids", weight_of({{0, 4, s}}), weight_of({{5, 9, s}})},
      // Not interned: the identity comes from the flag, not from interning.
      {"uninterned_disjoint", uninterned_weight_of({{0, 4, s}, {8, 8, s}}),
       weight_of({{2, 9, ts({{0, 0}})}})},
      {"gaps_only", uninterned_weight_of({{0, 1, s}, {5, 6, s}}), weight_of({{2, 4, s}})},
  };
  WeightOpCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(difference(c.a, c.b).same_record(c.a));
    EXPECT_TRUE(difference(cache, c.a, c.b).same_record(c.a));
  }
}

// ---------------------------------------------------------------------------
// Memos.

TEST(WeightDifference, MemosKeepTheOperandOrder) {
  const Weight a = weight_of({{0, 9, ts({{1, 5}})}});
  const Weight b = weight_of({{2, 3, ts({{2, 9}})}});
  clear_weight_op_caches();
  const Weight r = difference(a, b);
  const std::optional<Weight> stored =
      ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, a, b);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->same_record(r));
  EXPECT_FALSE(ThreadWeightCaches::lookup_weight_op(WeightOpTag::kDifference, b, a).has_value());
  EXPECT_TRUE(difference(a, b).same_record(r));
  EXPECT_TRUE(difference(b, a).equals(weight_of({{2, 3, ts({{6, 9}})}})));

  WeightOpCache cache;
  const Weight rc = difference(cache, a, b);
  EXPECT_TRUE(rc.same_record(r));
  EXPECT_FALSE(cache.lookup_difference(b, a).has_value());
  ASSERT_TRUE(cache.lookup_difference(a, b).has_value());
  EXPECT_TRUE(difference(cache, b, a).equals(weight_of({{2, 3, ts({{6, 9}})}})));
  EXPECT_EQ(cache.sizes().differences, 2u);
}

// ---------------------------------------------------------------------------
// Differential.

TEST(WeightDifference, RandomWeightsMatchBruteForce) {
  for (std::uint32_t seed : {21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<TokenSet> pool = random_pool(rng);
    std::vector<Weight> weights;
    for (int k = 0; k < 24; ++k) weights.push_back(random_weight(rng, pool));
    clear_weight_op_caches();
    WeightOpCache cache;
    for (const Weight& a : weights) {
      const WeightModel ma = model_of(a);
      for (const Weight& b : weights) {
        const WeightModel expected = model_difference(ma, model_of(b));
        for (const Weight& r : {difference(a, b), difference(cache, a, b)}) {
          ASSERT_EQ(model_of(r), expected)
              << a.debug_string() << " - " << b.debug_string() << " gave " << r.debug_string();
          // Nothing removed: the first operand itself; otherwise a new
          // interned record (or EMPTY).
          if (expected == ma) {
            EXPECT_TRUE(r.same_record(a)) << a.debug_string() << " - " << b.debug_string();
          } else {
            EXPECT_TRUE(r.is_interned() || r.is_empty());
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Trivial complement.

TEST(WeightDifference, TrivialComplementIsASingleton) {
  struct Case {
    std::string name;
    Weight w;
    Weight expected;  // compared by identity
  };
  const std::vector<Case> cases = {
      {"full", Weight::full(), Weight::empty()},
      {"empty", Weight::empty(), Weight::full()},
      {"all_real_tsids", weight_of({{0, kMax - 1, ts({{0, kMax}})}}), Weight::empty()},
      {"ordinary", weight_of({{3, 4, ts({{1, 1}})}}), Weight::empty()},
      {"sentinel_tsid_other_set", weight_of({{kMax, kMax, ts({{0, 0}})}}), Weight::empty()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(trivial_complement(c.w).same_record(c.expected));
  }
}

}  // namespace
}  // namespace quorvel::weight
