// Tests of group-preserving minimization: the edge cases of both paths as a
// case table, profile lines, and differential tests on seeded random DFAs
// against Moore's fixed point, a walk over random inputs, the other path and
// the general minimizer.
#include "quorvel/lexer/group_preserving_minimize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Edge;
using testing::make_dfa;

constexpr const char* kTiming = "QUORVEL_PROFILE_TOKENIZER_TIMING";
constexpr const char* kDisableFast = "QUORVEL_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE";

using test_support::ScopedEnv;

BitSet bits(uint32_t domain, std::initializer_list<uint32_t> members) {
  return BitSet::from_indices(domain, members);
}

// The expected result: a DFA of n states over g groups with these moves,
// finalizers and future sets.
LexerDfa expected_dfa(uint32_t n, uint32_t g, std::initializer_list<Edge> edges,
                      std::vector<std::pair<BitSet, BitSet>> groups) {
  LexerDfa dfa = make_dfa(n, g, edges);
  for (uint32_t s = 0; s < n; ++s) dfa.set_state_groups(s, groups[s].first, groups[s].second);
  return dfa;
}

enum class Line { kNone, kAcyclic, kGeneral };

struct Case {
  const char* name;
  bool disable_fast;
  LexerDfa (*input)();
  LexerDfa (*expected)();
  LexerDfa::StateMap map;
  Line line;
};

LexerDfa trie() {
  return make_dfa(5, 1, {{0, 'a', 1}, {0, 'c', 2}, {1, 'b', 3}, {2, 'b', 4}},
                  {{3, 0}, {4, 0}});
}
LexerDfa trie_min() {
  return expected_dfa(3, 1, {{0, 'a', 1}, {0, 'c', 1}, {1, 'b', 2}},
                      {{bits(1, {}), bits(1, {0})},
                       {bits(1, {}), bits(1, {0})},
                       {bits(1, {0}), bits(1, {})}});
}
LexerDfa cycle() { return make_dfa(3, 1, {{0, 'x', 1}, {1, 'x', 2}, {2, 'x', 1}}, {{1, 0}}); }
LexerDfa cycle_min() {
  return expected_dfa(2, 1, {{0, 'x', 1}, {1, 'x', 0}},
                      {{bits(1, {}), bits(1, {0})}, {bits(1, {0}), bits(1, {0})}});
}
// 0 -x-> 1 and 0 -y-> 2, 1 and 2 both loop on z and accept: only a self loop
// as cycle, so the general path merges 1 and 2.
LexerDfa self_loop() {
  return make_dfa(3, 1, {{0, 'x', 1}, {0, 'y', 2}, {1, 'z', 1}, {2, 'z', 2}}, {{1, 0}, {2, 0}});
}
LexerDfa self_loop_min() {
  return expected_dfa(2, 1, {{0, 'x', 1}, {0, 'y', 1}, {1, 'z', 1}},
                      {{bits(1, {}), bits(1, {0})}, {bits(1, {0}), bits(1, {0})}});
}
// Two groups: 1 and 2 accept group 0 after 'a' / 'b', 3 accepts group 1,
// 4 accepts group 0. 1 and 2 merge only if their targets agree; 3 != 4.
LexerDfa two_groups() {
  return make_dfa(5, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'x', 4}, {2, 'x', 4}, {0, 'c', 3}},
                  {{3, 1}, {4, 0}});
}
LexerDfa two_groups_min() {
  return expected_dfa(4, 2, {{0, 'a', 1}, {0, 'b', 1}, {0, 'c', 2}, {1, 'x', 3}},
                      {{bits(2, {}), bits(2, {0, 1})},
                       {bits(2, {}), bits(2, {0})},
                       {bits(2, {1}), bits(2, {})},
                       {bits(2, {0}), bits(2, {})}});
}
// Epsilon DFA whose future sets hold junk: nothing may be touched.
LexerDfa with_epsilon() {
  LexerDfa dfa = make_dfa(3, 1, {{1, 'a', 2}, {0, 'a', 2}}, {{2, 0}}, {{0, 1}});
  dfa.set_future_groups(1, bits(1, {0}));
  return dfa;
}
LexerDfa with_epsilon_min() { return with_epsilon(); }
LexerDfa one_state() {
  LexerDfa dfa = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
  return dfa;
}
LexerDfa one_state_min() {
  return expected_dfa(1, 1, {{0, 'a', 0}}, {{bits(1, {0}), bits(1, {0})}});
}
LexerDfa empty() { return LexerDfa(); }
// A state moving into a dead state stays apart from one without the move.
LexerDfa dead_move() {
  return make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {1, 'z', 3}}, {{1, 0}, {2, 0}});
}
LexerDfa dead_move_min() {
  return expected_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {1, 'z', 3}},
                      {{bits(1, {}), bits(1, {0})},
                       {bits(1, {0}), bits(1, {})},
                       {bits(1, {0}), bits(1, {})},
                       {bits(1, {}), bits(1, {})}});
}
// Old state 0 is not the first state any refinement would find: numbering
// still starts there and increases with the lowest old member.
LexerDfa reversed_ids() {
  return make_dfa(5, 1, {{0, 'a', 4}, {0, 'b', 3}, {4, 'c', 2}, {3, 'c', 1}}, {{2, 0}, {1, 0}});
}
LexerDfa reversed_ids_min() {
  return expected_dfa(3, 1, {{0, 'a', 2}, {0, 'b', 2}, {2, 'c', 1}},
                      {{bits(1, {}), bits(1, {0})},
                       {bits(1, {0}), bits(1, {})},
                       {bits(1, {}), bits(1, {0})}});
}

