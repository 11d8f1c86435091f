// Tests of the pointwise partitioning stage and the materialization of its
// groups: when it declines, what the behaviour test lets share a group, the
// visiting order, and the states it builds.
#include "quorvel/weighted_automata/pointwise_partition.hpp"

#include <gtest/gtest.h>

#include "quorvel/base/fatal_error.hpp"
#include <stdlib.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/pointwise_groups.hpp"
#include "quorvel/weighted_automata/testing/class_level.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using ::quorvel::test_support::ClassLevel;
using ::quorvel::test_support::pt;

struct Level : ClassLevel {
  std::optional<HybridPartition> run(bool largest_first = false, std::uint64_t slots = 0,
                                     std::string* err = nullptr) const {
    std::vector<std::uint64_t> identity(domains.size());
    std::iota(identity.begin(), identity.end(), 0);
    if (err != nullptr) {
      setenv("QUORVEL_PROFILE_COMPILE", "", 1);
      testing::internal::CaptureStderr();
    }
    auto r = weighted_dwa_minimize_pointwise(identity, domains, profiles, largest_first,
                                             err != nullptr, false, slots);
    if (err != nullptr) {
      *err = testing::internal::GetCapturedStderr();
      unsetenv("QUORVEL_PROFILE_COMPILE");
    }
    return r;
  }
};

TEST(PointwiseRegions, StageWithoutClasses) {
  const auto r = Level().run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->local_classes.empty());
  ASSERT_TRUE(r->prebuilt.has_value());
  EXPECT_TRUE(r->prebuilt->empty());
}

