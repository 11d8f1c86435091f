// Partition refinement: predecessor index layout, finalizer partition order,
// Hopcroft's split rules on hand-traced cases, and the final equivalence
// compared with a slow Moore-style fixed point on random partial DFAs.
#include "quorvel/lexer/partition_refinement.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;
using testing::slow_classes;

using Blocks = std::vector<std::vector<uint32_t>>;

Blocks refine(const LexerDfa& dfa) {
  return refine_partition(dfa.num_states(), dfa.finalizer_partition(), dfa.predecessor_index());
}

std::vector<uint32_t> class_of(uint32_t n, const Blocks& blocks) {
  std::vector<uint32_t> out(n, 0xFFFFFFFFu);
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    for (uint32_t s : blocks[b]) out[s] = b;
  }
  return out;
}

bool same_relation(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < a.size(); ++j) {
      if ((a[i] == a[j]) != (b[i] == b[j])) return false;
    }
  }
  return true;
}

TEST(PartitionRefinement, PredecessorIndexLayout) {
  // Entries of a target are ordered by source, then by the source's bytes.
  const LexerDfa dfa = make_dfa(3, 0, {{2, 'x', 0}, {0, 'b', 0}, {0, 'a', 0}, {1, 'c', 2}});
  const PredecessorIndex index = dfa.predecessor_index();
  EXPECT_FALSE(index.wide);
  EXPECT_EQ(index.offsets, (std::vector<uint32_t>{0, 3, 3, 4}));
  std::vector<std::pair<uint8_t, uint32_t>> into0;
  index.for_each_predecessor(0, [&](uint8_t c, uint32_t p) { into0.emplace_back(c, p); });
  EXPECT_EQ(into0, (std::vector<std::pair<uint8_t, uint32_t>>{{'a', 0}, {'b', 0}, {'x', 2}}));
  EXPECT_EQ(index.packed_entries[3], (uint32_t{'c'} << 24) | 1u);
}

TEST(PartitionRefinement, FinalizerPartitionFirstAppearanceOrder) {
  const LexerDfa dfa = make_dfa(5, 2, {}, {{1, 0}, {2, 1}, {3, 0}, {4, 1}});
  const StatePartition p = dfa.finalizer_partition();
  // State 0 accepts nothing, so its class is block 0.
  EXPECT_EQ(p.blocks, (Blocks{{0}, {1, 3}, {2, 4}}));
  EXPECT_EQ(p.block_of, (std::vector<uint32_t>{0, 1, 2, 1, 2}));
}

TEST(PartitionRefinement, HandTracedCases) {
  struct Case {
    const char* name;
    LexerDfa dfa;
    Blocks expected;
  };
  Case cases[] = {
      // Without transitions nothing splits: the finalizer partition, as is.
      {"no_transitions", make_dfa(4, 1, {}, {{1, 0}, {3, 0}}), {{0, 2}, {1, 3}}},
      // Equal finalizers and equal moves stay together.
      {"same_moves_merge", make_dfa(3, 1, {{0, 'a', 2}, {1, 'a', 2}}, {{2, 0}}), {{0, 1}, {2}}},
      // A move to a dead state still differs from no move: partial DFAs
      // have no implicit dead state. The one block {0,1,2} is its own
      // splitter; 'a' marks {0}, the smaller part, which becomes block 1.
      {"missing_move_differs_from_dead_move", make_dfa(3, 0, {{0, 'a', 2}}), {{1, 2}, {0}}},
      // Tie: block {0,1} splits into halves; the marked half [0] becomes
      // the new block.
      {"even_split_marked_half_is_new", make_dfa(3, 1, {{0, 'a', 2}}, {{2, 0}}),
       {{1}, {2}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refine(c.dfa), c.expected);
  }
}

// The splitter {0,1} (non-accepting) is split by its own first byte 'a'
// (0 -a-> 0); its 'b' sources, gathered before that split, must still be
// processed, now against the new blocks.
TEST(PartitionRefinement, SplitterSplitDuringItsOwnProcessing) {
  // 0 -a-> 0, 0 -b-> 1, 1 -b-> 1; 2 accepts.
  const LexerDfa dfa = make_dfa(3, 1, {{0, 'a', 0}, {0, 'b', 1}, {1, 'b', 1}}, {{2, 0}});
  const Blocks blocks = refine(dfa);
  EXPECT_TRUE(same_relation(class_of(3, blocks), slow_classes(dfa)));
  EXPECT_EQ(blocks, (Blocks{{1}, {2}, {0}}));
}

TEST(PartitionRefinement, WideEntriesGiveTheSameBlocks) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 20; ++round) {
    const LexerDfa dfa = testing::random_dfa(rng, {12, 2, 3, 0.6, 0.3, 0.0, false});
    std::vector<std::span<const LexerTransition>> rows;
    for (const LexerDfaState& s : dfa.states()) rows.emplace_back(s.transitions);
    const PredecessorIndex wide = PredecessorIndex::testing_only_build(dfa.num_states(), rows, true);
    ASSERT_TRUE(wide.wide);
    EXPECT_EQ(refine_partition(dfa.num_states(), dfa.finalizer_partition(), wide), refine(dfa));
  }
}

