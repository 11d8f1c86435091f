// Tests of the acyclic weighted minimization driver: every result is checked
// against its input by a brute-force evaluator that expands weights into
// (TSID, token) points, so a fault in pushing, colouring, merging or
// reconstruction that changes any sequence's weight shows up.
#include "quorvel/weighted_automata/minimize_acyclic.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_equivalence.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using ::quorvel::test_support::first_difference;
using ::quorvel::test_support::ScopedEnv;

using weight::RangeSet;
using weight::TokenSet;
using weight::Weight;
using weight::WeightMap;

// ---- Random acyclic DWAs -------------------------------------------------

// A weight over TSIDs 0..2 and tokens 0..3, drawn so that equal weights are
// frequent (they are the ones that let states merge).
Weight random_weight(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return Weight::full();
    case 1:
      return Weight::empty();
    default:
      break;
  }
  WeightMap map;
  for (std::uint32_t tsid = 0; tsid < 3; ++tsid) {
    if (rng() % 3 == 0) continue;
    RangeSet tokens;
    const std::uint32_t lo = rng() % 4;
    const std::uint32_t hi = lo + rng() % (4 - lo);
    tokens.insert(lo, hi);
    if (rng() % 4 == 0) tokens.insert_token(3);
    map.push_back(tsid, tsid, TokenSet::intern(std::move(tokens)));
  }
  return Weight::intern(std::move(map));
}

constexpr Label kLabels[] = {-2, 0, 1, 5};

// n states with transitions only from lower to higher topological rank; the
// ranks are shuffled into state ids so the id order tells nothing. The start
// is rank 0. Weights come from a small pool so identities repeat.
DWA random_dwa(std::uint32_t seed, std::uint32_t n) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool;
  for (int i = 0; i < 5; ++i) pool.push_back(random_weight(rng));
  std::vector<StateId> id_of_rank(n);
  for (StateId i = 0; i < n; ++i) id_of_rank[i] = i;
  std::shuffle(id_of_rank.begin() + 1, id_of_rank.end(), rng);
  DWA dwa;
  for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
  for (std::uint32_t rank = 0; rank < n; ++rank) {
    const StateId q = id_of_rank[rank];
    if (rng() % 3 != 0) dwa.set_final_weight(q, pool[rng() % pool.size()]);
    if (rank + 1 >= n) continue;
    for (const Label l : kLabels) {
      if (rng() % 2 == 0) continue;
      const std::uint32_t target_rank = rank + 1 + rng() % (n - rank - 1);
      dwa.set_transition(q, l, id_of_rank[target_rank], pool[rng() % pool.size()]);
    }
  }
  return dwa;
}

// Two copies of `sub` behind a new start state (labels 0 and 1), so the
// minimized result is the minimized copy plus the start.
DWA doubled(const DWA& sub) {
  DWA dwa;
  const std::uint32_t m = static_cast<std::uint32_t>(sub.num_states());
  for (std::uint32_t i = 0; i < 2 * m; ++i) dwa.add_state();
  for (std::uint32_t copy = 0; copy < 2; ++copy) {
    const StateId offset = 1 + copy * m;
    for (StateId q = 0; q < m; ++q) {
      const DWAState& s = sub.states()[q];
      if (s.final_weight.has_value()) dwa.set_final_weight(offset + q, *s.final_weight);
      for (const DwaTransition& t : s.transitions.map().entries()) {
        dwa.set_transition(offset + q, t.label, offset + t.target, t.weight);
      }
    }
    dwa.set_transition(0, static_cast<Label>(copy), offset + sub.start_state(), Weight::full());
  }
  return dwa;
}

// ---- Differential tests ---------------------------------------------------

struct SeedCase {
  std::uint32_t seed;
  std::uint32_t num_states;
};
constexpr SeedCase kSeeds[] = {
    {1, 2},  {2, 3},  {3, 4},  {4, 5},  {5, 6},  {6, 7},  {7, 8},  {8, 8},
    {9, 9},  {10, 9}, {11, 10}, {12, 10}, {13, 11}, {14, 12}, {15, 12}, {16, 6},
    {17, 7}, {18, 5}, {19, 10}, {20, 11}, {21, 8}, {22, 9}, {23, 12}, {24, 4},
};

