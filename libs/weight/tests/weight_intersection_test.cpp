// Tests of token-set and weight intersection: the three token-set strategies
// on the containment, disjoint and empty-operand cases and against a
// brute-force set model; the weight entry rules and identity results; the
// memos; the two weight kernels; and every weight entry point against a
// brute-force (TSID -> token set) model over random weights, in every
// strategy.
#include "quorvel/weight/weight_intersection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/testing/weight_model.hpp"
#include "quorvel/weight/weight_builder.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {
namespace {

using ::quorvel::test_support::model_of;
using ::quorvel::test_support::random_pool;
using ::quorvel::test_support::random_set;
using ::quorvel::test_support::random_weight;
using ::quorvel::test_support::SetModel;
using ::quorvel::test_support::ts;
using ::quorvel::test_support::uninterned;
using ::quorvel::test_support::uninterned_weight_of;
using ::quorvel::test_support::weight_of;
using ::quorvel::test_support::WeightModel;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

constexpr TokenIntersectionMode kAllModes[] = {
    TokenIntersectionMode::kPlain, TokenIntersectionMode::kMemo, TokenIntersectionMode::kSweep};

const char* mode_name(TokenIntersectionMode m) {
  switch (m) {
    case TokenIntersectionMode::kPlain:
      return "plain";
    case TokenIntersectionMode::kMemo:
      return "memo";
    case TokenIntersectionMode::kSweep:
      return "sweep";
  }
  return "?";
}

// Runs the block under one strategy on this thread, with the thread memos
// emptied before and after so that no strategy answers from another's
// entries.
class ModeScope {
 public:
  explicit ModeScope(TokenIntersectionMode mode) {
    clear_weight_op_caches();
    testing_only_set_thread_token_intersection_mode(mode);
  }
  ~ModeScope() {
    testing_only_set_thread_token_intersection_mode(std::nullopt);
    clear_weight_op_caches();
  }
};

// ---------------------------------------------------------------------------
// Brute-force models (SetModel, WeightModel and model_of: weight_model.hpp).

WeightModel model_intersection(const WeightModel& a, const WeightModel& b) {
  WeightModel out;
  for (const auto& [tsid, tokens] : a) {
    auto it = b.find(tsid);
    if (it == b.end()) continue;
    SetModel both;
    for (std::uint32_t t : tokens) {
      if (it->second.count(t) != 0) both.insert(t);
    }
    if (!both.empty()) out[tsid] = both;
  }
  return out;
}

// The weight invariant a built result must keep: ascending, disjoint, no
// empty set, touching entries with equal sets merged.
void expect_well_formed(const Weight& w) {
  const std::span<const WeightEntry> es = w.entries();
  for (std::size_t i = 0; i < es.size(); ++i) {
    EXPECT_LE(es[i].first_tsid, es[i].last_tsid);
    EXPECT_FALSE(es[i].tokens.is_empty());
    if (i == 0) continue;
    EXPECT_LT(es[i - 1].last_tsid, es[i].first_tsid);
    if (es[i - 1].last_tsid + 1 == es[i].first_tsid) {
      EXPECT_FALSE(es[i - 1].tokens.equals(es[i].tokens)) << w.debug_string();
    }
  }
}

// ---------------------------------------------------------------------------
// Token-set intersection.

enum class Expect { kA, kB, kNone, kComputed };

TEST(TokenSetIntersection, ShortcutsAndResultsInEveryMode) {
  struct Case {
    std::string name;
    TokenSet a;
    TokenSet b;
    Expect expect;
    std::vector<TokenRange> computed;  // for kComputed
  };
  const TokenSet shared = ts({{2, 8}});
  const std::vector<Case> cases = {
      // Containment hands out the contained operand itself.
      {"second_inside_first", ts({{1, 10}}), ts({{3, 5}}), Expect::kB, {}},
      {"first_inside_second", ts({{3, 5}}), ts({{1, 10}}), Expect::kA, {}},
      {"same_record", shared, shared, Expect::kA, {}},
      {"equal_content_other_record", uninterned({{2, 8}}), shared, Expect::kA, {}},
      {"first_inside_second_with_extra_range", ts({{1, 4}}), ts({{1, 4}, {9, 9}}), Expect::kA, {}},
      // An empty operand is returned itself, not as none.
      {"empty_first", TokenSet::empty(), ts({{1, 3}}), Expect::kA, {}},
      {"empty_second", ts({{1, 3}}), TokenSet::empty(), Expect::kB, {}},
      // Disjoint sets give none.
      {"disjoint", ts({{1, 3}}), ts({{5, 7}}), Expect::kNone, {}},
      {"touching_but_disjoint", ts({{1, 4}}), ts({{5, 7}}), Expect::kNone, {}},
      // Partial overlaps are computed.
      {"partial_overlap", ts({{1, 4}}), ts({{3, 8}}), Expect::kComputed, {{3, 4}}},
      {"interleaved",
       ts({{0, 2}, {5, 9}, {12, 12}}),
       ts({{2, 6}, {9, 20}}),
       Expect::kComputed,
       {{2, 2}, {5, 6}, {9, 9}, {12, 12}}},
      {"extremes", ts({{0, kMax}}), ts({{0, 0}, {kMax, kMax}}), Expect::kB, {}},
      {"top_overlap",
       ts({{kMax - 3, kMax}}),
       ts({{kMax - 5, kMax - 1}}),
       Expect::kComputed,
       {{kMax - 3, kMax - 1}}},
  };
  for (TokenIntersectionMode mode : kAllModes) {
    ModeScope scope(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " / " + mode_name(mode));
      // The second call answers from the memo where the strategy has one;
      // it must give the same answer.
      for (int call = 0; call < 2; ++call) {
        const std::optional<TokenSet> r = token_set_intersection(c.a, c.b);
        switch (c.expect) {
          case Expect::kA:
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->same_record(c.a));
            break;
          case Expect::kB:
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->same_record(c.b));
            break;
          case Expect::kNone:
            EXPECT_FALSE(r.has_value());
            break;
          case Expect::kComputed: {
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->is_interned());
            const std::vector<TokenRange> got(r->ranges().begin(), r->ranges().end());
            EXPECT_EQ(got, c.computed);
            break;
          }
        }
      }
    }
  }
}

