// CompactDfaRows: the flat rows of a one-group DFA, checked field by field on
// a hand-built DFA, round-tripped on random DFAs, and every malformed row
// list rejected.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Edge;
using testing::make_dfa;

// 0 -a-> 1, 0 -b-> 2, 1 -c-> 2; state 2 accepts group 1; state 1 has a
// future group; groups 0 and 1 carry {a} and {b, c}.
LexerDfa small_dfa() {
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}}, {{2, 1}});
  dfa.set_future_groups(1, BitSet::from_indices(2, {0}));
  dfa.set_group_u8set(0, U8Set::from_bytes("a"));
  dfa.set_group_u8set(1, U8Set::from_bytes("bc"));
  return dfa;
}

TEST(CompactDfaRowsTest, FieldsOfASmallDfa) {
  const std::optional<CompactDfaRows> rows = CompactDfaRows::from_lexer_dfa(small_dfa());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->state_count, 3u);
  EXPECT_EQ(rows->row_offsets, (std::vector<uint32_t>{0, 2, 3, 3}));
  EXPECT_EQ(rows->labels, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(rows->targets, (std::vector<uint16_t>{1, 2, 2}));
  EXPECT_EQ(rows->accepting_words, (std::vector<uint64_t>{0b100}));
  EXPECT_EQ(rows->live_words, (std::vector<uint64_t>{0b010}));
  EXPECT_EQ(rows->group_bytes, U8Set::from_bytes("abc"));
}

TEST(CompactDfaRowsTest, IntoLexerDfaGivesOneGroupWithFlags) {
  std::optional<CompactDfaRows> rows = CompactDfaRows::from_lexer_dfa(small_dfa());
  ASSERT_TRUE(rows.has_value());
  const std::optional<LexerDfa> dfa = CompactDfaRows::into_lexer_dfa(std::move(*rows));
  ASSERT_TRUE(dfa.has_value());
  ASSERT_EQ(dfa->num_states(), 3u);
  ASSERT_EQ(dfa->num_groups(), 1u);
  EXPECT_EQ(dfa->group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  EXPECT_EQ(dfa->transition(0, 'a'), 1u);
  EXPECT_EQ(dfa->transition(0, 'b'), 2u);
  EXPECT_EQ(dfa->transition(1, 'c'), 2u);
  EXPECT_EQ(dfa->transition(2, 'a'), std::nullopt);
  for (uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(dfa->state(s).finalizers.contains(0), s == 2) << s;
    EXPECT_EQ(dfa->state(s).possible_future_group_ids.contains(0), s == 1) << s;
  }
}

TEST(CompactDfaRowsTest, RandomDfasRoundTrip) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 60; ++round) {
    testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 90), 1 + static_cast<uint32_t>(rng() % 3),
                                  6, 0.5, 0.3, 0.0, false};
    const LexerDfa dfa = testing::random_dfa(rng, shape);
    std::optional<CompactDfaRows> rows = CompactDfaRows::from_lexer_dfa(dfa);
    ASSERT_TRUE(rows.has_value());
    const CompactDfaRows copy = *rows;
    std::optional<LexerDfa> back = CompactDfaRows::into_lexer_dfa(std::move(*rows));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->num_states(), dfa.num_states());
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      EXPECT_EQ(back->state(s).transitions, dfa.state(s).transitions);
      EXPECT_EQ(back->state(s).finalizers.contains(0), !dfa.state(s).finalizers.is_empty());
      EXPECT_EQ(back->state(s).possible_future_group_ids.contains(0),
                !dfa.state(s).possible_future_group_ids.is_empty());
    }
    // The one-group form flattens to the same rows.
    EXPECT_EQ(CompactDfaRows::from_lexer_dfa(*back), copy);
  }
}

TEST(CompactDfaRowsTest, UnsupportedDfasHaveNoRows) {
  LexerDfa with_epsilon = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}, {{0, 1}});
  EXPECT_EQ(CompactDfaRows::from_lexer_dfa(with_epsilon), std::nullopt);
  LexerDfa too_many(65536);
  too_many.set_num_groups(1);
  EXPECT_EQ(CompactDfaRows::from_lexer_dfa(too_many), std::nullopt);
  LexerDfa largest(65535);
  largest.set_num_groups(1);
  largest.set_transition(0, 'a', 65534);
  const std::optional<CompactDfaRows> rows = CompactDfaRows::from_lexer_dfa(largest);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->targets, (std::vector<uint16_t>{65534}));
}

TEST(CompactDfaRowsTest, MalformedRowsAreRejected) {
  const CompactDfaRows good = *CompactDfaRows::from_lexer_dfa(small_dfa());
  ASSERT_TRUE(CompactDfaRows::into_lexer_dfa(good).has_value());
  struct Case {
    const char* name;
    void (*edit)(CompactDfaRows&);
  };
  const Case cases[] = {
      {"no states", [](CompactDfaRows& r) { r.state_count = 0; }},
      {"state count past u32", [](CompactDfaRows& r) { r.state_count = (uint64_t{1} << 32) + 3; }},
      {"one offset too few", [](CompactDfaRows& r) { r.row_offsets.pop_back(); }},
      {"first offset not zero", [](CompactDfaRows& r) { r.row_offsets[0] = 1; }},
      {"last offset short of the labels", [](CompactDfaRows& r) { r.row_offsets[3] = 2; }},
      {"targets shorter than labels", [](CompactDfaRows& r) { r.targets.pop_back(); }},
      {"decreasing offsets", [](CompactDfaRows& r) { r.row_offsets[1] = 3; r.row_offsets[2] = 2; }},
      {"labels not increasing in a row", [](CompactDfaRows& r) { r.labels[1] = 'a'; }},
      {"accepting words missing", [](CompactDfaRows& r) { r.accepting_words.clear(); }},
      {"live words too many", [](CompactDfaRows& r) { r.live_words.push_back(0); }},
  };
  for (const Case& c : cases) {
    CompactDfaRows rows = good;
    c.edit(rows);
    EXPECT_EQ(CompactDfaRows::into_lexer_dfa(std::move(rows)), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::lexer
