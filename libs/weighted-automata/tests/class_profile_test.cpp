// Tests of class profiles and the minimization support routines built on
// them: which transitions reach `targets`, label order, and the saturating
// and FULL-aware counts that size the strategy choice.
#include "quorvel/weighted_automata/class_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using ::quorvel::test_support::pt;

// State 0 final; states 1 and 2 are targets, only 1 has a class.
struct Fixture {
  DWA dwa;
  std::vector<std::uint32_t> class_map{UINT32_MAX, 7, UINT32_MAX};
  std::vector<std::vector<ProductiveTransition>> rows{3};
  Fixture() {
    dwa.add_state();
    dwa.add_state();
    dwa.set_final_weight(0, pt(0, 1, 1));
    // Written out of label order on purpose: the profile must sort.
    rows[0] = {ProductiveTransition{pt(0, 2, 2), 5, 2}, ProductiveTransition{pt(1, 0, 0), -1, 1}};
  }
};

TEST(ClassProfiles, TargetsOnlyForClassedTargetsAndLabelsSigned) {
  Fixture f;
  const ClassProfile p = ClassProfile::of_state(0, f.class_map, f.rows, f.dwa);
  ASSERT_EQ(p.targets.size(), 1u) << p.debug_string();
  EXPECT_EQ(p.targets[0], (std::pair<Label, std::uint32_t>{-1, 7}));
  ASSERT_EQ(p.transitions.size(), 2u);
  EXPECT_EQ(p.transitions[0].first, -1);
  EXPECT_EQ(p.transitions[1].first, 5);
  EXPECT_TRUE(p.transitions[1].second.same_record(f.rows[0][0].weight));
  ASSERT_TRUE(p.final_weight.has_value());
  EXPECT_TRUE(p.final_weight->equals(pt(0, 1, 1)));
}

TEST(ClassProfiles, StateWithoutTransitionsKeepsItsFinalWeight) {
  Fixture f;
  f.dwa.set_final_weight(1, Weight::full());
  const ClassProfile p = ClassProfile::of_state(1, f.class_map, f.rows, f.dwa);
  EXPECT_TRUE(p.targets.empty());
  EXPECT_TRUE(p.transitions.empty());
  ASSERT_TRUE(p.final_weight.has_value());
  EXPECT_TRUE(p.final_weight->is_full());
  EXPECT_FALSE(ClassProfile::of_state(2, f.class_map, f.rows, f.dwa).final_weight.has_value());
}

TEST(ClassProfiles, TargetPastTheClassMapHasNoClass) {
  Fixture f;
  f.class_map.resize(2);  // state 2 is past the map now
  f.class_map[1] = 3;
  const ClassProfile p = ClassProfile::of_state(0, f.class_map, f.rows, f.dwa);
  ASSERT_EQ(p.targets.size(), 1u);
  EXPECT_EQ(p.targets[0].second, 3u);
}

TEST(ClassProfiles, StateOutsideTheRowsIsFatal) {
  Fixture f;
  EXPECT_THROW(static_cast<void>(ClassProfile::of_state(3, f.class_map, f.rows, f.dwa)),
               base::FatalError);
}

TEST(PartitionSupport, BuildProfilesKeepsListOrder) {
  Fixture f;
  const std::vector<std::uint64_t> states{2, 0};
  const std::vector<ClassProfile> ps = build_class_profiles(states, f.class_map, f.rows, f.dwa);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[0].transitions.empty());
  EXPECT_EQ(ps[1].transitions.size(), 2u);
}

TEST(PartitionSupport, TransitionTsidTotal) {
  ClassProfile small;
  small.transitions = {{0, Weight::from_range(0, 9, RangeSet::single(0, 0))}, {1, pt(3, 0, 0)}};
  ClassProfile with_full;
  with_full.transitions = {{0, Weight::full()}};
  const std::vector<ClassProfile> one{small};
  EXPECT_EQ(transition_tsid_total(one, 5), 16u);
  const std::vector<ClassProfile> two{small, with_full};
  EXPECT_EQ(transition_tsid_total(two, 0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(transition_tsid_total({}, 42), 42u);
  const std::vector<ClassProfile> saturating{small};
  EXPECT_EQ(transition_tsid_total(saturating, std::numeric_limits<std::uint64_t>::max() - 3),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(PartitionSupport, DomainsAndEntryListsOfEmptyAndFull) {
  const std::vector<Weight> ws{Weight::empty(), Weight::full(), pt(4, 1, 2)};
  const auto domains = tsid_domains(ws);
  ASSERT_EQ(domains.size(), 3u);
  ASSERT_TRUE(domains[0].has_value());
  EXPECT_TRUE(domains[0]->is_empty());
  EXPECT_FALSE(domains[1].has_value());
  EXPECT_EQ(domains[2]->debug_string(), "{4}");
  const auto lists = weight_entry_lists(ws);
  EXPECT_TRUE(lists[0].first.empty());
  EXPECT_FALSE(lists[0].second);
  EXPECT_TRUE(lists[1].first.empty());
  EXPECT_TRUE(lists[1].second);
  ASSERT_EQ(lists[2].first.size(), 1u);
  EXPECT_EQ(lists[2].first[0].first_tsid, 4u);
}

TEST(PartitionSupport, RangeCellTotalWraps) {
  RegionInterner in(0);
  const PointwiseRegion r = in.intern({{0, 0, 0}});
  std::vector<std::vector<RegionSpan>> lists(2);
  push_coalesced_range(lists[0], 0, 9, r);
  push_coalesced_range(lists[1], 5, 5, r);
  EXPECT_EQ(range_cell_total(lists, 1), 12u);
  EXPECT_EQ(range_cell_total(lists, std::numeric_limits<std::uint64_t>::max()), 10u);
}

TEST(PartitionSupport, MapThroughTableAndFinalWeights) {
  const std::vector<std::uint64_t> table{3, 1, 4};
  const std::vector<std::uint64_t> idx{2, 0, 2};
  EXPECT_EQ(map_through_table(idx, table), (std::vector<std::uint64_t>{4, 3, 4}));
  const std::vector<std::uint64_t> bad{3};
  EXPECT_THROW(static_cast<void>(map_through_table(bad, table)), base::FatalError);

  std::vector<ClassProfile> ps(3);
  ps[0].final_weight = pt(0, 0, 0);
  ps[2].final_weight = pt(1, 0, 0);
  const std::vector<std::uint64_t> order{2, 1, 0};
  const std::vector<const Weight*> finals = profile_final_weights(order, ps);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0], &*ps[2].final_weight);
  EXPECT_EQ(finals[1], &*ps[0].final_weight);
  EXPECT_THROW(static_cast<void>(profile_final_weights(bad, ps)), base::FatalError);
}

}  // namespace
}  // namespace quorvel::weighted_automata