// The general-path modes below kGeneral turn pairwise colouring of small
// levels off, so every level with two or more exact classes goes through a
// class-level grouping strategy; each is forced in turn.
enum class Mode {
  kDirect,
  kGeneral,
  kPathConditioned,
  kLargestFirst,
  kClassesDefaultChoice,
  kClassesForcedOverlap,
  kClassesTsidRanges,
  kClassesTsidRangesAuto,
  kClassesPointwiseNoOverlayCache,
  kClassesPathConditioned,
};
constexpr Mode kAllModes[] = {Mode::kDirect,
                              Mode::kGeneral,
                              Mode::kPathConditioned,
                              Mode::kLargestFirst,
                              Mode::kClassesDefaultChoice,
                              Mode::kClassesForcedOverlap,
                              Mode::kClassesTsidRanges,
                              Mode::kClassesTsidRangesAuto,
                              Mode::kClassesPointwiseNoOverlayCache,
                              Mode::kClassesPathConditioned};

DWA run(Mode mode, DWA dwa) {
  switch (mode) {
    case Mode::kDirect:
      return weighted_dwa_minimize(std::move(dwa), false, false);
    case Mode::kGeneral: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      return weighted_dwa_minimize(std::move(dwa), false, false);
    }
    case Mode::kPathConditioned: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv check("QUORVEL_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS", "");
      return weighted_dwa_minimize(std::move(dwa), false, true);
    }
    case Mode::kLargestFirst: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      return weighted_dwa_minimize(std::move(dwa), true, false);
    }
    case Mode::kClassesDefaultChoice: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      return weighted_dwa_minimize(std::move(dwa), false, false);
    }
    case Mode::kClassesForcedOverlap: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      ScopedEnv force("QUORVEL_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "1");
      return weighted_dwa_minimize(std::move(dwa), false, false);
    }
    case Mode::kClassesTsidRanges: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      ScopedEnv ranges("QUORVEL_POINTWISE_TSID_RANGES", "1");
      return weighted_dwa_minimize(std::move(dwa), true, false);
    }
    case Mode::kClassesTsidRangesAuto: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      ScopedEnv ranges("QUORVEL_POINTWISE_TSID_RANGES", "auto");
      ScopedEnv slots("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "2");
      return weighted_dwa_minimize(std::move(dwa), false, false);
    }
    case Mode::kClassesPointwiseNoOverlayCache: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      ScopedEnv slots("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "0");
      ScopedEnv rebuild("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", "off");
      return weighted_dwa_minimize(std::move(dwa), true, false);
    }
    case Mode::kClassesPathConditioned: {
      ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
      ScopedEnv check("QUORVEL_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS", "");
      return weighted_dwa_minimize(std::move(dwa), false, true);
    }
  }
  return dwa;
}

TEST(MinimizeAcyclicDifferential, RandomDwasKeepTheirWeightedLanguage) {
  std::size_t live = 0, shrunk = 0;
  for (const Mode mode : kAllModes) {
    for (const SeedCase& c : kSeeds) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " seed " +
                   std::to_string(c.seed));
      const DWA input = random_dwa(c.seed, c.num_states);
      const DWA result = run(mode, input.clone());
      EXPECT_EQ(first_difference(input, result), "") << input.debug_string() << "\n"
                                                      << result.debug_string();
      EXPECT_LE(result.num_states(), input.num_states());
      EXPECT_TRUE(result.is_acyclic());
      if (!first_difference(input, DWA()).empty()) ++live;
      if (result.num_states() < input.num_states()) ++shrunk;
    }
  }
  // The generator must produce live automata that leave room to merge, or
  // the comparisons above would prove little.
  EXPECT_GT(live, std::size(kAllModes) * std::size(kSeeds) * 3 / 4);
  EXPECT_GT(shrunk, std::size(kAllModes) * std::size(kSeeds) / 2);
}

TEST(MinimizeAcyclicDifferential, TwoCopiesShrinkToOne) {
  for (const Mode mode : {Mode::kDirect, Mode::kGeneral, Mode::kClassesDefaultChoice,
                          Mode::kClassesForcedOverlap, Mode::kClassesTsidRanges}) {
    for (const SeedCase& c : kSeeds) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " seed " +
                   std::to_string(c.seed));
      const DWA sub = random_dwa(c.seed, c.num_states);
      const DWA sub_min = run(mode, sub.clone());
      const DWA twice = doubled(sub);
      const DWA result = run(mode, twice.clone());
      EXPECT_EQ(first_difference(twice, result), "");
      // An empty sub-language leaves only the empty automaton.
      const bool sub_dead = first_difference(sub, DWA()).empty();
      EXPECT_EQ(result.num_states(), sub_dead ? 1u : sub_min.num_states() + 1);
    }
  }
}

