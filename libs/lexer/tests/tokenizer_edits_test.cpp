#include "quorvel/lexer/tokenizer_edits.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::Eps;
using testing::make_dfa;
using testing::slow_closure;

// Groups accepted after reading `input` from state 0, simulating the
// automaton as an NFA with epsilon edges (the hub form of a tokenizer).
std::set<uint32_t> accepted_groups(const LexerDfa& dfa, const std::vector<uint8_t>& input) {
  std::set<uint32_t> current = slow_closure(dfa, {0});
  for (uint8_t b : input) {
    std::set<uint32_t> next;
    for (uint32_t s : current) {
      for (const LexerTransition& tr : dfa.state(s).transitions) {
        if (tr.byte == b) next.insert(tr.target);
      }
    }
    current = slow_closure(dfa, next);
  }
  std::set<uint32_t> groups;
  for (uint32_t s : current) {
    for (uint64_t g : dfa.state(s).finalizers) groups.insert(static_cast<uint32_t>(g));
  }
  return groups;
}

TEST(SplitEmptyStartMatchesTest, ClosureStateKeepsNonEmptyMatchesThroughItsCopy) {
  // 0 -eps-> 3 (terminal 2 final), 3 -a-> 1, 1 -b-> 3, 2 -eps-> 3.
  LexerDfa dfa = make_dfa(4, 3, {{3, 'a', 1}, {1, 'b', 3}, {0, 'c', 2}},
                          {{3, 2}}, {{0, 3}, {2, 3}});
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 3);
  ASSERT_EQ(accepted_groups(tok.dfa, {}), (std::set<uint32_t>{2}));

  EXPECT_EQ(split_empty_start_matches(tok), (std::vector<uint32_t>{2}));
  ASSERT_EQ(tok.dfa.num_states(), 6u);  // copies of 0 and 3 are 4 and 5
  EXPECT_TRUE(accepted_groups(tok.dfa, {}).empty());
  EXPECT_EQ(accepted_groups(tok.dfa, {'a', 'b'}), (std::set<uint32_t>{2}));
  EXPECT_EQ(tok.dfa.state(1).transition('b'), 5u);
  // An epsilon edge from outside the closure follows the copy, one inside
  // the closure keeps pointing at the closure state.
  EXPECT_EQ(tok.dfa.state(2).epsilons, (std::vector<uint32_t>{5}));
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{3}));
  EXPECT_EQ(accepted_groups(tok.dfa, {'c'}), (std::set<uint32_t>{2}));
  EXPECT_TRUE(tok.dfa.state(3).finalizers.is_empty());
  EXPECT_TRUE(tok.dfa.state(5).finalizers.contains(2));
}

TEST(SplitEmptyStartMatchesTest, NoEmptyMatchChangesNothing) {
  LexerDfa dfa = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 1);
  (void)tok.epsilons_only_at_start();
  EXPECT_TRUE(split_empty_start_matches(tok).empty());
  EXPECT_EQ(tok.dfa.num_states(), 2u);
  EXPECT_TRUE(tok.epsilons_only_at_start_cached().has_value());  // lazy tables kept
}

TEST(SplitEmptyStartMatchesTest, RandomAutomataLoseOnlyTheEmptyMatch) {
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 200; ++round) {
    const LexerDfa original = testing::random_dfa(
        rng, {.num_states = 1 + static_cast<uint32_t>(rng() % 8),
              .num_groups = 3,
              .num_bytes = 2,
              .transition_density = 0.6,
              .accept_density = 0.3,
              .epsilon_density = 0.4,
              .acyclic = false});
    LexerDfa edited = original.clone();
    const std::vector<uint32_t> empty = determinize_from_start(edited);
    const std::set<uint32_t> before_empty = accepted_groups(original, {});
    EXPECT_EQ(std::set<uint32_t>(empty.begin(), empty.end()), before_empty);
    EXPECT_TRUE(accepted_groups(edited, {}).empty());
    if (empty.empty()) {
      EXPECT_EQ(edited, original);
    }
    // Every non-empty input up to length 4 over {a, b} keeps its groups.
    for (int len = 1; len <= 4; ++len) {
      for (int bits = 0; bits < (1 << len); ++bits) {
        std::vector<uint8_t> input;
        for (int i = 0; i < len; ++i) input.push_back((bits >> i) & 1 ? 'b' : 'a');
        ASSERT_EQ(accepted_groups(edited, input), accepted_groups(original, input))
            << "round " << round << "\n" << original.debug_string();
      }
    }
  }
}

TEST(AppendTokenizerDfaTest, ShiftsStatesAndSegments) {
  LexerDfa destination_dfa(25);
  destination_dfa.set_num_groups(2);
  Tokenizer destination = Tokenizer::from_dfa(std::move(destination_dfa), 2);
  LexerDfa source_dfa(10);
  source_dfa.set_transition(0, 'x', 9);
  Tokenizer source = Tokenizer::from_dfa(std::move(source_dfa), 2);
  CompressedTransitionSegment segment;
  segment.state_offset = 4;
  source.compressed_transition_segments =
      std::make_shared<const std::vector<CompressedTransitionSegment>>(
          std::vector<CompressedTransitionSegment>{segment});

  EXPECT_EQ(append_tokenizer_dfa(source, destination), 25u);
  EXPECT_EQ(destination.dfa.num_states(), 35u);
  EXPECT_EQ(destination.dfa.state(25).transition('x'), 34u);
  EXPECT_EQ(destination.dfa.num_groups(), 2u);
  ASSERT_EQ(destination.compressed_transition_segments->size(), 1u);
  EXPECT_EQ((*destination.compressed_transition_segments)[0].state_offset, 29u);
  EXPECT_EQ(source.dfa.num_states(), 0u);
  EXPECT_TRUE(source.compressed_transition_segments->empty());
}

TEST(AppendTokenizerDfaTest, SegmentOffsetOverflowIsFatal) {
  LexerDfa destination_dfa(3);
  destination_dfa.set_num_groups(1);
  Tokenizer destination = Tokenizer::from_dfa(std::move(destination_dfa), 1);
  Tokenizer source = Tokenizer::from_dfa(LexerDfa(1), 1);
  CompressedTransitionSegment segment;
  segment.state_offset = std::numeric_limits<uint32_t>::max() - 1;
  source.compressed_transition_segments =
      std::make_shared<const std::vector<CompressedTransitionSegment>>(
          std::vector<CompressedTransitionSegment>{segment});
  EXPECT_EQ(test_support::fatal_text([&] { append_tokenizer_dfa(source, destination); }),
            "runtime tokenizer compressed state offset overflow");
}

}  // namespace
}  // namespace quorvel::lexer
