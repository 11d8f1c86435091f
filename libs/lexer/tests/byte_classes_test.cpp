// Byte classes: the documented partitions and expansion, and on random
// NFAs that the classes are exactly the coarsest split every label keeps.
#include "quorvel/lexer/byte_classes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quorvel::lexer {
namespace {

using base::U8Set;

std::vector<uint8_t> bytes_of(const U8Set& set) {
  std::vector<uint8_t> out;
  for (uint8_t b : set) out.push_back(b);
  return out;
}

LexerNfa nfa_with_labels(const std::vector<U8Set>& labels) {
  LexerNfa nfa{LexerNfa::with_states(1), 0};
  for (const U8Set& l : labels) nfa.states[0].transitions.push_back({l, 0});
  return nfa;
}

TEST(ByteClassesPartition, DocumentedCases) {
  const U8Set az = U8Set::from_range('a', 'z');
  const U8Set hex = U8Set::from_range('0', '9').union_(U8Set::from_range('a', 'f'));
  const U8Set rest = az.union_(U8Set::from_range('0', '9')).complement();
  struct Case {
    const char* name;
    std::vector<U8Set> labels;
    std::vector<U8Set> classes;
  };
  const Case cases[] = {
      {"az_then_hex",
       {az, hex},
       {U8Set::from_range('a', 'f'), U8Set::from_range('g', 'z'), U8Set::from_range('0', '9'),
        rest}},
      {"no_transitions", {}, {U8Set::full()}},
      {"empty_label_changes_nothing", {U8Set{}, az}, {az, az.complement()}},
      {"full_label_changes_nothing", {az, U8Set::full(), az}, {az, az.complement()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteClassPartition p = compute_byte_classes(nfa_with_labels(c.labels));
    ASSERT_EQ(p.num_classes(), c.classes.size());
    for (size_t i = 0; i < c.classes.size(); ++i) {
      EXPECT_EQ(p.class_members[i], bytes_of(c.classes[i])) << "class " << i;
      for (uint8_t b : c.classes[i]) EXPECT_EQ(p.byte_to_class[b], i);
    }
  }
  const ByteClassPartition p = compute_byte_classes(nfa_with_labels({az, hex}));
  EXPECT_EQ(p.byte_to_class['q'], 1);
}

TEST(ByteClassesTable, LabelsConvertToWholeClasses) {
  const U8Set az = U8Set::from_range('a', 'z');
  LexerNfa nfa{LexerNfa::with_states(3), 0};
  nfa.states[0].transitions = {{az, 1}, {U8Set{}, 2}};
  nfa.states[2].transitions = {{U8Set::full(), 0}, {az, 2}};
  const ByteClassPartition p = compute_byte_classes(nfa);
  const ClassTransitionTable t = build_class_transition_table(nfa, p);
  EXPECT_EQ(t.offsets, (std::vector<uint32_t>{0, 2, 2, 4}));
  EXPECT_EQ(t.targets, (std::vector<uint32_t>{1, 2, 0, 2}));
  ClassSet az_classes;
  az_classes.insert(0);
  ClassSet all;
  all.insert(0);
  all.insert(1);
  EXPECT_EQ(t.labels[0], az_classes);
  EXPECT_TRUE(t.labels[1].empty());
  EXPECT_EQ(t.labels[2], all);
  EXPECT_EQ(t.labels[3], az_classes);
  EXPECT_TRUE(t.state_has_transitions(0));
  EXPECT_FALSE(t.state_has_transitions(1));
  EXPECT_TRUE(t.state_has_transitions(2));
}

TEST(ByteClassesExpand, DocumentedRow) {
  const std::vector<std::vector<uint8_t>> members{{'a'}, {'x'}, {'0', '1'}};
  LexerDfa dfa(3);
  dfa.set_transitions(0, {{0, 1}, {2, 2}});  // (class 0 -> u=1), (class 2 -> t=2)
  expand_class_transitions(dfa, members);
  const std::vector<LexerTransition> expected{{'0', 2}, {'1', 2}, {'a', 1}};
  EXPECT_EQ(dfa.state(0).transitions, expected);
  EXPECT_TRUE(dfa.state(1).transitions.empty());
}

// Each label is a union of classes, and any two bytes of different classes
// are separated by some label (the partition is the coarsest one).
TEST(ByteClassesPartition, RandomLabelsGiveCoarsestRespectingPartition) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<U8Set> labels;
    const uint32_t k = rng() % 12;
    for (uint32_t i = 0; i < k; ++i) {
      const uint8_t lo = static_cast<uint8_t>(rng() % 256);
      const uint8_t hi = static_cast<uint8_t>(lo + rng() % (256 - lo));
      U8Set l = U8Set::from_range(lo, hi);
      if (rng() % 2) l.insert(static_cast<uint8_t>(rng() % 256));
      labels.push_back(l);
    }
    const LexerNfa nfa = nfa_with_labels(labels);
    const ByteClassPartition p = compute_byte_classes(nfa);
    const ClassTransitionTable t = build_class_transition_table(nfa, p);
    for (size_t i = 0; i < labels.size(); ++i) {
      U8Set rebuilt;
      t.labels[i].for_each([&](uint8_t c) {
        for (uint8_t b : p.class_members[c]) rebuilt.insert(b);
      });
      EXPECT_EQ(rebuilt, labels[i]);
    }
    for (uint32_t x = 0; x < 256; ++x) {
      for (uint32_t y = x + 1; y < 256; y += 7) {
        bool separated = false;
        for (const U8Set& l : labels) {
          separated = separated || l.contains(static_cast<uint8_t>(x)) !=
                                       l.contains(static_cast<uint8_t>(y));
        }
        EXPECT_EQ(p.byte_to_class[x] != p.byte_to_class[y], separated) << x << " " << y;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
