// Tests of the compiler utilities over lexer DFAs and byte sets: case tables
// for the edge cases, and live states against a brute-force forward search
// on seeded random DFAs (with epsilon edges, which must not be followed).
#include "quorvel/lexer/dfa_compile_utilities.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::Accept;
using testing::Edge;
using testing::make_dfa;

TEST(DfaCompileUtilitiesLive, EdgeCases) {
  struct Case {
    std::string name;
    LexerDfa dfa;
    std::vector<bool> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no accepting state", make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}), {false, false, false}});
  cases.push_back({"accepting state is live without moves", make_dfa(2, 1, {{0, 'a', 1}}, {{0, 0}}),
                   {true, false}});
  cases.push_back({"chain reaches acceptance", make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {3, 'c', 3}}, {{2, 0}}),
                   {true, true, true, false}});
  // Epsilon edges do not make a state live.
  cases.push_back({"epsilon not followed", make_dfa(2, 1, {}, {{1, 0}}, {{0, 1}}), {false, true}});
  cases.push_back({"empty dfa", LexerDfa(0), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_states(c.dfa), c.want);
  }
}

TEST(DfaCompileUtilitiesLive, MatchesForwardSearchOnRandomDfas) {
  std::mt19937_64 rng(0xC0FFEE);
  for (int round = 0; round < 200; ++round) {
    testing::RandomDfaShape shape{};
    shape.num_states = 1 + static_cast<uint32_t>(rng() % 30);
    shape.num_groups = 1 + static_cast<uint32_t>(rng() % 3);
    shape.num_bytes = 3;
    shape.transition_density = 0.4;
    shape.accept_density = 0.05;
    shape.epsilon_density = 0.3;
    shape.acyclic = round % 3 == 0;
    const LexerDfa dfa = testing::random_dfa(rng, shape);
    const std::vector<bool> live = live_states(dfa);
    ASSERT_EQ(live.size(), dfa.num_states());
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      ASSERT_EQ(live[s], testing::slow_reaches_accept(dfa, s))
          << "round " << round << " state " << s;
    }
  }
}

LexerDfa with_loops(uint32_t n, uint32_t state, uint32_t bytes, bool accepting) {
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (uint32_t b = 0; b < bytes; ++b) dfa.set_transition(state, static_cast<uint8_t>(b), state);
  if (accepting) dfa.set_state_groups(state, BitSet::from_indices(1, std::vector<uint32_t>{0}), BitSet(1));
  return dfa;
}

TEST(DfaCompileUtilitiesSink, Cases) {
  struct Case {
    std::string name;
    LexerDfa dfa;
    std::optional<uint32_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"256 self loops", with_loops(3, 1, 256, false), 1});
  cases.push_back({"255 self loops are not enough", with_loops(3, 1, 255, false), std::nullopt});
  cases.push_back({"accepting loop is no sink", with_loops(3, 2, 256, true), std::nullopt});
  {
    // 256 moves, one of them elsewhere: not a self-loop sink.
    LexerDfa dfa = with_loops(2, 0, 256, false);
    dfa.set_transition(0, 7, 1);
    cases.push_back({"one move leaves", std::move(dfa), std::nullopt});
  }
  {
    LexerDfa dfa = with_loops(4, 3, 256, false);
    for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(1, static_cast<uint8_t>(b), 1);
    cases.push_back({"lowest of two sinks", std::move(dfa), 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_self_loop_sink(c.dfa), c.want);
  }
}

TEST(DfaCompileUtilitiesSingleGroupFinal, AddsGroupZero) {
  {
    SCOPED_TRACE("dfa without groups gets one");
    LexerDfa dfa(2);
    make_single_group_final(dfa, 1);
    EXPECT_EQ(dfa.num_groups(), 1u);
    EXPECT_TRUE(dfa.state(1).finalizers.contains(0));
    EXPECT_TRUE(dfa.state(1).possible_future_group_ids.contains(0));
    EXPECT_TRUE(dfa.state(0).finalizers.is_empty());
  }
  {
    SCOPED_TRACE("dfa with groups keeps them");
    LexerDfa dfa = make_dfa(2, 3, {{0, 'a', 1}}, {{1, 2}});
    make_single_group_final(dfa, 0);
    EXPECT_EQ(dfa.num_groups(), 3u);
    EXPECT_EQ(testing::members(dfa.state(0).finalizers), (std::set<uint32_t>{0}));
    EXPECT_EQ(testing::members(dfa.state(1).finalizers), (std::set<uint32_t>{2}));
  }
  {
    SCOPED_TRACE("out of range state is fatal");
    LexerDfa dfa(2);
    EXPECT_THROW(make_single_group_final(dfa, 2), base::FatalError);
  }
}