// ---- Large levels ---------------------------------------------------------------

// A weight over TSIDs 0..339 and tokens 0..3 of one of several shapes: long
// TSID spans (more than 256 TSIDs, so the overlap grouping probes broadly),
// short spans, single points, and now and then FULL. Token ranges always
// hold tokens 1 and 2, and long spans all share TSIDs 40..299, so products
// along paths seldom die and most states stay live.
Weight random_wide_weight(std::mt19937& rng, bool allow_full) {
  const std::uint32_t kind = allow_full ? rng() % 10 : 1 + rng() % 9;
  if (kind == 0) return Weight::full();
  RangeSet tokens = RangeSet::single(rng() % 2, 2 + rng() % 2);
  std::uint32_t first, last;
  if (kind <= 5) {
    first = rng() % 40;
    last = 299 + rng() % 40;
  } else if (kind <= 8) {
    first = 40 + rng() % 250;
    last = first + rng() % 10;
  } else {
    first = last = 40 + rng() % 260;
  }
  return Weight::from_range(first, last, std::move(tokens));
}

// `layers` layers of `width` states behind a start state that enters every
// state of the first layer. Each state follows one of `prototypes`
// behaviours of its layer (final weight, and per label a weight and the
// prototype of the target), with the target drawn among the next layer's
// states of that prototype; a third of the states deviate in one weight
// or drop one transition. So a level holds many exact duplicates (which the
// exact classes merge) and many near-duplicates whose domains overlap in
// part (which only the grouping strategies can merge or keep apart).
DWA layered_dwa(std::uint32_t seed, std::uint32_t layers, std::uint32_t width,
                std::uint32_t prototypes, bool allow_full) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(random_wide_weight(rng, allow_full));
  const auto pick = [&] { return pool[rng() % pool.size()]; };
  struct Edge {
    Label label;
    Weight weight;
    std::uint32_t target_prototype;
  };
  struct Prototype {
    std::optional<Weight> final_weight;
    std::vector<Edge> edges;
  };
  DWA dwa;
  const auto state_at = [width](std::uint32_t layer, std::uint32_t i) {
    return static_cast<StateId>(1 + layer * width + i);
  };
  for (std::uint32_t i = 0; i < layers * width; ++i) dwa.add_state();
  for (std::uint32_t i = 0; i < width; ++i) {
    dwa.set_transition(0, static_cast<Label>(i), state_at(0, i), Weight::full());
  }
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    const bool last = layer + 1 == layers;
    std::vector<Prototype> protos(prototypes);
    for (Prototype& p : protos) {
      if (last || rng() % 2 == 0) p.final_weight = pick();
      if (last) continue;
      for (const Label l : kLabels) {
        if (rng() % 2 == 0) {
          p.edges.push_back(Edge{l, pick(), static_cast<std::uint32_t>(rng() % prototypes)});
        }
      }
    }
    for (std::uint32_t i = 0; i < width; ++i) {
      const StateId q = state_at(layer, i);
      Prototype p = protos[i % prototypes];
      if (rng() % 3 == 0) {
        if (!p.edges.empty() && rng() % 2 == 0) {
          p.edges.erase(p.edges.begin() + rng() % p.edges.size());
        } else if (!p.edges.empty()) {
          p.edges[rng() % p.edges.size()].weight = pick();
        } else {
          p.final_weight = pick();
        }
      }
      if (p.final_weight.has_value()) dwa.set_final_weight(q, *p.final_weight);
      for (const Edge& e : p.edges) {
        const std::uint32_t k = rng() % (width / prototypes);
        dwa.set_transition(q, e.label, state_at(layer + 1, e.target_prototype + k * prototypes),
                           e.weight);
      }
    }
  }
  return dwa;
}

void expect_equivalent(const DWA& a, const DWA& b) {
  const auto r = exact_weighted_dwa_equivalence(a, b);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value()) << "differ on " << format_label_path(**r);
}

