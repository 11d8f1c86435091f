// Lexer DFA minimization: the documented edge cases as rows, group
// semantics checked against simulation of the original on random inputs,
// and minimality checked against a slow Moore fixed point where the drivers
// promise it (acyclic DFAs, and DFAs that take the refinement path).
#include "quorvel/lexer/lexer_dfa_minimize.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;
using testing::make_dfa;
using StateMap = LexerDfa::StateMap;
constexpr uint32_t kDropped = std::numeric_limits<uint32_t>::max();

// Same moves, epsilons and finalizers; future sets ignored.
bool same_structure(const LexerDfa& a, const LexerDfa& b) {
  if (a.num_states() != b.num_states()) return false;
  for (uint32_t s = 0; s < a.num_states(); ++s) {
    if (a.state(s).transitions != b.state(s).transitions ||
        a.state(s).epsilons != b.state(s).epsilons ||
        a.state(s).finalizers != b.state(s).finalizers) {
      return false;
    }
  }
  return true;
}

TEST(LexerDfaMinimize, SignatureTestOnMinimalAcyclicDfa) {
  // 0 -a-> 1, 0 -b-> 2, 2 -c-> 1; 1 accepts group 0.
  const LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'c', 1}}, {{1, 0}});
  const SignatureOutcome outcome = dfa.signature_classes(dfa.finalizer_partition().block_of);
  EXPECT_EQ(outcome.kind, SignatureOutcome::Kind::kAlreadyMinimal);
  // DFS post-order: 1 finishes first, then 2, then 0.
  EXPECT_EQ(outcome.blocks, (std::vector<std::vector<uint32_t>>{{1}, {2}, {0}}));

  auto [result, map] = dfa.minimized();
  EXPECT_EQ(map, (StateMap{0, 2, 1}));
  const LexerDfa expected = make_dfa(3, 1, {{0, 'a', 2}, {0, 'b', 1}, {1, 'c', 2}}, {{2, 0}});
  EXPECT_TRUE(same_structure(result, expected)) << result.debug_string();
  EXPECT_TRUE(same_structure(LexerDfa::minimize(dfa.clone()), expected));
}

TEST(LexerDfaMinimize, SignatureVerdicts) {
  struct Case {
    const char* name;
    LexerDfa dfa;
    SignatureOutcome::Kind kind;
  };
  Case cases[] = {
      {"equal_leaves_merge", make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}}, {{1, 0}, {2, 0}}),
       SignatureOutcome::Kind::kMerged},
      {"self_loop_is_undecided", make_dfa(2, 1, {{0, 'a', 1}, {1, 'a', 1}}, {{1, 0}}),
       SignatureOutcome::Kind::kUndecided},
      // Distinct signatures on a two-state cycle are trusted.
      {"long_cycle_passes", make_dfa(3, 1, {{0, 'x', 1}, {1, 'x', 2}, {2, 'x', 1}}, {{1, 0}}),
       SignatureOutcome::Kind::kAlreadyMinimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dfa.signature_classes(c.dfa.finalizer_partition().block_of).kind, c.kind);
  }
}

