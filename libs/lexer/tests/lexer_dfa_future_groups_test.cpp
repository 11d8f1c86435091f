// Strict future groups of a lexer DFA: the documented edge cases as rows,
// and every branch (epsilon, one group, condensation) compared with the
// definition (groups accepted after at least one byte) on random DFAs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;
using testing::members;

std::vector<std::set<uint32_t>> futures_of(const LexerDfa& dfa) {
  std::vector<std::set<uint32_t>> out;
  for (const LexerDfaState& s : dfa.states()) out.push_back(members(s.possible_future_group_ids));
  return out;
}

TEST(FutureGroups, EdgeCases) {
  using Sets = std::vector<std::set<uint32_t>>;
  struct Case {
    const char* name;
    LexerDfa dfa;
    Sets expected;
  };
  Case cases[] = {
      // An accepting dead end has nothing left to accept, whatever the
      // group count (the one-group branch and the condensation agree).
      {"accepting_leaf_one_group", make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}), {{0}, {}}},
      {"accepting_leaf_two_groups", make_dfa(2, 2, {{0, 'a', 1}}, {{1, 1}}), {{1}, {}}},
      // A self loop brings the state back to its own groups.
      {"self_loop_keeps_own_groups", make_dfa(1, 2, {{0, 'a', 0}}, {{0, 1}}), {{1}}},
      {"self_loop_one_group", make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}}), {{0}}},
      // A two-state cycle: both see each other's groups and their own.
      {"two_cycle", make_dfa(2, 2, {{0, 'a', 1}, {1, 'b', 0}}, {{0, 0}, {1, 1}}),
       {{0, 1}, {0, 1}}},
      // With epsilon edges: only the byte successor's groups count.
      {"epsilon_dfa_successor_groups",
       make_dfa(3, 2, {{0, 'a', 1}}, {{0, 0}, {1, 1}}, {{2, 0}}), {{1}, {}, {1}}},
      // Epsilons after the byte count too; epsilons before it are free.
      {"epsilon_after_byte", make_dfa(3, 2, {{0, 'a', 1}}, {{2, 0}}, {{1, 2}}), {{0}, {}, {}}},
      {"no_groups", make_dfa(2, 0, {{0, 'a', 1}}), {{}, {}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LexerDfa before = c.dfa.clone();
    c.dfa.recompute_future_groups();
    EXPECT_EQ(futures_of(c.dfa), c.expected);
    for (uint32_t s = 0; s < c.dfa.num_states(); ++s) {
      EXPECT_EQ(c.dfa.state(s).possible_future_group_ids.len(), c.dfa.num_groups());
      // Nothing but the future sets changes.
      EXPECT_EQ(c.dfa.state(s).transitions, before.state(s).transitions);
      EXPECT_EQ(c.dfa.state(s).epsilons, before.state(s).epsilons);
      EXPECT_EQ(c.dfa.state(s).finalizers, before.state(s).finalizers);
    }
  }
}

TEST(FutureGroups, EmptyDfaUnchanged) {
  LexerDfa dfa;
  dfa.set_num_groups(2);
  dfa.recompute_future_groups();
  EXPECT_EQ(dfa.num_states(), 0u);
}

TEST(FutureGroups, MatchesDefinitionOnRandomDfas) {
  struct Shape {
    const char* name;
    testing::RandomDfaShape shape;
  };
  const Shape shapes[] = {
      {"one_group", {12, 1, 2, 0.4, 0.2, 0.0, false}},
      {"three_groups", {14, 3, 3, 0.4, 0.2, 0.0, false}},
      {"seventy_groups_two_words", {10, 70, 2, 0.4, 0.05, 0.0, false}},
      {"acyclic", {15, 2, 3, 0.5, 0.3, 0.0, true}},
      {"epsilons", {12, 2, 2, 0.3, 0.2, 0.4, false}},
      {"epsilons_one_group", {12, 1, 2, 0.3, 0.2, 0.4, false}},
      {"no_groups", {8, 0, 2, 0.5, 0.0, 0.0, false}},
  };
  std::mt19937_64 rng(4242);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < 150; ++round) {
      LexerDfa dfa = testing::random_dfa(rng, s.shape);
      const auto expected = testing::slow_strict_futures(dfa);
      dfa.recompute_future_groups();
      ASSERT_EQ(futures_of(dfa), expected) << dfa.debug_string();
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