TEST(GroupPreservingMinimize, EdgeCases) {
  const std::vector<Case> cases = {
      {"trie, fast path", false, trie, trie_min, {0, 1, 1, 2, 2}, Line::kAcyclic},
      {"trie, fast path disabled", true, trie, trie_min, {0, 1, 1, 2, 2}, Line::kGeneral},
      {"cycle gives up the fast path", false, cycle, cycle_min, {0, 1, 0}, Line::kGeneral},
      {"self loop never enters the fast path", false, self_loop, self_loop_min, {0, 1, 1},
       Line::kGeneral},
      {"two groups take the general path", false, two_groups, two_groups_min, {0, 1, 1, 2, 3},
       Line::kGeneral},
      {"epsilon DFA unchanged", false, with_epsilon, with_epsilon_min, {0, 1, 2}, Line::kNone},
      {"one state", false, one_state, one_state_min, {0}, Line::kNone},
      {"no states", false, empty, empty, {}, Line::kNone},
      {"move into a dead state", false, dead_move, dead_move_min, {0, 1, 2, 3}, Line::kAcyclic},
      {"reversed ids, fast", false, reversed_ids, reversed_ids_min, {0, 1, 1, 2, 2}, Line::kAcyclic},
      {"reversed ids, general", true, reversed_ids, reversed_ids_min, {0, 1, 1, 2, 2},
       Line::kGeneral},
  };
  // Every key of a line is " key=<ms with three decimals>".
  const std::string ms = "=[0-9]+\\.[0-9]{3}";
  const std::regex acyclic_line("\\[quorvel/profile\\]\\[lexer_minimize_preserve_acyclic\\] "
                                "states=[0-9]+ partition_ms" + ms + " total_ms" + ms + "\n");
  const std::regex general_line("\\[quorvel/profile\\]\\[lexer_minimize_preserve\\] "
                                "states=[0-9]+ partition_ms" + ms + " hopcroft_ms" + ms +
                                " canonicalize_ms" + ms + " future_ms" + ms + " rebuild_ms" +
                                ms + " total_ms" + ms + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv timing(kTiming, "");
    ScopedEnv disable(kDisableFast, c.disable_fast ? "" : nullptr);
    LexerDfa input = c.input();
    const uint32_t n = input.num_states();
    ::testing::internal::CaptureStderr();
    auto [dfa, map] = minimize_preserving_groups(std::move(input));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dfa, c.expected());
    EXPECT_EQ(map, c.map);
    switch (c.line) {
      case Line::kNone:
        EXPECT_EQ(err, "");
        break;
      case Line::kAcyclic:
        EXPECT_TRUE(std::regex_match(err, acyclic_line)) << err;
        break;
      case Line::kGeneral:
        EXPECT_TRUE(std::regex_match(err, general_line)) << err;
        break;
    }
    if (c.line != Line::kNone) {
      EXPECT_NE(err.find(" states=" + std::to_string(n) + " "), std::string::npos) << err;
    }
  }
}

TEST(GroupPreservingMinimize, NoProfileLineWithoutSwitch) {
  ScopedEnv timing(kTiming, std::nullopt);
  ::testing::internal::CaptureStderr();
  auto [dfa, map] = minimize_preserving_groups(cycle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dfa.num_states(), 2u);
}