TEST(TokenSetIntersection, DisjointResultIsMemoisedAsTheEmptySet) {
  const TokenSet a = ts({{1, 3}});
  const TokenSet b = ts({{5, 7}});
  for (TokenIntersectionMode mode : kAllModes) {
    SCOPED_TRACE(mode_name(mode));
    ModeScope scope(mode);
    EXPECT_FALSE(token_set_intersection(a, b).has_value());
    // Stored under the unordered pair, so either order finds it.
    const std::optional<TokenSet> stored =
        ThreadWeightCaches::lookup_token_set_op(WeightOpTag::kIntersection, b, a);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->is_empty());
    EXPECT_FALSE(token_set_intersection(b, a).has_value());
  }
}

TEST(TokenSetIntersection, MemoHitWithAnOperandsCountHandsOutThatOperand) {
  // A stored result equal to b but another record: the memo strategies give
  // b's own identity back, because a subset of b with b's count is b.
  const TokenSet a = ts({{0, 9}});
  const TokenSet b = uninterned({{2, 4}});
  for (bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "sweep" : "memo");
    clear_weight_op_caches();
    // The memo holds results weakly: keep this one alive.
    const TokenSet stored = ts({{2, 4}});
    ThreadWeightCaches::insert_token_set_op(WeightOpTag::kIntersection, a, b, stored);
    const std::optional<TokenSet> r = token_set_intersection_cached(a, b, sweep);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->same_record(b));
  }
  clear_weight_op_caches();
}

