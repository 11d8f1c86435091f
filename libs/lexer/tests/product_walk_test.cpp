// Tests of the product-walk helpers: product futures against a brute-force
// reachability model on seeded random DFAs (byte-row and class-row forms
// agree), the hub join, the common byte classes (every target set a union
// of classes, and no coarser partition possible), and product operands.
#include "quorvel/lexer/product_walk.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::FatalError;
using testing::make_dfa;

LexerDfa random_one_group(std::mt19937_64& rng, uint32_t n, double accept) {
  return testing::random_dfa(rng, {.num_states = n, .num_groups = 1, .num_bytes = 4,
                                   .transition_density = 0.4, .accept_density = accept,
                                   .epsilon_density = 0.0, .acyclic = false});
}

std::vector<ByteRow> byte_rows_of(const LexerDfa& dfa) {
  std::vector<ByteRow> rows;
  for (const LexerDfaState& s : dfa.states()) rows.push_back(s.transitions);
  return rows;
}

TEST(ProductWalkTest, FuturesMatchReachabilityModel) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 60; ++round) {
    LexerDfa dfa = random_one_group(rng, 1 + static_cast<uint32_t>(rng() % 40),
                                    round % 4 == 0 ? 0.0 : 0.1);
    const std::vector<ByteRow> rows = byte_rows_of(dfa);
    LexerDfa by_bytes = dfa.clone();
    compute_product_future_groups(by_bytes, rows);
    LexerDfa by_classes = dfa.clone();
    std::vector<uint8_t> identity(256);
    for (uint32_t b = 0; b < 256; ++b) identity[b] = static_cast<uint8_t>(b);
    direct_product_futures(by_classes, compress_byte_rows(rows, identity, 256));
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      bool expected = false;
      for (const LexerTransition& t : dfa.state(s).transitions) {
        expected = expected || testing::slow_reaches_accept(dfa, t.target, 0);
      }
      const BitSet& f = by_bytes.state(s).possible_future_group_ids;
      EXPECT_EQ(f.len(), 1u);
      EXPECT_EQ(f.contains(0), expected) << "state " << s;
      EXPECT_EQ(by_classes.state(s).possible_future_group_ids, f);
      EXPECT_EQ(by_bytes.state(s).finalizers, dfa.state(s).finalizers);
    }
  }
}

TEST(ProductWalkTest, FutureCases) {
  // 0 -a-> 1 (accepting, no moves); 2 accepting with a self-loop; 3 -> 3.
  LexerDfa dfa = make_dfa(4, 1, {{0, 'a', 1}, {2, 'a', 2}, {3, 'b', 3}}, {{1, 0}, {2, 0}});
  compute_product_future_groups(dfa, byte_rows_of(dfa));
  EXPECT_TRUE(dfa.state(0).possible_future_group_ids.contains(0));
  EXPECT_FALSE(dfa.state(1).possible_future_group_ids.contains(0));
  EXPECT_TRUE(dfa.state(2).possible_future_group_ids.contains(0));
  EXPECT_FALSE(dfa.state(3).possible_future_group_ids.contains(0));
  // Rows shorter than the states, and targets past them, are internal errors.
  EXPECT_THROW(compute_product_future_groups(dfa, std::vector<ByteRow>(2)), FatalError);
  std::vector<ByteRow> bad(4);
  bad[0] = {{'a', 9}};
  EXPECT_THROW(compute_product_future_groups(dfa, bad), FatalError);
}