TEST(PartitionRefinement, MatchesMooreFixedPointOnRandomDfas) {
  struct Shape {
    const char* name;
    testing::RandomDfaShape shape;
    int rounds;
  };
  const Shape shapes[] = {
      {"sparse_one_group", {10, 1, 2, 0.5, 0.3, 0.0, false}, 200},
      {"dense_two_groups", {14, 2, 3, 0.9, 0.2, 0.0, false}, 200},
      {"acyclic", {16, 2, 3, 0.6, 0.3, 0.0, true}, 200},
      {"many_equal_states", {30, 1, 2, 1.0, 0.5, 0.0, false}, 100},
      {"no_groups", {12, 0, 2, 0.7, 0.0, 0.0, false}, 100},
  };
  std::mt19937_64 rng(20261217);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < s.rounds; ++round) {
      const LexerDfa dfa = testing::random_dfa(rng, s.shape);
      const Blocks blocks = refine(dfa);
      // Every state in exactly one non-empty block.
      size_t listed = 0;
      for (const auto& b : blocks) {
        EXPECT_FALSE(b.empty());
        listed += b.size();
      }
      ASSERT_EQ(listed, dfa.num_states());
      ASSERT_TRUE(same_relation(class_of(dfa.num_states(), blocks), slow_classes(dfa)))
          << dfa.debug_string();
    }
  }
}

TEST(PartitionRefinement, StateEquivalenceClasses) {
  EXPECT_TRUE(state_equivalence_classes({}, {}).empty());
  // All labels distinct: one class per state, counted from 1.
  const std::vector<LexerTransition> r0{{'a', 1}}, r1{{'a', 2}}, r2{};
  const std::span<const LexerTransition> rows[] = {r0, r1, r2};
  const uint8_t distinct[] = {7, 8, 9};
  EXPECT_EQ(state_equivalence_classes(rows, distinct), (std::vector<uint32_t>{1, 2, 3}));
  // Equal labels: 0 and 1 differ only through their targets (1 vs 2), and
  // 2 has no move, so all three end apart; 3 and 4 merge.
  const std::vector<LexerTransition> r3{{'b', 2}}, r4{{'b', 2}};
  const std::span<const LexerTransition> rows5[] = {r0, r1, r2, r3, r4};
  const uint8_t same[] = {0, 0, 0, 0, 0};
  const std::vector<uint32_t> classes = state_equivalence_classes(rows5, same);
  EXPECT_EQ(classes[3], classes[4]);
  EXPECT_NE(classes[0], classes[1]);
  EXPECT_NE(classes[1], classes[2]);
  for (uint32_t c : classes) EXPECT_GE(c, 1u);
}

}  // namespace
}  // namespace quorvel::lexer
