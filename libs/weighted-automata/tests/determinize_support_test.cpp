// Tests of the determinization support routines: the switches of
// normalized-singleton mode, weight groups and their direct flags, point
// aggregation and label preparation, subset final weights with and without
// the prepared index, and the small helpers shared with the NWA quotient.
#include "quorvel/weighted_automata/determinize_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/generic_union.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using ::quorvel::test_support::pt;
using ::quorvel::test_support::ScopedEnv;
using ::quorvel::test_support::with_states;

using weight::RangeSet;
using weight::TokenSet;
using weight::Weight;
using weight::WeightMap;

// A weight with `n` entries: TSID 2i gets {i} (separate TSIDs, so no two
// entries merge).
Weight many_entries(std::uint32_t n) {
  WeightMap map;
  for (std::uint32_t i = 0; i < n; ++i) {
    map.push_back(2 * i, 2 * i, TokenSet::intern(RangeSet::single(i, i)));
  }
  return Weight::intern(std::move(map));
}

constexpr char kDisable[] = "QUORVEL_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS";
constexpr char kEnable[] = "QUORVEL_DETERMINIZE_NORMALIZE_SINGLETONS";
constexpr char kMinStates[] = "QUORVEL_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES";

// ---------------------------------------------------------------------------
// Normalized-singleton mode