TEST(TokenSetIntersection, AllModesAgreeWithBruteForce) {
  // Identity rule common to all strategies: a ⊆ b gives a, else b ⊆ a gives
  // b; a partial overlap gives an interned set.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::pair<TokenSet, TokenSet>> pairs;
    for (int k = 0; k < 60; ++k) {
      TokenSet a = random_set(rng);
      TokenSet b = rng() % 5 == 0 ? TokenSet::new_uninterned(a.to_range_set()) : random_set(rng);
      pairs.emplace_back(std::move(a), std::move(b));
    }
    for (TokenIntersectionMode mode : kAllModes) {
      SCOPED_TRACE(mode_name(mode));
      ModeScope scope(mode);
      for (int round = 0; round < 2; ++round) {
        for (const auto& [a, b] : pairs) {
          const SetModel ma = model_of(a);
          const SetModel mb = model_of(b);
          SetModel expected;
          for (std::uint32_t t : ma) {
            if (mb.count(t) != 0) expected.insert(t);
          }
          const std::optional<TokenSet> r = token_set_intersection(a, b, mode);
          if (expected.empty()) {
            EXPECT_FALSE(r.has_value()) << a.debug_string() << " " << b.debug_string();
            continue;
          }
          ASSERT_TRUE(r.has_value()) << a.debug_string() << " " << b.debug_string();
          EXPECT_EQ(model_of(*r), expected);
          if (expected == ma) {
            EXPECT_TRUE(r->same_record(a));
          } else if (expected == mb) {
            EXPECT_TRUE(r->same_record(b));
          } else {
            EXPECT_TRUE(r->is_interned());
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Weight entry points: entry rules and identity results.

using EntryPoint = std::function<Weight(const Weight&, const Weight&)>;

struct NamedEntryPoint {
  std::string name;
  EntryPoint run;
};

std::vector<NamedEntryPoint> entry_points(WeightOpCache& cache) {
  return {
      {"intersect", [](const Weight& a, const Weight& b) { return intersect(a, b); }},
      {"intersect_uncached",
       [](const Weight& a, const Weight& b) { return intersect_uncached(a, b); }},
      {"cache", [&cache](const Weight& a, const Weight& b) { return intersect(cache, a, b); }},
      {"prepared",
       [](const Weight& a, const Weight& b) { return intersect_prepared(a, b.entry_snapshot()); }},
  };
}

TEST(WeightIntersection, EntryRulesReturnTheOperandsThemselves) {
  const Weight w = weight_of({{0, 9, ts({{1, 2}})}, {12, 12, ts({{4, 4}})}});
  const Weight v = uninterned_weight_of({{3, 4, ts({{1, 1}})}});
  struct Case {
    std::string name;
    Weight a;
    Weight b;
    Weight expected;  // compared by identity
  };
  const std::vector<Case> cases = {
      {"full_and_empty", Weight::full(), Weight::empty(), Weight::empty()},
      {"empty_and_full", Weight::empty(), Weight::full(), Weight::empty()},
      {"empty_and_w", Weight::empty(), w, Weight::empty()},
      {"w_and_empty", w, Weight::empty(), Weight::empty()},
      {"full_and_w", Weight::full(), w, w},
      {"w_and_full", w, Weight::full(), w},
      {"full_and_uninterned", Weight::full(), v, v},
      {"w_and_w", w, w, w},
      {"uninterned_with_itself", v, v, v},
      {"full_and_full", Weight::full(), Weight::full(), Weight::full()},
  };
  WeightOpCache cache;
  for (const NamedEntryPoint& ep : entry_points(cache)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " / " + ep.name);
      EXPECT_TRUE(ep.run(c.a, c.b).same_record(c.expected));
    }
  }
}

TEST(WeightIntersection, ComputedResults) {
  struct Case {
    std::string name;
    Weight a;
    Weight b;
    Weight expected;  // compared by content
  };
  const std::vector<Case> cases = {
      {"overlapping_single_entries", weight_of({{0, 9, ts({{1, 2}})}}),
       weight_of({{5, 20, ts({{2, 3}})}}), weight_of({{5, 9, ts({{2, 2}})}})},
      {"adjacent_ranges_do_not_meet", weight_of({{0, 9, ts({{1, 5}})}}),
       weight_of({{10, 20, ts({{1, 5}})}}), Weight::empty()},
      {"disjoint_tokens", weight_of({{0, 9, ts({{1, 2}})}}), weight_of({{0, 9, ts({{3, 4}})}}),
       Weight::empty()},
      {"single_against_many", weight_of({{0, 9, ts({{0, 9}})}}),
       weight_of({{2, 3, ts({{1, 1}})}, {4, 5, ts({{20, 30}})}, {6, 12, ts({{5, 15}})}}),
       weight_of({{2, 3, ts({{1, 1}})}, {6, 9, ts({{5, 9}})}})},
      {"many_against_many_merges_equal_pieces",
       weight_of({{0, 3, ts({{0, 5}})}, {4, 7, ts({{0, 6}})}}),
       weight_of({{0, 1, ts({{2, 3}})}, {2, 7, ts({{3, 3}, {7, 9}})}}),
       weight_of({{0, 1, ts({{2, 3}})}, {2, 7, ts({{3, 3}})}})},
      {"top_tsids", weight_of({{0, 0, ts({{1, 1}})}, {kMax - 4, kMax - 1, ts({{1, 5}})}}),
       weight_of({{0, 3, ts({{1, 1}})}, {kMax - 2, kMax - 1, ts({{2, 2}})}}),
       weight_of({{0, 0, ts({{1, 1}})}, {kMax - 2, kMax - 1, ts({{2, 2}})}})},
  };
  WeightOpCache cache;
  for (TokenIntersectionMode mode : kAllModes) {
    ModeScope scope(mode);
    for (const NamedEntryPoint& ep : entry_points(cache)) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + ep.name + " / " + mode_name(mode));
        const Weight r = ep.run(c.a, c.b);
        EXPECT_TRUE(r.equals(c.expected)) << r.debug_string();
        EXPECT_TRUE(r.is_interned() || r.is_empty());
        const Weight swapped = ep.run(c.b, c.a);
        EXPECT_TRUE(swapped.equals(c.expected)) << swapped.debug_string();
      }
    }
  }
}

