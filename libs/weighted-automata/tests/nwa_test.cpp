// Tests of NWA: signed label order of the flat move lists, insertion order
// within a label, cache resets, renumbering unions, transition counts and
// acyclicity, with differential checks against std::multimap and a DFS.
#include "quorvel/weighted_automata/nwa.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::kHighLabel;
using ::quorvel::test_support::pt;
using ::quorvel::test_support::with_states;

// ---------------------------------------------------------------------------
// Moves and label order

TEST(NwaTransitions, RepeatedPairKeepsBothMovesInCallOrder) {
  NWA nwa = with_states(2);
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  nwa.add_transition(0, 3, 1, a);
  nwa.add_transition(0, 3, 1, b);
  const std::span<const NwaMove> moves = nwa.state(0).transitions.find(3);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_TRUE(moves[0].weight.same_record(a));
  EXPECT_TRUE(moves[1].weight.same_record(b));
  EXPECT_EQ(nwa.transition_count(), 2u);
}

TEST(NwaTransitions, LabelsAtOrAbove2To31ComeBeforeZero) {
  NWA nwa = with_states(2);
  nwa.add_transition(0, 5, 1, Weight::full());
  nwa.add_transition(0, kHighLabel, 1, Weight::full());
  nwa.add_transition(0, kCatchAllLabel, 1, Weight::full());
  nwa.add_transition(0, kNoAlternativeLabel, 1, Weight::full());
  nwa.add_transition(0, 0, 1, Weight::full());
  std::vector<Label> order;
  for (const NwaLabelGroup g : nwa.state(0).transitions.groups()) order.push_back(g.label);
  EXPECT_EQ(order, (std::vector<Label>{kHighLabel, 0, 5, kCatchAllLabel, kNoAlternativeLabel}));
}

// Differential: random labels (negatives, reserved values, repeats) in random
// order against a std::multimap keyed by signed label, which keeps equal keys
// in insertion order.
TEST(NwaTransitions, GroupsMatchMultimapModel) {
  std::mt19937 rng(12345);
  const Label pool[] = {0, 1, 7, -1, kHighLabel, kCatchAllLabel, kNoAlternativeLabel, 300};
  for (int round = 0; round < 50; ++round) {
    NwaTransitions t;
    std::multimap<Label, StateId> model;
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const Label label = pool[rng() % std::size(pool)];
      const StateId target = rng() % 100;
      t.add(label, target, Weight::full());
      model.emplace(label, target);
    }
    std::vector<std::pair<Label, StateId>> got;
    for (const NwaMove& m : t.moves()) got.emplace_back(m.label, m.target);
    const std::vector<std::pair<Label, StateId>> want(model.begin(), model.end());
    ASSERT_EQ(got, want) << "round " << round;
    std::size_t grouped = 0;
    for (const NwaLabelGroup g : t.groups()) {
      EXPECT_EQ(g.moves.size(), model.count(g.label));
      EXPECT_EQ(t.find(g.label).data(), g.moves.data());
      grouped += g.moves.size();
    }
    EXPECT_EQ(grouped, t.num_moves());
    EXPECT_TRUE(t.find(12345).empty());
  }
}

// ---------------------------------------------------------------------------
// Mutators, out-of-range states and caches

TEST(Nwa, AddTransitionOnMissingStateResetsCachesOnly) {
  NWA nwa = with_states(3);
  nwa.add_transition(0, 1, 1, Weight::full());
  ASSERT_TRUE(nwa.is_acyclic());
  ASSERT_EQ(nwa.transition_count(), 1u);
  const std::string before = nwa.debug_string();
  nwa.add_transition(7, 1, 0, Weight::full());
  EXPECT_EQ(nwa.debug_string(), before);
  EXPECT_FALSE(nwa.has_acyclic_cache());
  EXPECT_FALSE(nwa.has_transition_count_cache());
  nwa.add_epsilon(9, 0, Weight::full());
  EXPECT_EQ(nwa.debug_string(), before);
  nwa.set_final_weight(3, Weight::full());
  EXPECT_EQ(nwa.debug_string(), before);
}