TEST(DeterminizeSupport, UseNormalizedSingletonsFollowsItsSwitches) {
  using Env = std::optional<std::string>;
  struct Case {
    std::string name;
    Env disable, enable, min_states;
    std::uint64_t num_states;
    bool expected;
  };
  const Case cases[] = {
      // The size threshold, default 16384.
      {"default_below", {}, {}, {}, 16383, false},
      {"default_at", {}, {}, {}, 16384, true},
      {"trimmed_plus_threshold_below", {}, {}, " +20 ", 19, false},
      {"trimmed_plus_threshold_at", {}, {}, " +20 ", 20, true},
      {"zero_threshold_always_on", {}, {}, "0", 0, true},
      // Unusable thresholds fall back to 16384.
      {"suffix_falls_back", {}, {}, "20k", 20, false},
      {"minus_falls_back", {}, {}, "-5", 16383, false},
      {"lone_plus_falls_back", {}, {}, "+", 16384, true},
      {"empty_falls_back", {}, {}, "", 20, false},
      {"overflow_falls_back", {}, {}, "18446744073709551616", 16384, true},
      // Presence switches: any value counts, and DISABLE wins.
      {"enable_forces_on", {}, "0", {}, 1, true},
      {"enable_empty_forces_on", {}, "", {}, 1, true},
      {"disable_zero_still_disables", "0", {}, "0", 100, false},
      {"disable_wins_over_enable", "", "1", {}, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{kDisable, c.disable}, {kEnable, c.enable}, {kMinStates, c.min_states}});
    EXPECT_EQ(use_normalized_singletons(c.num_states), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Weight groups

TEST(DeterminizeSupport, WeightGroupsFollowWalkOrder) {
  NWA nwa = with_states(5);
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  nwa.add_transition(0, 5, 2, a);
  nwa.add_transition(0, 2, 1, a);
  nwa.add_transition(0, 3, 3, b);
  nwa.add_transition(0, 3, 4, a);  // label 3 has two moves: neither is direct
  nwa.add_transition(0, 7, 4, b);  // target 4 has an epsilon move: not direct
  nwa.add_epsilon(4, 1, Weight::full());

  const WeightGroups groups = build_weight_groups(nwa.states());
  ASSERT_EQ(groups.num_states(), 5u);
  const auto g0 = groups.of_state(0);
  ASSERT_EQ(g0.size(), 2u);
  // Walk order: label 2 (a), 3 (b, a), 5 (a), 7 (b); a is met first.
  EXPECT_TRUE(g0[0].weight.same_record(a));
  EXPECT_TRUE(g0[1].weight.same_record(b));
  struct Item {
    Label label;
    StateId target;
    bool direct;
    bool operator==(const Item&) const = default;
  };
  auto items_of = [&](const WeightGroup& g) {
    std::vector<Item> out;
    for (const WeightGroupItem& i : groups.items(g)) out.push_back({i.label, i.target, i.direct});
    return out;
  };
  EXPECT_EQ(items_of(g0[0]), (std::vector<Item>{{2, 1, true}, {3, 4, false}, {5, 2, true}}));
  EXPECT_EQ(items_of(g0[1]), (std::vector<Item>{{3, 3, false}, {7, 4, false}}));
  for (StateId s = 1; s < 5; ++s) EXPECT_TRUE(groups.of_state(s).empty());
}

TEST(DeterminizeSupport, WeightGroupsOfAStateWithManyMovesUseIdentity) {
  // More moves than the linear scan handles: the hashed lookup must group
  // the same way.
  NWA nwa = with_states(2);
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  for (Label l = 0; l < 20; ++l) nwa.add_transition(0, l, 1, l % 3 == 0 ? b : a);
  const WeightGroups groups = build_weight_groups(nwa.states());
  const auto g0 = groups.of_state(0);
  ASSERT_EQ(g0.size(), 2u);
  EXPECT_TRUE(g0[0].weight.same_record(b));  // label 0 comes first
  EXPECT_EQ(g0[0].num_items, 7u);
  EXPECT_EQ(g0[1].num_items, 13u);
  Label last = -1;
  for (const WeightGroupItem& i : groups.items(g0[1])) {
    EXPECT_GT(i.label, last);
    last = i.label;
  }
}

TEST(DeterminizeSupport, WeightGroupTargetOutsideTheNwaIsFatal) {
  NWA nwa = with_states(1);
  nwa.add_transition(0, 1, 3, Weight::full());
  EXPECT_THROW(
      {
        try {
          (void)build_weight_groups(nwa.states());
        } catch (const base::FatalError& e) {
          EXPECT_STREQ(e.what(), "weight group target outside the NWA");
          throw;
        }
      },
      base::FatalError);
}

// ---------------------------------------------------------------------------
// Point aggregation and label preparation

TEST(DeterminizeSupport, AggregatePointContributionsJoinsPerTarget) {
  ContributionList list;
  list.push_back({9, pt(3, 1, 1)});
  list.push_back({2, pt(5, 4, 4)});
  list.push_back({9, pt(5, 2, 2)});
  list.push_back({2, pt(5, 6, 6)});
  PointAggregate agg = aggregate_point_contributions(std::move(list));

  ASSERT_EQ(agg.key.size(), 2u);
  EXPECT_EQ(agg.key[0].state, 2u);
  EXPECT_EQ(agg.key[1].state, 9u);
  // Target 2: TSID 5 with {4, 6}; target 9: TSIDs 3 and 5.
  EXPECT_TRUE(agg.key[0].residual.equals(
      weight::union_all(std::vector<Weight>{pt(5, 4, 4), pt(5, 6, 6)})));
  EXPECT_TRUE(agg.key[1].residual.equals(
      weight::union_all(std::vector<Weight>{pt(3, 1, 1), pt(5, 2, 2)})));
  EXPECT_TRUE(agg.total.equals(weight::union_all(
      std::vector<Weight>{pt(3, 1, 1), pt(5, 4, 4), pt(5, 2, 2), pt(5, 6, 6)})));
}

TEST(DeterminizeSupport, AggregateOfANonPointIsFatal) {
  ContributionList list;
  list.push_back({1, pt(3, 1, 1)});
  list.push_back({1, Weight::full()});
  EXPECT_THROW(
      {
        try {
          (void)aggregate_point_contributions(std::move(list));
        } catch (const base::FatalError& e) {
          EXPECT_STREQ(e.what(), "point-entry aggregation requires point weights");
          throw;
        }
      },
      base::FatalError);
}

TEST(DeterminizeSupport, PrepareLabelContributions) {
  NWA nwa = with_states(4);
  nwa.add_epsilon(3, 0, Weight::full());
  const Weight wide = Weight::from_range(0, 4, RangeSet::single(0, 9));

  struct Case {
    std::string name;
    bool allow_direct;
    std::vector<Contribution> contributions;
    bool raw;
    std::vector<StateId> key_states;  // when prepared
    bool from_points;
  };
  const std::vector<Case> cases = {
      {"direct_not_allowed", false, {{1, pt(0, 1, 1)}, {2, pt(0, 2, 2)}}, true, {}, false},
      {"one_contribution", true, {{1, pt(0, 1, 1)}}, true, {}, false},
      {"target_with_epsilon", true, {{1, pt(0, 1, 1)}, {3, pt(0, 2, 2)}}, true, {}, false},
      {"target_outside", true, {{1, pt(0, 1, 1)}, {7, pt(0, 2, 2)}}, true, {}, false},
      {"points", true, {{2, pt(0, 1, 1)}, {1, pt(1, 2, 2)}, {2, pt(0, 3, 3)}}, false, {1, 2}, true},
      {"general", true, {{2, wide}, {1, pt(1, 2, 2)}, {2, pt(7, 3, 3)}}, false, {1, 2}, false},
      {"general_one_target", true, {{2, wide}, {2, pt(7, 3, 3)}}, false, {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelRecord record{5, -3, {}};
    for (const Contribution& x : c.contributions) record.contributions.push_back(x);
    const PreparedLabel p = prepare_label_contributions(nwa, c.allow_direct, std::move(record));
    EXPECT_EQ(p.source, 5u);
    EXPECT_EQ(p.label, -3);
    EXPECT_EQ(p.num_contributions, c.contributions.size());
    ASSERT_EQ(p.is_raw(), c.raw);
    if (c.raw) {
      const auto& back = std::get<ContributionList>(p.result);
      ASSERT_EQ(back.size(), c.contributions.size());
      for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].target, c.contributions[i].target);
        EXPECT_TRUE(back[i].weight.same_record(c.contributions[i].weight));
      }
      continue;
    }
    const auto& prepared = std::get<PreparedLabelKey>(p.result);
    EXPECT_EQ(prepared.from_points, c.from_points);
    std::vector<StateId> states;
    for (const SubsetEntry& e : prepared.key) states.push_back(e.state);
    EXPECT_EQ(states, c.key_states);
    // Each target's residual is the union of its contributions, and the
    // weight is the union of everything.
    for (const SubsetEntry& e : prepared.key) {
      std::vector<Weight> mine;
      for (const Contribution& x : c.contributions) {
        if (x.target == e.state) mine.push_back(x.weight);
      }
      EXPECT_TRUE(e.residual.equals(weight::union_all(mine)));
    }
    EXPECT_TRUE(prepared.weight.equals(weight::union_all(c.contributions, &Contribution::weight)));
  }
}

// ---------------------------------------------------------------------------
// Subset final weights

TEST(DeterminizeSupport, FinalWeightIndexNeedsThirtyTwoEntries) {
  NWA nwa = with_states(3);
  const Weight small = many_entries(31);
  const Weight large = many_entries(32);
  nwa.set_final_weight(0, small);
  nwa.set_final_weight(1, large);
  nwa.set_final_weight(2, large);  // shared: prepared again, one entry
  const FinalWeightIndex index = prepare_final_weight_indexes(nwa.states());
  EXPECT_EQ(index.size(), 1u);
  EXPECT_FALSE(index.contains(small.identity()));
  ASSERT_TRUE(index.contains(large.identity()));
  EXPECT_EQ(index.at(large.identity()).entries.size(), 32u);
}

TEST(DeterminizeSupport, SubsetFinalWeightCases) {
  NWA nwa = with_states(4);
  const Weight large = many_entries(40);
  nwa.set_final_weight(1, large);
  nwa.set_final_weight(2, pt(2, 0, 5));
  nwa.set_final_weight(3, Weight::empty());
  const FinalWeightIndex index = prepare_final_weight_indexes(nwa.states());
  const FinalWeightIndex no_index;

  // Residual over TSIDs 0..10 with token ranges chosen to cut the final
  // weights: small (one entry), so the indexed path applies to state 1.
  const Weight residual = Weight::from_range(0, 10, RangeSet::single(1, 3));
  const Weight large_residual = many_entries(20);

  struct Case {
    std::string name;
    std::vector<SubsetEntry> members;
    Weight expected;
  };
  const std::vector<Case> cases = {
      {"no_final_member", {{0, Weight::full()}}, Weight::empty()},
      {"empty_final_contributes_nothing", {{3, Weight::full()}}, Weight::empty()},
      {"full_residual_gives_final", {{2, Weight::full()}}, pt(2, 0, 5)},
      {"indexed_final", {{1, residual}}, weight::intersect_uncached(residual, large)},
      {"large_residual_skips_index",
       {{1, large_residual}},
       weight::intersect_uncached(large_residual, large)},
      {"union_of_members",
       {{0, Weight::full()}, {1, residual}, {2, residual}},
       weight::union_all(std::vector<Weight>{weight::intersect_uncached(residual, large),
                                             weight::intersect_uncached(residual, pt(2, 0, 5))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(subset_final_weight(nwa, c.members, index, kSmallResidualLimit).equals(c.expected));
    EXPECT_TRUE(
        subset_final_weight(nwa, c.members, no_index, kSmallResidualLimit).equals(c.expected));
    const SubsetFinalWeightProfile p = subset_final_weight_profiled(nwa, index, c.members, 7);
    EXPECT_TRUE(p.weight.equals(c.expected));
    EXPECT_EQ(p.dwa_state, 7u);
    EXPECT_EQ(p.num_subsets, 1u);
    EXPECT_EQ(p.num_members, c.members.size());
  }

  const SubsetFinalWeightProfile p = subset_final_weight_profiled(
      nwa, index, std::vector<SubsetEntry>{{0, Weight::full()}, {3, Weight::full()}, {2, residual}},
      0);
  EXPECT_EQ(p.num_final_members, 2u);  // states 3 and 2
  EXPECT_EQ(p.num_final_members_for_max, 2u);
  EXPECT_EQ(p.num_nonempty_intersections, 1u);  // state 3's final weight is EMPTY
}

TEST(DeterminizeSupport, SubsetMemberOutsideTheNwaIsFatal) {
  NWA nwa = with_states(1);
  const FinalWeightIndex index;
  EXPECT_THROW((void)subset_final_weight(nwa, std::vector<SubsetEntry>{{4, Weight::full()}}, index,
                                         kSmallResidualLimit),
               base::FatalError);
}

// ---------------------------------------------------------------------------
// Small helpers

TEST(DeterminizeSupport, RemapStateIds) {
  const std::vector<StateId> table = {5, kUnmappedState, 7, 1};
  EXPECT_EQ(remap_state_ids(std::vector<StateId>{3, 1, 3, 9}, table), (std::vector<StateId>{1, 1}));
  EXPECT_EQ(remap_state_ids(std::vector<StateId>{2, 0}, table), (std::vector<StateId>{7, 5}));
  EXPECT_TRUE(remap_state_ids({}, table).empty());
}

TEST(DeterminizeSupport, SuccessorHeight) {
  NWA nwa = with_states(4);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.add_transition(0, 2, 2, Weight::full());
  nwa.add_epsilon(0, 3, Weight::full());  // epsilon moves are not read
  const std::vector<std::uint64_t> heights = {0, 4, 2, 100};
  EXPECT_EQ(successor_height(nwa.state(0), heights, 0), 5u);
  EXPECT_EQ(successor_height(nwa.state(0), heights, 9), 9u);
  EXPECT_EQ(successor_height(nwa.state(1), heights, 3), 3u);  // no transitions
  const std::vector<std::uint64_t> short_table = {0, 1};
  EXPECT_THROW((void)successor_height(nwa.state(0), short_table, 0), base::FatalError);
}

TEST(DeterminizeSupport, LabelWeightTables) {
  LabelWeightTable table;
  table.emplace(3, pt(0, 1, 1));
  table.emplace(-2, Weight::empty());
  table.emplace(8, pt(1, 2, 2));

  auto collected = collect_nonempty_label_weights(table);
  std::sort(collected.begin(), collected.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0].first, 3);
  EXPECT_EQ(collected[1].first, 8);

  const Weight m = pt(4, 4, 4);
  const LabelWeightTable united = union_into_label_weights(std::move(table), m);
  ASSERT_EQ(united.size(), 3u);  // EMPTY ∪ m is m, so -2 stays
  EXPECT_TRUE(united.at(-2).same_record(m));
  EXPECT_TRUE(united.at(3).equals(weight::union_all(std::vector<Weight>{pt(0, 1, 1), m})));
}

TEST(DeterminizeSupport, PointEntriesOfContributions) {
  absl::InlinedVector<std::pair<std::uint32_t, Weight>, 4> list;
  list.emplace_back(4, pt(9, 1, 2));
  list.emplace_back(1, pt(0, 3, 3));
  const std::vector<PointEntry> entries = point_entries_of_contributions(std::move(list));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, 4u);
  EXPECT_EQ(entries[0].tsid, 9u);
  EXPECT_TRUE(entries[0].tokens.equals(TokenSet::intern(RangeSet::single(1, 2))));
  EXPECT_EQ(entries[1].key, 1u);
  EXPECT_EQ(entries[1].tsid, 0u);

  absl::InlinedVector<std::pair<std::uint32_t, Weight>, 4> bad;
  bad.emplace_back(0, Weight::from_range(1, 2, RangeSet::single(0, 0)));
  EXPECT_THROW((void)point_entries_of_contributions(std::move(bad)), base::FatalError);
}

}  // namespace
}  // namespace quorvel::weighted_automata