TEST(ProductWalkTest, HubJoin) {
  // Component A: groups {0, 1} -> terminals {4, 9}; start future {0, 1}.
  LexerDfa a = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 0}});
  a.set_future_groups(0, BitSet::from_indices(2, std::vector<uint32_t>{0, 1}));
  LexerDfa b = make_dfa(1, 1, {{0, 'b', 0}}, {{0, 0}});
  b.set_future_groups(0, BitSet::from_indices(1, std::vector<uint32_t>{0}));
  std::vector<CompiledComponent> comps;
  comps.push_back({{4, 5}, a.clone(), false});
  comps.push_back({{2}, b.clone(), true});
  const LexerDfa hub = join_components_with_hub(std::move(comps), 6);
  ASSERT_EQ(hub.num_states(), 4u);
  EXPECT_EQ(hub.num_groups(), 6u);
  EXPECT_EQ(hub.state(0).epsilons, (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(hub.state(0).transitions.empty());
  EXPECT_EQ(testing::members(hub.state(0).possible_future_group_ids), (std::set<uint32_t>{2, 4, 5}));
  EXPECT_EQ(hub.transition(1, 'a'), 2u);
  EXPECT_EQ(hub.transition(3, 'b'), 3u);
  EXPECT_TRUE(hub.state(2).finalizers.contains(4));
  EXPECT_TRUE(hub.state(3).finalizers.contains(2));

  // Ids at or past the group count are left out of the hub future (the
  // append itself rejects them as group ids, so use a future-only group).
  std::vector<PlainComponent> plain;
  LexerDfa c = make_dfa(1, 2, {});
  c.set_future_groups(0, BitSet::from_indices(2, std::vector<uint32_t>{0}));
  plain.push_back({{1, 0}, std::move(c)});
  const LexerDfa joined = join_plain_components(std::move(plain), 2);
  EXPECT_EQ(testing::members(joined.state(0).possible_future_group_ids), (std::set<uint32_t>{1}));

  const LexerDfa empty = join_components_with_hub({}, 3);
  EXPECT_EQ(empty.num_states(), 1u);
  EXPECT_EQ(empty.num_groups(), 3u);
  EXPECT_TRUE(empty.state(0).possible_future_group_ids.is_empty());
  EXPECT_EQ(empty.state(0).possible_future_group_ids.len(), 3u);

  std::vector<CompiledComponent> stateless;
  stateless.push_back({{0}, LexerDfa(), false});
  EXPECT_THROW(join_components_with_hub(std::move(stateless), 1), FatalError);
  std::vector<CompiledComponent> short_map;
  short_map.push_back({{0}, a.clone(), false});  // future group 1 has no terminal
  EXPECT_THROW(join_components_with_hub(std::move(short_map), 6), FatalError);
}

// Does state s send bytes x and y to the same target (or both nowhere)?
bool same_move(const LexerDfaState& s, uint8_t x, uint8_t y) {
  return s.transition(x) == s.transition(y);
}

TEST(ProductWalkTest, ByteClassesAreCoarsestCommonRefinement) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 25; ++round) {
    std::vector<LexerDfa> dfas;
    for (int i = 0; i < 3; ++i) {
      LexerDfa d(5);
      for (uint32_t s = 0; s < 5; ++s) {
        for (uint32_t b = 0; b < 256; ++b) {
          if (rng() % 3 == 0) d.set_transition(s, static_cast<uint8_t>(b), (b / 32 + rng() % 2) % 5);
        }
      }
      dfas.push_back(std::move(d));
    }
    std::vector<const LexerDfa*> ptrs{&dfas[0], &dfas[1], &dfas[2]};
    const ByteClasses classes = byte_classes_of_dfas(ptrs);
    ASSERT_EQ(classes.class_bytes.size(), classes.class_count);
    uint32_t total = 0;
    for (uint32_t c = 0; c < classes.class_count; ++c) {
      ASSERT_FALSE(classes.class_bytes[c].empty());
      EXPECT_TRUE(std::is_sorted(classes.class_bytes[c].begin(), classes.class_bytes[c].end()));
      for (uint8_t b : classes.class_bytes[c]) EXPECT_EQ(classes.class_of_byte[b], c);
      total += static_cast<uint32_t>(classes.class_bytes[c].size());
    }
    EXPECT_EQ(total, 256u);
    // Every class is uniform in every state; any two classes are told apart
    // by some state (the partition is the coarsest one).
    auto uniform_everywhere = [&](uint8_t x, uint8_t y) {
      for (const LexerDfa& d : dfas) {
        for (const LexerDfaState& s : d.states()) {
          if (!same_move(s, x, y)) return false;
        }
      }
      return true;
    };
    for (uint32_t x = 0; x < 256; ++x) {
      for (uint32_t y = x + 1; y < 256; ++y) {
        const bool same_class = classes.class_of_byte[x] == classes.class_of_byte[y];
        EXPECT_EQ(same_class, uniform_everywhere(static_cast<uint8_t>(x), static_cast<uint8_t>(y)));
      }
    }
    std::vector<std::shared_ptr<const LexerDfa>> shared;
    for (LexerDfa& d : dfas) shared.push_back(std::make_shared<const LexerDfa>(d.clone()));
    const ByteClassPartition p = dfa_byte_classes(shared);
    EXPECT_EQ(p.byte_to_class, classes.class_of_byte);
    EXPECT_EQ(p.class_members, classes.class_bytes);
  }
  LexerDfa bare(3);
  const LexerDfa* one = &bare;
  const ByteClasses single = byte_classes_of_dfas(std::span(&one, 1));
  EXPECT_EQ(single.class_count, 1u);
  EXPECT_EQ(single.class_bytes[0].size(), 256u);
}