TEST(PointwiseRegions, StageDeclinesOnFullAnywhereAndOnUnclassedLabels) {
  struct Case {
    const char* name;
    Weight domain;
    std::optional<Weight> final_weight;
    std::vector<std::pair<Label, Weight>> transitions;
    std::vector<std::pair<Label, std::uint32_t>> targets;
  };
  const Case cases[] = {
      {"full_domain", Weight::full(), pt(0, 0, 0), {}, {}},
      {"full_final", pt(0, 0, 0), Weight::full(), {}, {}},
      {"full_transition", pt(0, 0, 0), std::nullopt, {{1, Weight::full()}}, {{1, 0}}},
      {"label_without_class", pt(0, 0, 0), std::nullopt, {{1, pt(0, 0, 0)}}, {{2, 0}}},
      {"silent_domain_token", pt(0, 0, 1), pt(0, 0, 0), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Level l;
    l.add(pt(5, 0, 0), pt(5, 0, 0));  // a fine class first: one bad class abandons all
    l.add(c.domain, c.final_weight, c.transitions, c.targets);
    EXPECT_FALSE(l.run().has_value());
  }
}

TEST(PointwiseRegions, StageGroupsByBehaviourOnSharedPoints) {
  Level l;
  l.add(pt(0, 0, 1), pt(0, 0, 1));                      // 0: accepts tokens 0-1 at TSID 0
  l.add(pt(0, 2, 3), std::nullopt, {{1, pt(0, 2, 3)}}, {{1, 9}});  // 1: disjoint tokens
  l.add(pt(0, 1, 1), std::nullopt, {{1, pt(0, 1, 1)}}, {{1, 9}});  // 2: live at (0,1), not final
  l.add(Weight::empty(), std::nullopt, {}, {{1, 8}});   // 3: no points, but label 1 -> 8
  l.add(Weight::empty(), std::nullopt);                 // 4: no points, no targets
  std::string err;
  const auto r = l.run(false, 0, &err);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->local_classes, (std::vector<std::uint64_t>{0, 0, 1, 2, 0}));
  EXPECT_NE(err.find("[quorvel/profile][weighted_dwa_minimize_pointwise] candidates=5 classes=5 "
                     "groups=3 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" target_rejects=2 behavior_rejects=1"), std::string::npos) << err;
  // Group 0 is final exactly where class 0 is, and carries label 1 where
  // class 1 does.
  ASSERT_TRUE(r->prebuilt.has_value());
  const PendingState& g0 = (*r->prebuilt)[0];
  ASSERT_EQ(g0.final_weights.size(), 1u);
  EXPECT_TRUE(g0.final_weights[0].equals(pt(0, 0, 1)));
  ASSERT_EQ(g0.transitions.size(), 1u);
  EXPECT_EQ(g0.transitions.at(1).target, 9u);
  EXPECT_TRUE(g0.transitions.at(1).weights.at(0).equals(pt(0, 2, 3)));
  // Group 2 holds only the pointless class 3.
  EXPECT_TRUE((*r->prebuilt)[2].final_weights.empty());
  EXPECT_TRUE((*r->prebuilt)[2].transitions.empty());
}

TEST(PointwiseRegions, LargestFirstVisitsLargerIndexOnTies) {
  Level l;
  l.add(pt(0, 0, 0), pt(0, 0, 0));
  l.add(pt(0, 0, 0), std::nullopt, {{1, pt(0, 0, 0)}}, {{1, 3}});
  l.add(pt(0, 0, 0), pt(0, 0, 0));
  const auto in_order = l.run(false);
  ASSERT_TRUE(in_order.has_value());
  EXPECT_EQ(in_order->local_classes, (std::vector<std::uint64_t>{0, 1, 0}));
  // Class 1 has a target, so it goes first; then 2 before 0.
  const auto largest = l.run(true);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->local_classes, (std::vector<std::uint64_t>{1, 0, 1}));
}

TEST(PointwiseRegions, DenseMapsOnlyWhenBoundFitsTheEntries) {
  EXPECT_TRUE(use_dense_behavior_maps(65536, 65536));
  EXPECT_FALSE(use_dense_behavior_maps(70000, 65537));
  EXPECT_FALSE(use_dense_behavior_maps(9, 10));
  EXPECT_TRUE(use_dense_behavior_maps(10, 10));
  EXPECT_FALSE(use_dense_behavior_maps(0, 0));
}

TEST(PointwiseRegions, DenseAndSparseMapsMaterializeAlike) {
  BehaviorTable behaviors;
  RegionInterner interner(0);
  const PointwiseRegion accept = interner.intern({{0, 3, behaviors.id_of({true, {}})}});
  const PointwiseRegion carry = interner.intern({{0, 3, behaviors.id_of({false, {{2, 7}}})}});
  std::vector<PointwiseGroup> sparse(2), dense(2);
  for (auto* gs : {&sparse, &dense}) {
    for (PointwiseGroup& g : *gs) {
      g.behaviors = gs == &dense ? BehaviorMap::dense(10) : BehaviorMap::sparse();
      g.targets.emplace(2, 7);
    }
    (*gs)[0].behaviors.merge(4, accept, interner);
    (*gs)[0].behaviors.merge(3, accept, interner);
    (*gs)[0].behaviors.merge(5, carry, interner);
    (*gs)[1].behaviors.merge(4, accept, interner);
  }
  setenv("QUORVEL_PROFILE_COMPILE", "", 1);
  testing::internal::CaptureStderr();
  const std::vector<PendingState> a = materialize_pointwise_groups(sparse, behaviors);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_COMPILE");
  const std::vector<PendingState> b = materialize_pointwise_groups(dense, behaviors);
  EXPECT_NE(err.find("groups=2 region_occurrences=4 unique_decodes=2 output_final_weights=2 "
                     "output_transition_weights=1 "),
            std::string::npos)
      << err;
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(a[i].final_weights.size(), 1u);
    EXPECT_TRUE(a[i].final_weights[0].equals(b[i].final_weights.at(0)));
    EXPECT_EQ(a[i].transitions.size(), b[i].transitions.size());
  }
  EXPECT_TRUE(a[0].final_weights[0].equals(Weight::from_range(3, 4, RangeSet::single(0, 3))));
  EXPECT_TRUE(a[0].transitions.at(2).weights.at(0).equals(Weight::point(5, RangeSet::single(0, 3))));
  EXPECT_EQ(a[0].transitions.at(2).target, 7u);

  const std::vector<PendingState> none = materialize_pointwise_groups({}, behaviors);
  EXPECT_TRUE(none.empty());
}

TEST(PointwiseRegions, UnknownLabelInMaterializationIsFatal) {
  BehaviorTable behaviors;
  RegionInterner interner(0);
  std::vector<PointwiseGroup> groups(1);
  groups[0].behaviors.merge(0, interner.intern({{0, 0, behaviors.id_of({false, {{4, 1}}})}}),
                            interner);
  EXPECT_THROW(static_cast<void>(materialize_pointwise_groups(groups, behaviors)),
               base::FatalError);
}

TEST(PointwiseRegions, DirectReconstructSwitchValues) {
  struct Case {
    std::optional<std::string_view> raw;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true},      {"yes", true},  {"Off", false},
                        {" FALSE ", false},   {"0", false},    {"no", false},  {"offf", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<missing>"));
    EXPECT_EQ(parse_direct_pointwise_reconstruct(c.raw), c.on);
  }
  Level l;
  l.add(pt(0, 0, 0), pt(0, 0, 0));
  setenv("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", " oFF ", 1);
  const auto r = l.run();
  unsetenv("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->prebuilt.has_value());
}

}  // namespace
}  // namespace quorvel::weighted_automata