// Checks one result against the slow models: classes equal Moore's fixed
// point, numbering is canonical, each new state is its lowest member's
// record with strict futures, and random inputs observe the same groups.
void check_against_models(const LexerDfa& original, const LexerDfa& result,
                          const LexerDfa::StateMap& map, std::mt19937_64& rng) {
  const uint32_t n = original.num_states();
  ASSERT_EQ(map.size(), n);
  const std::vector<uint32_t> slow = testing::slow_classes(original);
  for (uint32_t a = 0; a < n; ++a) {
    for (uint32_t b = a + 1; b < n; ++b) {
      ASSERT_EQ(map[a] == map[b], slow[a] == slow[b]) << "states " << a << " and " << b;
    }
  }
  // Canonical numbering: first occurrences in ascending old order are
  // 0, 1, 2, ...
  uint32_t next = 0;
  std::vector<uint32_t> lowest(result.num_states(), UINT32_MAX);
  for (uint32_t s = 0; s < n; ++s) {
    ASSERT_LT(map[s], result.num_states());
    if (lowest[map[s]] == UINT32_MAX) {
      ASSERT_EQ(map[s], next);
      lowest[map[s]] = s;
      ++next;
    }
  }
  ASSERT_EQ(next, result.num_states());
  const std::vector<std::set<uint32_t>> futures = testing::slow_strict_futures(original);
  for (uint32_t k = 0; k < result.num_states(); ++k) {
    const LexerDfaState& rep = original.state(lowest[k]);
    EXPECT_EQ(result.state(k).finalizers, rep.finalizers);
    ASSERT_EQ(result.state(k).transitions.size(), rep.transitions.size());
    for (size_t i = 0; i < rep.transitions.size(); ++i) {
      EXPECT_EQ(result.state(k).transitions[i].byte, rep.transitions[i].byte);
      EXPECT_EQ(result.state(k).transitions[i].target, map[rep.transitions[i].target]);
    }
    EXPECT_EQ(testing::members(result.state(k).possible_future_group_ids), futures[lowest[k]]);
  }
  // Accepted and future groups along random inputs.
  LexerDfa reference = original.clone();
  reference.recompute_future_groups();
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> input(rng() % 12);
    for (uint8_t& b : input) b = static_cast<uint8_t>('a' + rng() % 4);
    ASSERT_EQ(testing::observe(result, input), testing::observe(reference, input));
  }
}

struct RandomCase {
  const char* name;
  testing::RandomDfaShape shape;
  bool fast_path_expected;  // acyclic single group
};

TEST(GroupPreservingMinimize, RandomDfasMatchModels) {
  const std::vector<RandomCase> cases = {
      {"acyclic, one group, sparse", {14, 1, 3, 0.5, 0.3, 0.0, true}, true},
      {"acyclic, one group, dense", {30, 1, 4, 0.8, 0.2, 0.0, true}, true},
      {"acyclic, one group, few accepting", {25, 1, 2, 0.7, 0.05, 0.0, true}, true},
      {"cyclic, one group", {16, 1, 3, 0.6, 0.3, 0.0, false}, false},
      {"cyclic, one group, dense", {30, 1, 4, 0.9, 0.2, 0.0, false}, false},
      {"acyclic, two groups", {20, 2, 3, 0.6, 0.3, 0.0, true}, false},
      {"cyclic, three groups", {20, 3, 3, 0.6, 0.2, 0.0, false}, false},
  };
  for (const RandomCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(0x9e3779b97f4a7c15ULL);
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      const LexerDfa original = testing::random_dfa(rng, c.shape);

      ScopedEnv timing(kTiming, "");
      std::optional<ScopedEnv> enabled(std::in_place, kDisableFast, nullptr);
      ::testing::internal::CaptureStderr();
      auto [fast, fast_map] = minimize_preserving_groups(original.clone());
      const std::string fast_err = ::testing::internal::GetCapturedStderr();
      enabled.reset();
      // On acyclic single-group inputs the fast path must have answered.
      EXPECT_EQ(fast_err.find("[lexer_minimize_preserve_acyclic]") != std::string::npos,
                c.fast_path_expected)
          << fast_err;
      check_against_models(original, fast, fast_map, rng);

      // The general path gives the same DFA and map.
      ScopedEnv disable(kDisableFast, "");
      ::testing::internal::CaptureStderr();
      auto [general, general_map] = minimize_preserving_groups(original.clone());
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(general, fast);
      EXPECT_EQ(general_map, fast_map);

      // Minimality against the general minimizer: equal on acyclic inputs,
      // never larger on cyclic ones (it may keep equal states on a cycle).
      const LexerDfa reference = LexerDfa::minimize(original.clone());
      if (c.shape.acyclic) {
        EXPECT_EQ(fast.num_states(), reference.num_states());
      } else {
        EXPECT_LE(fast.num_states(), reference.num_states());
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
