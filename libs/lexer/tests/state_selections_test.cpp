// Tests of the per-state summaries and relation rows: the documented edge
// cases as case tables, and successor lists and relation composition
// against brute-force models on seeded random inputs.
#include "quorvel/lexer/state_selections.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::BitSet;
using base::FatalError;

TEST(StateSelectionsTest, MarkedSuccessors) {
  LexerDfa dfa = testing::make_dfa(4, 1, {{0, 'a', 1}, {1, 'a', 2}, {1, 'b', 3}}, {},
                                   {{2, 3}});
  const std::vector<uint8_t> marks{0, 0, 0, 1};
  // State 2 reaches 3 only by epsilon; state 3 has no moves.
  EXPECT_EQ(states_with_marked_successor(dfa.states(), marks),
            (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_THROW(states_with_marked_successor(dfa.states(), std::vector<uint8_t>{0, 0}),
               FatalError);
}

TEST(StateSelectionsTest, GroupZeroFlags) {
  LexerDfa dfa = testing::make_dfa(3, 2, {}, {{0, 1}, {1, 0}, {2, 0}, {2, 1}});
  EXPECT_EQ(group_zero_flags(dfa, 0, 3), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(group_zero_flags(dfa, 1, 2), (std::vector<uint8_t>{1}));
  EXPECT_TRUE(group_zero_flags(dfa, 3, 3).empty());
  EXPECT_THROW(group_zero_flags(dfa, 0, 4), FatalError);
  LexerDfa no_groups(1);  // empty finalizer domain
  EXPECT_EQ(group_zero_flags(no_groups, 0, 1), (std::vector<uint8_t>{0}));
}

TEST(StateSelectionsTest, SuccessorListsCases) {
  LexerDfa dfa = testing::make_dfa(8, 1, {{0, 'a', 7}, {0, 'b', 3}, {0, 'c', 7}, {0, 'd', 3}});
  EXPECT_EQ(successor_lists(dfa.states())[0], (std::vector<uint64_t>{3, 7}));
  EXPECT_TRUE(successor_lists(dfa.states())[1].empty());

  LexerNfa nfa{LexerNfa::with_states(6), 0};
  nfa.states[0].epsilons = {5};
  nfa.states[0].transitions = {{U8Set::from_bytes(std::string_view("a")), 5},
                               {U8Set::from_bytes(std::string_view("b")), 2}};
  EXPECT_EQ(nfa_successor_lists(nfa.states)[0], (std::vector<uint64_t>{2, 5}));
}

TEST(StateSelectionsTest, SuccessorListsMatchModelOnRandomDfas) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 30; ++round) {
    LexerDfa dfa = testing::random_dfa(
        rng, {.num_states = 40, .num_groups = 1, .num_bytes = 26, .transition_density = 0.5,
              .accept_density = 0.1, .epsilon_density = 0.0, .acyclic = false});
    const auto lists = successor_lists(dfa.states());
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      std::set<uint64_t> expected;
      for (const LexerTransition& t : dfa.state(s).transitions) expected.insert(t.target);
      EXPECT_EQ(lists[s], std::vector<uint64_t>(expected.begin(), expected.end()));
    }
  }
}

TEST(StateSelectionsTest, RelationRowsCases) {
  // first = {(0, 1)}, second = {(1, 2), (1, 3)} over 4 states.
  const StateRelation first = StateRelation::dense(
      {BitSet::from_indices(4, std::vector<uint32_t>{1}), BitSet(4), BitSet(4), BitSet(4)});
  const StateRelation second =
      StateRelation::sparse({0, 0, 2, 2, 2}, {2, 3}, 4);
  const auto composed = compose_relation_rows(first, second, 0, 1);
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(testing::members(composed[0]), (std::set<uint32_t>{2, 3}));
  const auto unioned = union_relation_rows(first, second, 0, 2);
  EXPECT_EQ(testing::members(unioned[0]), (std::set<uint32_t>{1}));
  EXPECT_EQ(testing::members(unioned[1]), (std::set<uint32_t>{2, 3}));
  try {
    compose_relation_rows(first, second, 0, 5);
    FAIL() << "expected a fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "valid relation row");
  }
  EXPECT_THROW(union_relation_rows(first, second, 4, 5), FatalError);
}

TEST(StateSelectionsTest, SparseRelationRowsAreBoundsChecked) {
  // Offsets out of order, past the targets, targets past n.
  const StateRelation r = StateRelation::sparse({0, 2, 1, 9}, {1, 7}, 4);
  EXPECT_EQ(testing::members(*r.row(0)), (std::set<uint32_t>{1}));  // 7 is past n
  EXPECT_FALSE(r.row(1).has_value());
  EXPECT_FALSE(r.row(2).has_value());
  EXPECT_FALSE(r.row(3).has_value());
  // image skips missing rows (sparse) but stops at the first missing one (dense).
  EXPECT_EQ(testing::members(r.image(BitSet::from_indices(4, std::vector<uint32_t>{0, 1, 3}))),
            (std::set<uint32_t>{1}));
  const StateRelation d = StateRelation::dense(
      {BitSet::from_indices(3, std::vector<uint32_t>{0}), BitSet::from_indices(3, std::vector<uint32_t>{2})});
  EXPECT_EQ(testing::members(d.image(BitSet::from_indices(3, std::vector<uint32_t>{1, 2}))),
            (std::set<uint32_t>{2}));
}

TEST(StateSelectionsTest, CompositionMatchesModelOnRandomRelations) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 20; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 70);
    std::vector<std::set<uint32_t>> a(n), b(n);
    std::vector<BitSet> dense_a;
    std::vector<uint32_t> offsets{0};
    std::vector<uint16_t> targets;
    for (uint32_t i = 0; i < n; ++i) {
      BitSet row(n);
      for (uint32_t j = 0; j < n; ++j) {
        if (rng() % 7 == 0) {
          a[i].insert(j);
          row.insert(j);
        }
        if (rng() % 5 == 0) {
          b[i].insert(j);
          targets.push_back(static_cast<uint16_t>(j));
        }
      }
      offsets.push_back(static_cast<uint32_t>(targets.size()));
      dense_a.push_back(std::move(row));
    }
    const StateRelation ra = StateRelation::dense(std::move(dense_a));
    const StateRelation rb = StateRelation::sparse(offsets, targets, n);
    const auto composed = compose_relation_rows(ra, rb, 0, n);
    const auto unioned = union_relation_rows(ra, rb, 0, n);
    for (uint32_t i = 0; i < n; ++i) {
      std::set<uint32_t> expected;
      for (uint32_t j : a[i]) expected.insert(b[j].begin(), b[j].end());
      EXPECT_EQ(testing::members(composed[i]), expected);
      std::set<uint32_t> u = a[i];
      u.insert(b[i].begin(), b[i].end());
      EXPECT_EQ(testing::members(unioned[i]), u);
      EXPECT_EQ(unioned[i].len(), n);
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