TEST(MinimizeAcyclicDifferential, LargeLayeredDwasKeepTheirLanguageUnderEveryStrategy) {
  struct StrategyCase {
    Mode mode;
    // The profile line of the strategy that must run on some wide level
    // when no weight is FULL (a FULL weight makes the pointwise strategies
    // decline, and the overlap-indexed grouping takes over).
    const char* line;
  };
  const StrategyCase strategies[] = {
      {Mode::kGeneral, "[weighted_dwa_minimize_pointwise] "},
      {Mode::kLargestFirst, "[weighted_dwa_minimize_pointwise] "},
      {Mode::kClassesDefaultChoice, "[weighted_dwa_minimize_pointwise] "},
      {Mode::kClassesPointwiseNoOverlayCache, "[weighted_dwa_minimize_pointwise] "},
      {Mode::kClassesForcedOverlap, "[weighted_dwa_minimize_hybrid_detail] "},
      {Mode::kClassesTsidRanges, "[weighted_dwa_minimize_pointwise_ranges] "},
      {Mode::kClassesTsidRangesAuto, "[weighted_dwa_minimize_pointwise_ranges"},
  };
  for (const bool allow_full : {true, false}) {
    const DWA input = layered_dwa(7, 6, 800, 25, allow_full);
    ASSERT_EQ(input.num_states(), 4801u);
    for (const StrategyCase& c : strategies) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) +
                   (allow_full ? " with FULL" : " without FULL"));
      ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
      testing::internal::CaptureStderr();
      const DWA result = run(c.mode, input.clone());
      const std::string err = testing::internal::GetCapturedStderr();
      // The wide levels must reach a class-level strategy, or this test
      // would only repeat the small ones.
      EXPECT_NE(err.find("[weighted_dwa_minimize_hybrid_shape] "), std::string::npos);
      if (!allow_full) {
        EXPECT_NE(err.find(c.line), std::string::npos) << c.line;
      }
      expect_equivalent(input, result);
      EXPECT_LT(result.num_states(), input.num_states() / 3);
      EXPECT_TRUE(result.is_acyclic());
    }
  }
}

// A wide level of states that all behave alike where their domains overlap
// (a point weight at TSID i % 7 into one sink): the minimal result is start,
// one middle state and the sink, whatever strategy groups the level. The
// level is wide enough for group summaries to be built and rebuilt.
TEST(MinimizeAcyclic, WideAgreeingLevelShrinksToThreeStatesUnderEveryStrategy) {
  DWA dwa;
  const StateId sink = dwa.add_state();
  dwa.set_final_weight(sink, Weight::full());
  for (std::uint32_t i = 0; i < 1200; ++i) {
    const StateId mid = dwa.add_state();
    dwa.set_transition(0, static_cast<Label>(i), mid, Weight::full());
    dwa.set_transition(mid, 0, sink, Weight::point(i % 7, RangeSet::single(0, i % 5)));
  }
  for (const Mode mode : {Mode::kGeneral, Mode::kClassesForcedOverlap, Mode::kClassesTsidRanges,
                          Mode::kClassesTsidRangesAuto, Mode::kClassesPointwiseNoOverlayCache}) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
    const DWA result = run(mode, dwa.clone());
    expect_equivalent(dwa, result);
    EXPECT_EQ(result.num_states(), 3u);
  }
}

// ---- Cases with a known result ---------------------------------------------

// A chain start -a-> ... -a-> final with k parallel identical branches in
// the middle: the branches must merge into the chain.
DWA parallel_branches(std::uint32_t branches, Weight w) {
  DWA dwa;
  const StateId sink = dwa.add_state();
  dwa.set_final_weight(sink, Weight::full());
  for (std::uint32_t b = 0; b < branches; ++b) {
    const StateId mid = dwa.add_state();
    dwa.set_transition(0, static_cast<Label>(b), mid, w);
    dwa.set_transition(mid, 7, sink, w);
  }
  return dwa;
}

TEST(MinimizeAcyclic, ParallelIdenticalBranchesMerge) {
  const Weight w = Weight::point(1, RangeSet::single(2, 3));
  for (const std::uint32_t branches : {1u, 2u, 5u, 70u, 200u}) {
    SCOPED_TRACE(branches);
    const DWA input = parallel_branches(branches, w);
    const DWA result = minimize_weighted_dwa(input.clone());
    EXPECT_EQ(result.num_states(), 3u);
    EXPECT_EQ(first_difference(input, result), "");
  }
}