TEST(Nwa, CacheResetsFollowTheMutator) {
  struct Case {
    const char* name;
    std::function<void(NWA&)> mutate;
    bool keeps_caches;
  };
  const NWA other = with_states(1);
  const Case cases[] = {
      {"add_state", [](NWA& n) { n.add_state(); }, true},
      {"set_final_weight", [](NWA& n) { n.set_final_weight(0, Weight::full()); }, true},
      {"set_start_states", [](NWA& n) { n.set_start_states({1}); }, true},
      {"add_transition", [](NWA& n) { n.add_transition(0, 1, 1, Weight::full()); }, false},
      {"add_epsilon", [](NWA& n) { n.add_epsilon(0, 1, Weight::full()); }, false},
      {"extend_states", [&](NWA& n) { (void)n.extend_states(other); }, false},
      {"append_union", [&](NWA& n) { (void)n.append_union(other, {}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(2);
    (void)nwa.is_acyclic();
    (void)nwa.transition_count();
    c.mutate(nwa);
    EXPECT_EQ(nwa.has_acyclic_cache(), c.keeps_caches);
    EXPECT_EQ(nwa.has_transition_count_cache(), c.keeps_caches);
  }
}

TEST(Nwa, SetFinalWeightReleasesTheOldWeight) {
  NWA nwa = with_states(1);
  const Weight old = pt(4, 1, 2);
  const std::uint32_t refs = old.record()->strong.load();
  nwa.set_final_weight(0, old);
  EXPECT_EQ(old.record()->strong.load(), refs + 1);
  nwa.set_final_weight(0, Weight::full());
  EXPECT_EQ(old.record()->strong.load(), refs);
}

TEST(Nwa, CountsEpsilonMovesAsTransitions) {
  NWA nwa = with_states(3);
  nwa.add_epsilon(0, 1, Weight::full());
  nwa.add_epsilon(0, 2, Weight::full());
  nwa.add_transition(0, 4, 0, Weight::full());
  nwa.add_transition(0, 4, 1, Weight::full());
  nwa.add_transition(0, 4, 99, Weight::full());  // out of range still counts
  EXPECT_EQ(nwa.transition_count(), 5u);
}

// ---------------------------------------------------------------------------
// Unions

TEST(Nwa, ExtendStatesRenumbersTargetsAndStarts) {
  NWA nwa = with_states(4);
  NWA other = with_states(3);
  other.add_epsilon(1, 0, Weight::full());
  other.add_transition(2, kHighLabel, 1, Weight::full());
  other.set_start_states({0, 2});
  EXPECT_EQ(nwa.extend_states(other), (std::vector<StateId>{4, 6}));
  ASSERT_EQ(nwa.num_states(), 7u);
  ASSERT_EQ(nwa.state(5).epsilons.size(), 1u);
  EXPECT_EQ(nwa.state(5).epsilons[0].target, 4u);
  EXPECT_EQ(nwa.state(6).transitions.find(kHighLabel)[0].target, 5u);
  EXPECT_TRUE(nwa.start_states().empty());  // own start list untouched
}

TEST(Nwa, AppendUnionPutsGivenStartsFirst) {
  struct Case {
    const char* name;
    std::vector<StateId> given;
    std::vector<StateId> other_starts;
    std::vector<StateId> want;
  };
  const Case cases[] = {
      {"other_without_starts", {0}, {}, {0}},
      {"both", {0, 1}, {1, 0}, {0, 1, 3, 2}},
      {"duplicates_kept", {}, {0, 0}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(2);
    NWA other = with_states(2);
    other.set_start_states(c.other_starts);
    EXPECT_EQ(nwa.append_union(other, c.given), c.want);
  }
}

TEST(Nwa, UnionWithItselfCopiesFirst) {
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, Weight::full());
  nwa.set_start_states({0});
  EXPECT_EQ(nwa.extend_states(nwa), (std::vector<StateId>{2}));
  ASSERT_EQ(nwa.num_states(), 4u);
  EXPECT_EQ(nwa.state(2).transitions.find(1)[0].target, 3u);
}

// ---------------------------------------------------------------------------
// Acyclicity

struct Edge {
  StateId from;
  StateId to;
  bool epsilon;
};

TEST(Nwa, AcyclicityCases) {
  struct Case {
    const char* name;
    std::size_t num_states;
    std::vector<Edge> edges;
    bool acyclic;
  };
  const Case cases[] = {
      {"no_states", 0, {}, true},
      {"chain", 3, {{0, 1, false}, {1, 2, true}}, true},
      {"labelled_self_loop", 2, {{1, 1, false}}, false},
      {"epsilon_self_loop", 2, {{0, 0, true}}, false},
      {"epsilon_cycle", 2, {{0, 1, true}, {1, 0, true}}, false},
      // Start state 0 reaches nothing; the cycle 1 <-> 2 still counts.
      {"unreachable_cycle", 3, {{1, 2, false}, {2, 1, false}}, false},
      {"target_past_end_makes_no_cycle", 2, {{0, 5, false}, {1, 5, true}}, true},
      {"target_past_end_breaks_no_cycle", 2, {{0, 1, false}, {1, 0, false}, {1, 9, false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWA nwa = with_states(c.num_states);
    nwa.set_start_states({0});
    for (const Edge& e : c.edges) {
      if (e.epsilon) {
        nwa.add_epsilon(e.from, e.to, Weight::full());
      } else {
        nwa.add_transition(e.from, 1, e.to, Weight::full());
      }
    }
    EXPECT_EQ(nwa.is_acyclic(), c.acyclic) << nwa.debug_string();
  }
}

// Differential: Kahn's method against a three-colour DFS on random graphs.
TEST(Nwa, AcyclicityMatchesDepthFirstModel) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 7;
    NWA nwa = with_states(n);
    std::vector<std::vector<StateId>> adj(n);
    const int m = static_cast<int>(rng() % 9);
    for (int i = 0; i < m && n > 0; ++i) {
      const StateId from = rng() % n;
      const StateId to = rng() % (n + 1);  // sometimes out of range
      if (rng() % 2) {
        nwa.add_epsilon(from, to, Weight::full());
      } else {
        nwa.add_transition(from, static_cast<Label>(rng() % 3) - 1, to, Weight::full());
      }
      if (to < n) adj[from].push_back(to);
    }
    std::vector<int> colour(n, 0);
    bool cycle = false;
    std::function<void(StateId)> dfs = [&](StateId s) {
      colour[s] = 1;
      for (StateId t : adj[s]) {
        if (colour[t] == 1) cycle = true;
        if (colour[t] == 0) dfs(t);
      }
      colour[s] = 2;
    };
    for (StateId s = 0; s < n; ++s) {
      if (colour[s] == 0) dfs(s);
    }
    ASSERT_EQ(nwa.is_acyclic(), !cycle) << nwa.debug_string();
  }
}

// ---------------------------------------------------------------------------
// Conversion, parts and text

TEST(Nwa, FromDwaKeepsStatesAndStartsAtTheDwaStart) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.set_transition(0, 9, 1, pt(1, 2, 3));
  dwa.set_transition(0, -4, 2, Weight::full());
  dwa.set_final_weight(1, Weight::full());
  dwa.set_start_state(2);
  const NWA nwa = NWA::from_dwa(dwa);
  EXPECT_EQ(nwa.start_states(), (std::vector<StateId>{2}));
  EXPECT_EQ(nwa.debug_string(),
            "NWA start_states=[2] states=3\n"
            "  0: NWAState final=- transitions={-4: [2 FULL]; 9: [1 [1 -> {2-3}]]} epsilons=[]\n"
            "  1: NWAState final=FULL transitions={} epsilons=[]\n"
            "  2: NWAState final=- transitions={} epsilons=[]");
  EXPECT_FALSE(nwa.has_acyclic_cache());
}

TEST(Nwa, IntoPartsAndBack) {
  NWA nwa = with_states(2);
  nwa.add_epsilon(0, 1, Weight::full());
  nwa.set_start_states({1, 0});
  const std::string text = nwa.debug_string();
  NwaParts parts = std::move(nwa).into_parts();
  EXPECT_EQ(parts.start_states, (std::vector<StateId>{1, 0}));
  EXPECT_EQ(NWA::from_parts(std::move(parts)).debug_string(), text);
}

TEST(Nwa, StateOutOfRangeIsFatal) {
  const NWA nwa = with_states(1);
  try {
    (void)nwa.state(1);
    FAIL();
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "NWA state index out of range");
  }
}

TEST(Nwa, CloneCopiesReadyCachesOnly) {
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, Weight::full());
  (void)nwa.transition_count();
  const NWA copy = nwa.clone();
  EXPECT_TRUE(copy.has_transition_count_cache());
  EXPECT_FALSE(copy.has_acyclic_cache());
  EXPECT_EQ(copy.debug_string(), nwa.debug_string());
}

}  // namespace
}  // namespace quorvel::weighted_automata