TEST(LexerDfaMinimize, DriverEdgeCases) {
  // One epsilon edge: nothing merges, only futures are recomputed.
  {
    SCOPED_TRACE("epsilon_dfa");
    LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}}, {{1, 0}, {2, 0}}, {{0, 1}});
    LexerDfa result = LexerDfa::minimize(dfa.clone());
    EXPECT_TRUE(same_structure(result, dfa));
    EXPECT_EQ(result.state(0).possible_future_group_ids, BitSet::from_indices(1, {0}));
    auto [copy, map] = dfa.minimized();
    EXPECT_EQ(copy, dfa);
    EXPECT_EQ(map, (StateMap{0, 1, 2}));
    EXPECT_EQ(dfa.minimized_dfa(), dfa);
  }
  {
    SCOPED_TRACE("one_state");
    LexerDfa dfa = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
    LexerDfa result = LexerDfa::minimize(dfa.clone());
    EXPECT_TRUE(same_structure(result, dfa));
    EXPECT_EQ(result.state(0).possible_future_group_ids, BitSet::from_indices(1, {0}));
  }
  {
    SCOPED_TRACE("no_states");
    EXPECT_EQ(LexerDfa::minimize(LexerDfa()), LexerDfa());
    auto [copy, map] = LexerDfa().minimized();
    EXPECT_EQ(copy.num_states(), 0u);
    EXPECT_TRUE(map.empty());
  }
  {
    // States 0 and 2 are equivalent, but the signature shortcut trusts
    // distinct signatures on a DFA without a self loop.
    SCOPED_TRACE("cycle_kept_by_shortcut");
    const LexerDfa dfa = make_dfa(3, 1, {{0, 'x', 1}, {1, 'x', 2}, {2, 'x', 1}}, {{1, 0}});
    EXPECT_EQ(LexerDfa::minimize(dfa.clone()).num_states(), 3u);
  }
  {
    SCOPED_TRACE("equal_leaves_merge");
    const LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}}, {{1, 0}, {2, 0}});
    const LexerDfa result = LexerDfa::minimize(dfa.clone());
    ASSERT_EQ(result.num_states(), 2u);
    EXPECT_EQ(result.transition(0, 'a'), result.transition(0, 'b'));
    auto [copy, map] = dfa.minimized();
    EXPECT_EQ(map[1], map[2]);
    EXPECT_EQ(copy.num_states(), 2u);
  }
  {
    SCOPED_TRACE("unreachable_state");
    const LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {2, 'a', 1}}, {{1, 0}});
    auto [copy, map] = dfa.minimized();
    EXPECT_EQ(map, (StateMap{0, 1, kDropped}));
    EXPECT_EQ(copy.num_states(), 2u);
    EXPECT_EQ(LexerDfa::minimize(dfa.clone()).num_states(), 2u);  // 0 and 2 merge
    // An unreachable state unlike every other: minimize keeps it.
    const LexerDfa island = make_dfa(3, 1, {{0, 'a', 1}, {2, 'q', 2}}, {{1, 0}});
    EXPECT_EQ(LexerDfa::minimize(island.clone()).num_states(), 3u);
    EXPECT_EQ(island.minimized().second, (StateMap{0, 1, kDropped}));
  }
}

TEST(LexerDfaMinimize, QuotientByPartitionWithLiveMask) {
  // 0 -a-> 1, 0 -b-> 2, 2 -a-> 2; only state 1 is live.
  LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'a', 2}}, {{1, 0}});
  const bool live[] = {true, true, false};
  auto [result, map] = LexerDfa::quotient_by_partition(
      std::move(dfa), {{2}, {1}, {}, {0}}, std::span<const bool>(live));
  // Block of state 0 moves to the front; the empty block is dropped.
  EXPECT_EQ(map, (StateMap{0, 1, 2}));
  EXPECT_EQ(result.state(0).possible_future_group_ids, BitSet::from_indices(1, {0}));
  EXPECT_EQ(result.state(2).possible_future_group_ids, BitSet(1));
  EXPECT_EQ(result.transition(0, 'b'), 2u);
}

TEST(LexerDfaMinimize, MissingRepresentativeIsFatal) {
  // State 1 listed twice: the later block claims it, the earlier is empty-handed.
  LexerDfa dfa = make_dfa(2, 0, {});
  EXPECT_EQ(fatal_text([&] { (void)LexerDfa::quotient_by_partition(std::move(dfa), {{0}, {1}, {1}}); }),
            "partition representative missing");
}