TEST(MinimizeAcyclic, EmptyAndCyclicInputsComeBackUnchanged) {
  // A DWA without states: built from parts, since DWA() has one state.
  DWA none = DWA::from_parts({}, 0, false);
  EXPECT_EQ(minimize_weighted_dwa(std::move(none)).num_states(), 0u);
  for (const bool direct_off : {false, true}) {
    std::optional<ScopedEnv> env;
    if (direct_off) env.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    DWA cyclic;
    const StateId s1 = cyclic.add_state();
    const StateId s2 = cyclic.add_state();
    cyclic.set_transition(0, 1, s1, Weight::full());
    cyclic.set_transition(s1, 2, 0, Weight::full());
    cyclic.set_transition(0, 3, s2, Weight::full());
    cyclic.set_transition(s2, 3, s1, Weight::full());
    cyclic.set_final_weight(s1, Weight::full());
    const std::string before = cyclic.debug_string();
    const DWA result = minimize_weighted_dwa(std::move(cyclic));
    EXPECT_EQ(result.num_states(), 3u);
    EXPECT_EQ(result.states()[2].transitions.size(), 1u);
  }
}

TEST(MinimizeAcyclic, DeadStartGivesOneEmptyState) {
  for (const bool direct_off : {false, true}) {
    std::optional<ScopedEnv> env;
    if (direct_off) env.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    DWA dwa;
    const StateId s1 = dwa.add_state();
    dwa.set_transition(0, 1, s1, Weight::full());
    dwa.set_final_weight(s1, Weight::empty());
    const DWA result = minimize_weighted_dwa(std::move(dwa));
    ASSERT_EQ(result.num_states(), 1u);
    EXPECT_EQ(result.start_state(), 0u);
    EXPECT_TRUE(result.states()[0].transitions.empty());
    EXPECT_FALSE(result.states()[0].final_weight.has_value());
  }
}

TEST(MinimizeAcyclic, UnreachableAndDeadStatesLeaveNoTrace) {
  DWA dwa;
  const StateId live = dwa.add_state();
  const StateId dead = dwa.add_state();
  const StateId unreachable = dwa.add_state();
  dwa.set_transition(0, 1, live, Weight::full());
  dwa.set_transition(0, 2, dead, Weight::full());
  dwa.set_final_weight(live, Weight::full());
  dwa.set_transition(unreachable, 1, live, Weight::full());
  dwa.set_final_weight(unreachable, Weight::full());
  for (const bool direct_off : {false, true}) {
    std::optional<ScopedEnv> env;
    if (direct_off) env.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    const DWA result = minimize_weighted_dwa(dwa.clone());
    ASSERT_EQ(result.num_states(), 2u);
    const DwaRowMap& row = result.states()[result.start_state()].transitions.map();
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.entries()[0].label, 1);
  }
}

// A level of height 1 with `width` states decides between the direct path
// (at most 64) and the general path; the height-0 level has no such limit.
// Pushing moves every middle weight onto the start's transitions, after which
// all middles behave alike and merge, so both paths give three states.
TEST(MinimizeAcyclic, WideLevelsChooseThePathAndAgree) {
  struct Case {
    std::uint32_t width;
    bool direct;
  };
  for (const Case c : {Case{64, true}, Case{65, false}, Case{150, false}}) {
    SCOPED_TRACE(c.width);
    DWA dwa;
    const StateId sink = dwa.add_state();
    dwa.set_final_weight(sink, Weight::full());
    for (std::uint32_t i = 0; i < c.width; ++i) {
      const StateId mid = dwa.add_state();
      dwa.set_transition(0, static_cast<Label>(i), mid, Weight::full());
      dwa.set_transition(mid, 0, sink, Weight::point(i % 7, RangeSet::single(0, i % 5)));
    }
    ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
    testing::internal::CaptureStderr();
    const DWA result = minimize_weighted_dwa(dwa.clone());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[weighted_dwa_minimize_small_direct]") != std::string::npos, c.direct);
    EXPECT_EQ(err.find("[weighted_dwa_minimize] ") != std::string::npos, !c.direct);
    EXPECT_EQ(first_difference(dwa, result), "");
    EXPECT_EQ(result.num_states(), 3u);
  }
}