TEST(DfaCompileUtilitiesRefine, Cases) {
  const U8Set a = U8Set::from_bytes("a"), b = U8Set::from_bytes("b"), c = U8Set::from_bytes("c");
  struct Case {
    std::string name;
    std::vector<U8Set> sets;
    U8Set m;
    std::vector<U8Set> want;
  };
  const std::vector<Case> cases = {
      {"split keeps order, inside first", {U8Set::from_bytes("ab"), c}, U8Set::from_bytes("bc"), {b, a, c}},
      {"empty mask keeps sets", {a, b}, U8Set{}, {a, b}},
      {"full mask keeps sets", {a, b}, U8Set::full(), {a, b}},
      {"full set split by mask", {U8Set::full()}, a, {a, a.complement()}},
      {"no sets", {}, a, {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(refine_byte_partition(cs.sets, cs.m), cs.want);
  }
}

TEST(DfaCompileUtilitiesInternTargets, RunsShareIds) {
  TargetSetTable table;
  const auto got = intern_target_sets({{0, 1, 5}, {0, 1, 3}, {0, 1, 5}, {2, 1, 3}}, table);
  ASSERT_EQ(got.size(), 2u);
  const uint32_t i = std::get<2>(got[0]);
  const uint32_t j = std::get<2>(got[1]);
  EXPECT_EQ(got[0], (TargetTriple{0, 1, i}));
  EXPECT_EQ(got[1], (TargetTriple{2, 1, j}));
  ASSERT_EQ(table.sets.size(), 2u);
  EXPECT_EQ(*table.sets[i], (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(*table.sets[j], (std::vector<uint32_t>{3}));

  // A second call with a run [3, 5] (given unsorted) finds the same set.
  const auto again = intern_target_sets({{7, 9, 5}, {7, 9, 3}, {1, 0, 4}}, table);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], (TargetTriple{1, 0, 2}));  // new set [4] appended
  EXPECT_EQ(again[1], (TargetTriple{7, 9, i}));
  ASSERT_EQ(table.sets.size(), 3u);
  EXPECT_EQ(*table.sets[2], (std::vector<uint32_t>{4}));
  EXPECT_TRUE(intern_target_sets({}, table).empty());
}

TEST(DfaCompileUtilitiesProfileLabel, CutsAtEightyBytes) {
  // Literals of growing length cross the 80-byte limit; the cut depends
  // only on the rendered length.
  for (size_t len = 1; len < 40; ++len) {
    const Expr e = Expr::bytes(std::string(len, 'a'));
    const std::string full = e.debug_string();
    const std::string got = truncate_profile_label(e);
    SCOPED_TRACE(full);
    if (full.size() <= 80) {
      EXPECT_EQ(got, full);
    } else {
      EXPECT_EQ(got, full.substr(0, 77) + "...");
      EXPECT_EQ(got.size(), 80u);
    }
  }
}

TEST(DfaCompileUtilitiesProfileLabel, ExactlyEightyAndEightyOne) {
  // Eighteen two-digit bytes render in 79 bytes; each three-digit byte adds one.
  auto literal = [](int three_digit) {
    std::vector<uint8_t> bytes(18, 'a');
    for (int k = 0; k < three_digit; ++k) bytes[k] = 200;
    return Expr::bytes(std::move(bytes));
  };
  const Expr eighty = literal(1);
  const Expr eighty_one = literal(2);
  ASSERT_EQ(eighty.debug_string().size(), 80u);
  ASSERT_EQ(eighty_one.debug_string().size(), 81u);
  EXPECT_EQ(truncate_profile_label(eighty), eighty.debug_string());
  EXPECT_EQ(truncate_profile_label(eighty_one), eighty_one.debug_string().substr(0, 77) + "...");
}

}  // namespace
}  // namespace quorvel::lexer