TEST(WeightIntersection, OperandWhoseEntriesPassThroughIsTheResult) {
  // a's entries each lie inside one entry of b whose set contains a's set, so
  // every token-set intersection is a's own set: a comes back itself, even
  // though it never went through the interning table, in either order.
  const TokenSet s = ts({{3, 4}});
  const TokenSet t = ts({{7, 7}});
  const Weight a = uninterned_weight_of({{0, 4, s}, {6, 7, t}});
  const Weight b = weight_of({{0, 5, ts({{1, 5}})}, {6, 9, ts({{6, 9}})}});
  // The same shape with interned a, and with b's entries reaching further.
  const Weight a2 = weight_of({{2, 3, s}, {10, 10, t}, {20, 21, s}});
  const Weight b2 = weight_of({{0, 5, ts({{0, 9}})}, {9, 30, ts({{0, 9}})}});
  WeightOpCache cache;
  for (TokenIntersectionMode mode : kAllModes) {
    ModeScope scope(mode);
    for (const NamedEntryPoint& ep : entry_points(cache)) {
      if (ep.name == "prepared") continue;  // builds its result: no pass-through
      SCOPED_TRACE(ep.name + " / " + mode_name(mode));
      EXPECT_TRUE(ep.run(a, b).same_record(a));
      EXPECT_TRUE(ep.run(b, a).same_record(a));
      EXPECT_TRUE(ep.run(a2, b2).same_record(a2));
      EXPECT_TRUE(ep.run(b2, a2).same_record(a2));
    }
  }
}