// Many sinks at height 0 with different final weights: the direct path is
// not stopped by the level's size, and the sinks merge into one state whose
// final weight is the union.
TEST(MinimizeAcyclic, ManySinksMergeIntoOne) {
  for (const bool direct_off : {false, true}) {
    std::optional<ScopedEnv> env;
    if (direct_off) env.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    DWA dwa;
    for (std::uint32_t i = 0; i < 100; ++i) {
      const StateId s = dwa.add_state();
      dwa.set_transition(0, static_cast<Label>(i), s, Weight::full());
      dwa.set_final_weight(s, Weight::point(i, RangeSet::single(1, 1)));
    }
    const DWA result = minimize_weighted_dwa(dwa.clone());
    EXPECT_EQ(first_difference(dwa, result), "");
    EXPECT_EQ(result.num_states(), 2u);
  }
}

// Former fault: two states whose residuals are both FULL were compared on
// FULL's stored sentinel entry only, so different final weights "agreed"
// and the states merged, widening both languages.
TEST(MinimizeAcyclic, FullResidualsWithDifferentFinalsStayApart) {
  for (const bool direct_off : {false, true}) {
    std::optional<ScopedEnv> env;
    if (direct_off) env.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    DWA dwa;
    const StateId sink = dwa.add_state();
    const StateId q = dwa.add_state();
    const StateId r = dwa.add_state();
    dwa.set_final_weight(sink, Weight::full());
    dwa.set_final_weight(q, Weight::point(0, RangeSet::single(1, 1)));
    dwa.set_final_weight(r, Weight::point(0, RangeSet::single(2, 2)));
    dwa.set_transition(q, 0, sink, Weight::full());
    dwa.set_transition(r, 0, sink, Weight::full());
    dwa.set_transition(0, 1, q, Weight::full());
    dwa.set_transition(0, 2, r, Weight::full());
    const DWA result = minimize_weighted_dwa(dwa.clone());
    EXPECT_EQ(first_difference(dwa, result), "");
    EXPECT_EQ(result.num_states(), 4u);
  }
}

TEST(MinimizeAcyclic, ProfileLinesDoNotChangeTheResult) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "0");
  const DWA input = random_dwa(5, 9);
  testing::internal::CaptureStderr();
  const DWA direct = minimize_weighted_dwa(input.clone());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quorvel/profile][weighted_dwa_minimize_small_direct] input_states=9 "),
            std::string::npos)
      << err;
  ScopedEnv off("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  testing::internal::CaptureStderr();
  const DWA general = minimize_weighted_dwa(input.clone());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quorvel/profile][weighted_dwa_minimize] input_states=9 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][weighted_dwa_minimize_push] states=9 "),
            std::string::npos);
  EXPECT_EQ(first_difference(direct, general), "");
}

TEST(MinimizeAcyclic, IfAcyclicEntriesLeaveCyclicDwasAlone) {
  DWA cyclic;
  cyclic.set_transition(0, 1, 0, Weight::full());
  cyclic.set_final_weight(0, Weight::full());
  const DWA same = minimize_dwa_if_acyclic(std::move(cyclic));
  EXPECT_EQ(same.states()[0].transitions.size(), 1u);
  const DWA input = random_dwa(3, 7);
  EXPECT_EQ(first_difference(input, minimize_dwa_if_acyclic_path_conditioned(input.clone())), "");
  EXPECT_EQ(first_difference(input, minimize_dwa_if_acyclic_with_option(input.clone(), true)), "");
}

TEST(MinimizeAcyclic, MergeStateIntoPendingDropsUnclassedTargets) {
  DWA dwa;
  const StateId a = dwa.add_state();
  const StateId b = dwa.add_state();
  dwa.set_transition(0, 1, a, Weight::full());
  dwa.set_transition(0, 2, b, Weight::full());
  dwa.set_transition(0, 3, a, Weight::empty());
  dwa.set_final_weight(0, Weight::full());
  const std::vector<std::uint32_t> class_map = {UINT32_MAX, 4, UINT32_MAX};
  std::vector<PendingState> pending(2);
  merge_state_into_pending(0, 1, dwa, class_map, pending);
  EXPECT_TRUE(pending[0].transitions.empty());
  ASSERT_EQ(pending[1].transitions.size(), 1u);
  EXPECT_EQ(pending[1].transitions.at(1).target, 4u);
  EXPECT_EQ(pending[1].final_weights.size(), 1u);
  EXPECT_THROW(merge_state_into_pending(0, 2, dwa, class_map, pending), base::FatalError);
}

}  // namespace
}  // namespace quorvel::weighted_automata
