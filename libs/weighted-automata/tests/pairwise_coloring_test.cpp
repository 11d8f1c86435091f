// Tests of pairwise compatible colouring and weights_agree_on_domain.
#include "quorvel/weighted_automata/pairwise_coloring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/partition_support.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::pt;

TEST(PartitionSupport, WeightsAgreeOnDomain) {
  struct Case {
    const char* name;
    Weight a, b, d;
    bool agree;
  };
  const Case cases[] = {
      {"empty_domain", pt(0, 0, 0), pt(1, 1, 1), Weight::empty(), true},
      {"same_weight", pt(0, 0, 3), pt(0, 0, 3), pt(0, 0, 9), true},
      {"differ_outside_domain_tsids", pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 9), true},
      {"differ_outside_domain_tokens", pt(0, 0, 3), pt(0, 0, 5), pt(0, 0, 3), true},
      {"differ_inside_domain", pt(0, 0, 3), pt(0, 0, 5), pt(0, 0, 4), false},
      {"one_side_disjoint_from_domain", pt(0, 5, 6), Weight::empty(), pt(0, 0, 4), true},
      {"one_side_meets_domain", pt(0, 4, 6), Weight::empty(), pt(0, 0, 4), false},
      // FULL is every point, not its stored sentinel entry.
      {"full_domain_needs_equal_weights", pt(0, 1, 1), pt(0, 2, 2), Weight::full(), false},
      {"full_weight_against_empty", Weight::full(), Weight::empty(), pt(0, 0, 4), false},
      {"full_weight_against_superset", Weight::full(), pt(0, 0, 9), pt(0, 0, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weights_agree_on_domain(c.a, c.b, c.d), c.agree);
  }
}

// States 1.. are candidates; state 0 (class 0) and state 9 (class 1) are
// targets of lower levels.
struct Level {
  DWA dwa;
  std::vector<Weight> weights;
  std::vector<std::uint32_t> class_map;
  std::vector<std::vector<ProductiveTransition>> rows;

  explicit Level(std::uint32_t n) {
    for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
    weights.assign(n, Weight::full());
    class_map.assign(n, UINT32_MAX);
    rows.resize(n);
  }
  void edge(StateId q, Label label, StateId target, Weight w) {
    dwa.set_transition(q, label, target, w);
    rows[q].push_back(ProductiveTransition{w, label, target});
  }
  std::vector<std::uint64_t> color(std::vector<std::uint64_t> candidates) {
    return pairwise_compatible_coloring(dwa, candidates, weights, class_map, rows);
  }
};

TEST(PairwiseColoring, SingleCandidate) {
  Level l(2);
  EXPECT_EQ(l.color({1}), (std::vector<std::uint64_t>{0}));
}

TEST(PairwiseColoring, DisjointDomainsMergeUnlessClassesConflict) {
  Level l(5);
  l.class_map[0] = 0;
  l.class_map[4] = 1;
  l.weights[1] = pt(0, 0, 0);
  l.weights[2] = pt(1, 0, 0);
  l.weights[3] = pt(2, 0, 0);
  l.dwa.set_final_weight(1, pt(0, 0, 0));
  l.dwa.set_final_weight(2, pt(1, 0, 0));
  l.edge(1, 7, 0, pt(0, 0, 0));
  l.edge(3, 7, 4, pt(2, 0, 0));  // same label, other class
  EXPECT_EQ(l.color({1, 2, 3}), (std::vector<std::uint64_t>{0, 0, 1}));
}

TEST(PairwiseColoring, FinalOnOneSideOverlappingTheDomainSeparates) {
  Level l(3);
  l.weights[1] = pt(0, 0, 5);
  l.weights[2] = pt(0, 3, 9);
  l.dwa.set_final_weight(1, pt(0, 4, 4));
  EXPECT_EQ(l.color({1, 2}), (std::vector<std::uint64_t>{0, 1}));
  // Outside the common domain {0:3-5} the final weight imposes nothing.
  l.dwa.set_final_weight(1, pt(0, 0, 1));
  EXPECT_EQ(l.color({1, 2}), (std::vector<std::uint64_t>{0, 0}));
}

TEST(PairwiseColoring, MustFitEveryMemberOfAGroup) {
  // 1 and 2 have disjoint domains and merge; 3 overlaps both, agrees with 1
  // but not with 2, so it opens a new group.
  Level l(4);
  l.weights[1] = pt(0, 0, 0);
  l.weights[2] = pt(1, 0, 0);
  l.weights[3] = Weight::full();
  l.dwa.set_final_weight(1, pt(0, 0, 0));
  l.dwa.set_final_weight(2, pt(1, 0, 0));
  l.dwa.set_final_weight(3, pt(0, 0, 0));
  EXPECT_EQ(l.color({1, 2, 3}), (std::vector<std::uint64_t>{0, 0, 1}));
}

TEST(PairwiseColoring, AgreeingWeightsNeedEqualTargetClasses) {
  Level l(5);
  l.weights[1] = pt(0, 0, 3);
  l.weights[2] = pt(0, 0, 3);
  l.class_map[0] = 0;
  l.class_map[4] = 1;
  l.edge(1, 2, 0, pt(0, 0, 3));
  l.edge(2, 2, 4, pt(0, 0, 5));  // agrees on the domain, other class
  EXPECT_EQ(l.color({1, 2}), (std::vector<std::uint64_t>{0, 1}));
  l.class_map[0] = UINT32_MAX;
  l.class_map[4] = UINT32_MAX;  // neither target has a class: compatible
  EXPECT_EQ(l.color({1, 2}), (std::vector<std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace quorvel::weighted_automata