TEST(ProductWalkTest, OperandFlags) {
  // Sequence with an empty set at position 1: flags false up to it.
  const ProductOperand seq = ProductOperand::byte_class_sequence(
      {U8Set::from_bytes(std::string_view("a")), U8Set{}, U8Set::from_bytes(std::string_view("b"))});
  const auto& value = std::get<ProductOperand::ByteClassSequence>(seq.value());
  EXPECT_EQ(value.suffix_flags, (std::vector<uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(seq.state_flags(0), std::make_pair(false, false));
  EXPECT_EQ(seq.state_flags(2), std::make_pair(false, true));
  EXPECT_EQ(seq.state_flags(3), std::make_pair(true, false));
  EXPECT_THROW(seq.state_flags(4), FatalError);
  EXPECT_EQ(seq.state_count(), 4u);
  EXPECT_FALSE(seq.dead_state().has_value());
  EXPECT_FALSE(seq.is_dfa_backed());

  // DFA operand with a dead state at 2.
  LexerDfa d = make_dfa(3, 1, {{0, 'a', 1}}, {{1, 0}});
  for (uint32_t b = 0; b < 256; ++b) d.set_transition(2, static_cast<uint8_t>(b), 2);
  d.set_future_groups(0, BitSet::from_indices(1, std::vector<uint32_t>{0}));
  const ProductOperand op(ProductOperand::Dfa{std::make_shared<const LexerDfa>(std::move(d))});
  EXPECT_TRUE(op.is_dfa_backed());
  EXPECT_EQ(op.dead_state(), 2u);
  EXPECT_EQ(op.state_flags(0), std::make_pair(false, true));
  EXPECT_EQ(op.state_flags(1), std::make_pair(true, false));
  EXPECT_THROW(op.state_flags(3), FatalError);

  // Bounded repeat body{2,3} over a 2-state body.
  auto body = std::make_shared<const LexerDfa>(make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}}));
  const ProductOperand rep(ProductOperand::BoundedRepeat{body, 2, 3});
  EXPECT_EQ(rep.state_count(), 8u);
  EXPECT_EQ(rep.state_flags(4), std::make_pair(true, true));    // iteration 2, body start
  EXPECT_EQ(rep.state_flags(5), std::make_pair(false, true));
  EXPECT_EQ(rep.state_flags(2), std::make_pair(false, true));   // iteration 1 < min
  EXPECT_EQ(rep.state_flags(6), std::make_pair(true, false));   // iteration 3 = max
  EXPECT_FALSE(rep.dead_state().has_value());
}

}  // namespace
}  // namespace quorvel::lexer