TEST(WeightIntersection, NoPassThroughWhenAnEntryIsCutOrMissed) {
  const TokenSet s = ts({{3, 4}});
  struct Case {
    std::string name;
    Weight a;
    Weight b;
  };
  const std::vector<Case> cases = {
      // The second entry of a straddles two entries of b.
      {"entry_split", uninterned_weight_of({{0, 1, s}, {4, 7, s}}),
       weight_of({{0, 5, ts({{0, 9}})}, {6, 9, ts({{0, 8}})}})},
      // The last entry of a has no counterpart in b.
      {"entry_missed", uninterned_weight_of({{0, 1, s}, {8, 9, s}}),
       weight_of({{0, 5, ts({{0, 9}})}, {6, 7, ts({{0, 9}})}})},
      // A middle entry of a falls in a gap of b and is passed over.
      {"entry_in_a_gap", uninterned_weight_of({{0, 1, s}, {3, 3, s}, {6, 6, s}}),
       weight_of({{0, 1, ts({{0, 9}})}, {5, 9, ts({{0, 9}})}})},
      // A token set is narrowed.
      {"set_narrowed", uninterned_weight_of({{0, 1, s}, {4, 5, s}}),
       weight_of({{0, 1, ts({{0, 9}})}, {4, 5, ts({{4, 9}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight r = intersect_uncached(c.a, c.b);
    EXPECT_FALSE(r.same_record(c.a));
    EXPECT_TRUE(r.is_interned() || r.is_empty());
    EXPECT_EQ(model_of(r), model_intersection(model_of(c.a), model_of(c.b)));
  }
}

// ---------------------------------------------------------------------------
// Memos.

TEST(WeightIntersection, ThreadMemoSharesOnePairForBothOrders) {
  const Weight a = weight_of({{0, 9, ts({{1, 5}})}, {11, 12, ts({{1, 1}})}});
  const Weight b = weight_of({{2, 3, ts({{2, 9}})}, {5, 11, ts({{0, 3}})}});
  // Sizes are read without a generation check: a first lookup after the
  // clear empties the table for real.
  clear_weight_op_caches();
  EXPECT_FALSE(ThreadWeightCaches::lookup_public_intersection(a, b).has_value());
  const std::uint64_t before = ThreadWeightCaches::current_thread_sizes().public_intersections;
  const Weight r = intersect(a, b);
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, before + 1);
  EXPECT_TRUE(intersect(b, a).same_record(r));
  EXPECT_TRUE(intersect_prepared(b, a.entry_snapshot()).same_record(r));
  EXPECT_EQ(ThreadWeightCaches::current_thread_sizes().public_intersections, before + 1);
  const std::optional<Weight> stored = ThreadWeightCaches::lookup_public_intersection(b, a);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->same_record(r));
  // The uncached entry point neither reads nor fills the memo, and gives the
  // same (interned) record.
  EXPECT_TRUE(intersect_uncached(a, b).same_record(r));
}

TEST(WeightIntersection, CallerCacheSharesOnePairAndIgnoresShortcuts) {
  const Weight a = weight_of({{0, 9, ts({{1, 5}})}, {11, 12, ts({{1, 1}})}});
  const Weight b = weight_of({{2, 3, ts({{2, 9}})}, {5, 11, ts({{0, 3}})}});
  WeightOpCache cache;
  const Weight r = intersect(cache, a, b);
  EXPECT_TRUE(intersect(cache, b, a).same_record(r));
  EXPECT_EQ(cache.sizes().intersections, 1u);
  // Entry-rule answers are not stored.
  EXPECT_TRUE(intersect(cache, a, Weight::full()).same_record(a));
  EXPECT_TRUE(intersect(cache, a, a).same_record(a));
  EXPECT_EQ(cache.sizes().intersections, 1u);
  const std::optional<Weight> stored = cache.lookup_intersection(b, a);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->same_record(r));
}

// ---------------------------------------------------------------------------
// Kernels.

TEST(WeightIntersection, IntersectEntriesClipsToTheListAndDropsEmptyPieces) {
  const TokenSet a = ts({{0, 9}});
  const TokenSet b = ts({{2, 3}, {20, 21}});
  const TokenSet c = ts({{8, 12}, {20, 20}});
  const TokenSet d = ts({{15, 16}});
  const Weight w = weight_of({{0, 9, a}});
  for (TokenIntersectionMode mode : kAllModes) {
    SCOPED_TRACE(mode_name(mode));
    ModeScope scope(mode);
    const std::vector<WeightEntry> list = {{2, 3, b}, {5, 12, c}};
    EXPECT_TRUE(
        intersect_entries(w, list).equals(weight_of({{2, 3, ts({{2, 3}})}, {5, 9, ts({{8, 9}})}})));
    const std::vector<WeightEntry> with_disjoint = {{2, 3, b}, {4, 4, d}, {5, 12, c}};
    EXPECT_TRUE(intersect_entries(w, with_disjoint)
                    .equals(weight_of({{2, 3, ts({{2, 3}})}, {5, 9, ts({{8, 9}})}})));
    // The binary search must not skip a list entry that starts before w.
    const Weight w2 = weight_of({{4, 6, a}, {8, 30, b}});
    const std::vector<WeightEntry> long_list = {{0, 9, c}, {10, 40, b}};
    EXPECT_TRUE(
        intersect_entries(w2, long_list)
            .equals(weight_of({{4, 6, ts({{8, 9}})}, {8, 9, ts({{20, 20}})}, {10, 30, b}})));
    EXPECT_TRUE(intersect_entries(w, {}).is_empty());
  }
}

TEST(WeightIntersection, IntersectSingleEntry) {
  const TokenSet a = ts({{0, 9}});
  const TokenSet b = ts({{2, 11}});
  const TokenSet c = uninterned({{2, 9}, {30, 31}});
  const TokenSet d = ts({{2, 9}});
  for (TokenIntersectionMode mode : kAllModes) {
    SCOPED_TRACE(mode_name(mode));
    ModeScope scope(mode);
    // One TSID not covered.
    EXPECT_TRUE(intersect_single_entry(a, 4, 4, weight_of({{0, 3, a}, {5, 9, a}})).is_empty());
    // One TSID mapped to the entry's own set: the interned point weight.
    const Weight point = intersect_single_entry(a, 4, 4, weight_of({{0, 9, a}}));
    EXPECT_TRUE(point.same_record(Weight::point(4, a)));
    // One TSID with a narrower set; and with a disjoint one.
    EXPECT_TRUE(
        intersect_single_entry(a, 4, 4, weight_of({{4, 4, b}})).same_record(Weight::point(4, d)));
    EXPECT_TRUE(intersect_single_entry(a, 4, 4, weight_of({{4, 4, ts({{20, 20}})}})).is_empty());
    // Two pieces whose intersections are the same set merge into one range.
    const Weight merged = intersect_single_entry(a, 0, 9, weight_of({{2, 3, b}, {4, 6, c}}));
    EXPECT_TRUE(merged.equals(weight_of({{2, 6, d}})));
    EXPECT_EQ(merged.num_entries(), 1u);
    // Pieces clipped at both ends; an empty piece between two equal ones
    // keeps them apart.
    const Weight w = weight_of({{0, 2, b}, {3, 3, ts({{20, 20}})}, {4, 20, b}});
    EXPECT_TRUE(intersect_single_entry(a, 1, 5, w).equals(weight_of({{1, 2, d}, {4, 5, d}})));
  }
}

TEST(WeightIntersection, IntersectEntryTreatsFullAsEverything) {
  const TokenSet a = ts({{0, 9}});
  EXPECT_TRUE(intersect_entry(Weight::full(), 3, 5, a).same_record(Weight::from_range(3, 5, a)));
  EXPECT_TRUE(intersect_entry(Weight::empty(), 3, 5, a).is_empty());
  EXPECT_TRUE(intersect_entry(weight_of({{0, 9, a}}), 3, 5, TokenSet::empty()).is_empty());
  EXPECT_TRUE(intersect_entry(weight_of({{0, 4, ts({{1, 1}})}}), 3, 5, a)
                  .equals(weight_of({{3, 4, ts({{1, 1}})}})));
}

// ---------------------------------------------------------------------------
// Differential: every entry point and strategy against the model.

TEST(WeightIntersection, RandomWeightsMatchBruteForceInEveryMode) {
  for (std::uint32_t seed : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<TokenSet> pool = random_pool(rng);
    std::vector<Weight> weights;
    for (int k = 0; k < 24; ++k) weights.push_back(random_weight(rng, pool));
    for (TokenIntersectionMode mode : kAllModes) {
      SCOPED_TRACE(mode_name(mode));
      ModeScope scope(mode);
      WeightOpCache cache;
      for (const Weight& a : weights) {
        for (const Weight& b : weights) {
          const WeightModel expected = model_intersection(model_of(a), model_of(b));
          const Weight results[] = {
              intersect(a, b), intersect_uncached(a, b), intersect(cache, a, b),
              intersect_prepared(a, b.entry_snapshot()), intersect_entries(a, b.entries())};
          for (const Weight& r : results) {
            ASSERT_EQ(model_of(r), expected)
                << a.debug_string() << " ∩ " << b.debug_string() << " gave " << r.debug_string();
            expect_well_formed(r);
            // A result is an operand or an interned record.
            EXPECT_TRUE(r.same_record(a) || r.same_record(b) || r.is_interned() || r.is_empty());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::weight
