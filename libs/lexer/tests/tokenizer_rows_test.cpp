// Tests of the services that read a Tokenizer: selections of states by
// their moves and group sets, translated moves, and the sub-DFA of a subset
// of the base automaton's states (checked against simulating the base DFA
// on sampled strings).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/state_selections.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

using base::BitSet;
using base::FatalError;
using testing::make_dfa;

BitSet set_of(uint32_t n, std::vector<uint32_t> ids) { return BitSet::from_indices(n, ids); }

TEST(TokenizerRowsTest, Selections) {
  // 0: hub (epsilons to 1 and 3), 1 -a-> 2, 2 bare with future {1},
  // 3 bare with future {1} over a wider domain is not possible here, so
  // 4 bare with future {0, 1}; 5 accepting.
  LexerDfa dfa = make_dfa(6, 2, {{1, 'a', 2}}, {{5, 1}}, {{0, 1}, {0, 3}});
  dfa.set_future_groups(2, set_of(2, {1}));
  dfa.set_future_groups(3, set_of(2, {1}));
  dfa.set_future_groups(4, set_of(2, {0, 1}));
  dfa.set_future_groups(0, set_of(2, {1}));
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  const std::vector<uint32_t> all{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(bare_future_states(tok, all, set_of(2, {1})), (std::vector<uint32_t>{2, 3}));
  // Same members, other domain: not selected.
  EXPECT_TRUE(bare_future_states(tok, all, set_of(3, {1})).empty());
  EXPECT_EQ(states_live_for_group(tok, all, 1), (std::vector<uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(states_live_for_group(tok, all, 0), (std::vector<uint32_t>{4}));
  EXPECT_TRUE(states_live_for_group(tok, all, 2).empty());

  const std::vector<uint32_t> map{10, 11, 12, 13, 14, 15};
  EXPECT_EQ(translate_state_transitions(tok, 1, map), (std::vector<LexerTransition>{{'a', 12}}));
  EXPECT_TRUE(translate_state_transitions(tok, 0, map).empty());
  EXPECT_THROW(translate_state_transitions(tok, 1, std::vector<uint32_t>{1, 2}), FatalError);
}

// Accepted groups after reading s from `start`, or none on a missing move.
std::optional<std::vector<uint32_t>> run(const LexerDfa& dfa, uint32_t start,
                                         const std::string& s) {
  uint32_t q = start;
  for (unsigned char c : s) {
    auto t = dfa.transition(q, c);
    if (!t) return std::nullopt;
    q = *t;
  }
  std::vector<uint32_t> out;
  for (uint64_t g : dfa.state(q).finalizers) out.push_back(static_cast<uint32_t>(g));
  return out;
}

TEST(TokenizerRowsTest, SubsetDfaBehavesLikeTheBaseDfa) {
  std::mt19937_64 rng(61);
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    // Base: hub 0, then a component over states 1..n with groups {2, 4}.
    const uint32_t n = 2 + static_cast<uint32_t>(rng() % 10);
    LexerDfa comp = testing::random_dfa(
        rng, {.num_states = n, .num_groups = 2, .num_bytes = 3, .transition_density = 0.6,
              .accept_density = 0.3, .epsilon_density = 0.0, .acyclic = false});
    // Every state may still reach both groups, so whichever state starts
    // the subset, both groups are local.
    BitSet both(2);
    both.insert(0);
    both.insert(1);
    for (uint32_t s = 0; s < n; ++s) comp.set_future_groups(s, both);
    LexerDfa base(1);
    base.set_num_groups(5);
    const std::vector<uint64_t> groups{2, 4};
    const uint32_t offset = base.append_rebased(std::move(comp), groups);
    base.add_epsilon(0, offset);
    Tokenizer tok = Tokenizer::from_dfa(base.clone(), 5);
    std::vector<uint32_t> states;
    for (uint32_t s = offset; s < offset + n; ++s) states.push_back(s);
    std::shuffle(states.begin(), states.end(), rng);
    const uint32_t start = offset + static_cast<uint32_t>(rng() % n);
    std::optional<SubsetDfa> sub = extract_base_state_subset_dfa(tok, start, states);
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->local_groups, (std::vector<uint32_t>{2, 4}));
    ASSERT_EQ(sub->states.size(), n);
    EXPECT_EQ(sub->states[0], start);
    for (uint32_t i = 0; i < n; ++i) {
      // New state i behaves like base state states[i] on every sample.
      for (int k = 0; k < 30; ++k) {
        std::string str;
        for (size_t len = rng() % 6; len > 0; --len) str.push_back(static_cast<char>('a' + rng() % 4));
        auto a = run(base, sub->states[i], str);
        auto b = run(sub->dfa, i, str);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) continue;
        std::vector<uint32_t> mapped;
        for (uint32_t g : *b) mapped.push_back(sub->local_groups[g]);
        EXPECT_EQ(*a, mapped) << "'" << str << "'";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(TokenizerRowsTest, SubsetDfaDeclines) {
  // 0 hub -> 1 -a-> 2 -b-> 3; groups 0..1; 1 has future {0}.
  LexerDfa dfa = make_dfa(4, 2, {{1, 'a', 2}, {2, 'b', 3}}, {{3, 0}}, {{0, 1}});
  dfa.set_future_groups(1, set_of(2, {0}));
  dfa.set_future_groups(2, set_of(2, {0}));
  Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 2);
  // Sorted list with the start first: order kept.
  auto sub = extract_base_state_subset_dfa(tok, 1, {3, 2, 1});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->states, (std::vector<uint32_t>{1, 2, 3}));
  // Start in the middle: swapped to the front.
  auto mid = extract_base_state_subset_dfa(tok, 2, {1, 2, 3});
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->states, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_EQ(mid->dfa.transition(0, 'b'), 2u);
  EXPECT_EQ(mid->dfa.transition(1, 'a'), 0u);
  EXPECT_TRUE(mid->dfa.state(2).finalizers.contains(0));
  EXPECT_FALSE(extract_base_state_subset_dfa(tok, 1, {}).has_value());
  EXPECT_FALSE(extract_base_state_subset_dfa(tok, 1, {2, 3}).has_value());   // no start
  EXPECT_FALSE(extract_base_state_subset_dfa(tok, 1, {1, 2}).has_value());   // 2 -> 3 leaves
  // The hub has no future groups, so state 3's accepted group is not local.
  EXPECT_FALSE(extract_base_state_subset_dfa(tok, 0, {0, 1, 2, 3}).has_value());
  uint64_t failures = 0;
  EXPECT_TRUE(extract_single_group_subset_job(tok, 1, std::vector<uint32_t>{1, 2, 3}, failures));
  EXPECT_FALSE(extract_single_group_subset_job(tok, 1, std::vector<uint32_t>{1, 2}, failures));
  EXPECT_EQ(failures, 1u);
  EXPECT_FALSE(extract_single_group_subset_job(tok, 0, std::vector<uint32_t>{0, 1}, failures));
  EXPECT_EQ(failures, 1u);  // start without exactly one future group: not counted
}

}  // namespace
}  // namespace quorvel::lexer