// Group semantics: along any input, the minimized DFA dies at the same
// point, accepts the same groups and reports the same (strict) futures as
// the original with its futures recomputed.
TEST(LexerDfaMinimize, PreservesGroupSemanticsOnRandomDfas) {
  struct Shape {
    const char* name;
    testing::RandomDfaShape shape;
  };
  const Shape shapes[] = {
      {"one_group_cyclic", {12, 1, 2, 0.7, 0.3, 0.0, false}},
      {"two_groups_cyclic", {16, 2, 3, 0.7, 0.25, 0.0, false}},
      {"acyclic", {18, 2, 2, 0.8, 0.3, 0.0, true}},
      {"dense_complete", {10, 1, 2, 1.0, 0.4, 0.0, false}},
      {"no_groups", {8, 0, 2, 0.7, 0.0, 0.0, false}},
  };
  std::mt19937_64 rng(99173);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < 150; ++round) {
      const LexerDfa dfa = testing::random_dfa(rng, s.shape);
      LexerDfa reference = dfa.clone();
      reference.recompute_future_groups();
      const LexerDfa via_minimize = LexerDfa::minimize(dfa.clone());
      auto [via_reachable, map] = dfa.minimized();
      const LexerDfa via_minimized_dfa = dfa.minimized_dfa();
      EXPECT_EQ(via_minimized_dfa, via_reachable);
      ASSERT_EQ(map.size(), dfa.num_states());
      for (int walk = 0; walk < 40; ++walk) {
        std::vector<uint8_t> input(rng() % 8);
        for (uint8_t& b : input) b = static_cast<uint8_t>('a' + rng() % (s.shape.num_bytes + 1));
        const auto expected = testing::observe(reference, input);
        ASSERT_EQ(testing::observe(via_minimize, input), expected) << dfa.debug_string();
        ASSERT_EQ(testing::observe(via_reachable, input), expected) << dfa.debug_string();
      }
      // The map sends each reachable state to a state that behaves alike:
      // same accepted groups.
      for (uint32_t q = 0; q < dfa.num_states(); ++q) {
        if (map[q] == kDropped) continue;
        EXPECT_EQ(via_reachable.state(map[q]).finalizers, dfa.state(q).finalizers);
      }
    }
  }
}

// Minimality where it is promised: acyclic DFAs (signatures are exact) and
// DFAs with a self loop at the start (the full refinement runs).
TEST(LexerDfaMinimize, MinimalOnRandomDfas) {
  struct Shape {
    const char* name;
    testing::RandomDfaShape shape;
    bool add_start_self_loop;
  };
  const Shape shapes[] = {
      {"acyclic", {18, 2, 2, 0.8, 0.3, 0.0, true}, false},
      {"acyclic_one_group", {14, 1, 3, 0.6, 0.4, 0.0, true}, false},
      {"cyclic_refined", {14, 2, 2, 0.8, 0.3, 0.0, false}, true},
      {"cyclic_complete_refined", {10, 1, 2, 1.0, 0.5, 0.0, false}, true},
  };
  std::mt19937_64 rng(31337);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < 150; ++round) {
      LexerDfa dfa = testing::random_dfa(rng, s.shape);
      if (s.add_start_self_loop) dfa.set_transition(0, 'z', 0);
      const std::vector<uint32_t> classes = testing::slow_classes(dfa);
      std::set<uint32_t> all(classes.begin(), classes.end());
      std::set<uint32_t> reachable_classes;
      std::vector<char> seen(dfa.num_states(), 0);
      std::vector<uint32_t> stack{0};
      seen[0] = 1;
      while (!stack.empty()) {
        const uint32_t q = stack.back();
        stack.pop_back();
        reachable_classes.insert(classes[q]);
        for (const LexerTransition& tr : dfa.state(q).transitions) {
          if (!seen[tr.target]) {
            seen[tr.target] = 1;
            stack.push_back(tr.target);
          }
        }
      }
      EXPECT_EQ(LexerDfa::minimize(dfa.clone()).num_states(), all.size()) << dfa.debug_string();
      EXPECT_EQ(dfa.minimized().first.num_states(), reachable_classes.size())
          << dfa.debug_string();
    }
  }
}

TEST(LexerDfaMinimize, NumberingIsDeterministic) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    const LexerDfa dfa = testing::random_dfa(rng, {16, 2, 2, 0.7, 0.3, 0.0, false});
    EXPECT_EQ(LexerDfa::minimize(dfa.clone()), LexerDfa::minimize(dfa.clone()));
    EXPECT_EQ(dfa.minimized().second, dfa.minimized().second);
  }
}

}  // namespace
}  // namespace quorvel::lexer
