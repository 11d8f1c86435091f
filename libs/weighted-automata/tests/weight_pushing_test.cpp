// Tests of weight pushing, the topological order and the intersection memo.
#include "quorvel/weighted_automata/weight_pushing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using ::quorvel::test_support::pt;

TEST(WeightPushing, EmptyAndCyclicDwas) {
  DWA none = DWA::from_parts({}, 0, false);
  const std::optional<PushResult> r = weighted_dwa_minimize_push(none);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->topological_order.empty());
  EXPECT_TRUE(r->residuals.empty());
  EXPECT_FALSE(r->changed);

  DWA cyclic;
  const StateId s1 = cyclic.add_state();
  cyclic.set_transition(0, 1, s1, pt(0, 0, 5));
  cyclic.set_transition(s1, 1, 0, pt(0, 0, 5));
  cyclic.set_final_weight(s1, pt(0, 1, 1));
  const std::string before = cyclic.debug_string();
  EXPECT_FALSE(weighted_dwa_minimize_push(cyclic).has_value());
  EXPECT_EQ(cyclic.debug_string(), before);
  EXPECT_FALSE(topological_order(cyclic).has_value());
}

TEST(WeightPushing, TopologicalOrderIsKahnFifo) {
  // 0 -> 2, 0 -> 1, 1 -> 2; state 3 unconnected.
  DWA dwa;
  for (int i = 0; i < 3; ++i) dwa.add_state();
  dwa.set_transition(0, 5, 2, Weight::full());
  dwa.set_transition(0, 6, 1, Weight::full());
  dwa.set_transition(1, 0, 2, Weight::full());
  const auto order = topological_order(dwa);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (std::vector<std::uint64_t>{0, 3, 1, 2}));
}

// One state per edge case, all leaving state 0:
//   label 1 -> dead (no final, no transitions): removed even with FULL weight
//   label 2 -> full (FULL final): never changed
//   label 3 -> narrow (final {0:1-2}), weight {0:0-5}: narrowed to {0:1-2}
//   label 4 -> narrow, weight {0:1-1} already inside: unchanged
//   label 5 -> narrow, EMPTY weight: stays, adds nothing
TEST(WeightPushing, EdgeCasesOfOneRow) {
  DWA dwa;
  const StateId dead = dwa.add_state();
  const StateId full = dwa.add_state();
  const StateId narrow = dwa.add_state();
  dwa.set_final_weight(full, Weight::full());
  dwa.set_transition(full, 9, narrow, pt(0, 0, 7));  // narrowed although res(full) is FULL
  dwa.set_final_weight(narrow, pt(0, 1, 2));
  dwa.set_transition(0, 1, dead, Weight::full());
  dwa.set_transition(0, 2, full, pt(1, 0, 0));
  dwa.set_transition(0, 3, narrow, pt(0, 0, 5));
  dwa.set_transition(0, 4, narrow, pt(0, 1, 1));
  dwa.set_transition(0, 5, narrow, Weight::empty());

  const std::optional<PushResult> r = weighted_dwa_minimize_push(dwa);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->changed);
  EXPECT_TRUE(r->residuals[dead].is_empty());
  EXPECT_TRUE(r->residuals[full].is_full());
  EXPECT_TRUE(r->residuals[narrow].equals(pt(0, 1, 2)));
  // res(0) = {1:0} ∪ {0:1-2} ∪ {0:1}.
  const Weight expected_root = Weight::intern([] {
    weight::WeightMap m;
    m.push_back(0, 0, weight::TokenSet::intern(RangeSet::single(1, 2)));
    m.push_back(1, 1, weight::TokenSet::intern(RangeSet::single(0, 0)));
    return m;
  }());
  EXPECT_TRUE(r->residuals[0].equals(expected_root)) << r->residuals[0].debug_string();

  const DwaRowMap& row = dwa.states()[0].transitions.map();
  EXPECT_EQ(row.find(1), nullptr);
  EXPECT_TRUE(row.find(2)->weight.equals(pt(1, 0, 0)));
  EXPECT_TRUE(row.find(3)->weight.equals(pt(0, 1, 2)));
  EXPECT_TRUE(row.find(4)->weight.equals(pt(0, 1, 1)));
  ASSERT_NE(row.find(5), nullptr);
  EXPECT_TRUE(row.find(5)->weight.is_empty());
  EXPECT_TRUE(dwa.states()[full].transitions.map().find(9)->weight.equals(pt(0, 1, 2)));
}

TEST(WeightPushing, UnchangedDwaReportsNoChange) {
  DWA dwa;
  const StateId s1 = dwa.add_state();
  dwa.set_transition(0, 1, s1, pt(0, 1, 1));
  dwa.set_final_weight(s1, pt(0, 0, 3));
  const std::optional<PushResult> r = weighted_dwa_minimize_push(dwa);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(r->residuals[0].equals(pt(0, 1, 1)));
}

TEST(WeightPushing, HighInDegreeTargetsUseTheIndexAndAgree) {
  // Ten sources into one target: the indexed intersection must give the
  // same narrowed weights as the plain one.
  DWA dwa;
  const StateId sink = dwa.add_state();
  dwa.set_final_weight(sink, pt(2, 3, 9));
  std::vector<StateId> mids;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const StateId m = dwa.add_state();
    dwa.set_transition(0, static_cast<Label>(i), m, Weight::full());
    dwa.set_transition(m, 0, sink, pt(2, i, i + 4));
    mids.push_back(m);
  }
  ASSERT_TRUE(weighted_dwa_minimize_push(dwa).has_value());
  for (std::uint32_t i = 0; i < 10; ++i) {
    const Weight expected = i + 4 < 3 || i > 9 ? Weight::empty()
                                               : pt(2, std::max(i, 3u), std::min(i + 4, 9u));
    const DwaTransition* t = dwa.states()[mids[i]].transitions.map().find(0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->weight.equals(expected)) << i << " " << t->weight.debug_string();
  }
}

TEST(WeightPushing, IntersectionCacheSharesBothOrders) {
  IntersectionCache cache;
  const Weight a = pt(0, 0, 5);
  const Weight b = pt(0, 3, 9);
  const Weight ab = cache.intersect(a, b, nullptr);
  EXPECT_EQ(cache.size(), 1u);
  const Weight ba = cache.intersect(b, a, nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(ab.same_record(ba));
  EXPECT_TRUE(ab.equals(pt(0, 3, 5)));
  EXPECT_TRUE(cache.intersect(Weight::full(), a, nullptr).same_record(a));
  EXPECT_TRUE(cache.intersect(a, Weight::empty(), nullptr).is_empty());
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
