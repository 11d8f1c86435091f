// Bulk constructors (compact lists, group flags, u16 rows), the epsilon
// closure table against the plain closure search, and the group passes.
#include "quorvel/lexer/lexer_dfa_bulk.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using Ids = std::vector<uint32_t>;

Ids members(const BitSet& set) {
  Ids out;
  for (uint64_t i : set) out.push_back(static_cast<uint32_t>(i));
  return out;
}

TEST(LexerDfaBulk, FromCompactStateLists) {
  const std::vector<U8Set> groups = {U8Set::from_range('a', 'a'), U8Set::from_range('b', 'b')};
  // Two states: finalizers {0, 2 (dropped: 2 is the group count)} and {};
  // futures {1} and {0, 1}; epsilons [1, 1] and [].
  const Ids fin_off = {0, 2, 2}, fin_ids = {0, 2};
  const Ids fut_off = {0, 1, 3}, fut_ids = {1, 0, 1};
  const Ids eps_off = {0, 2, 2}, eps_ids = {1, 1};
  LexerDfa dfa =
      LexerDfa::from_compact_state_lists(groups, fin_off, fin_ids, fut_off, fut_ids, eps_off, eps_ids);
  ASSERT_EQ(dfa.num_states(), 2u);
  EXPECT_EQ(dfa.num_groups(), 2u);
  EXPECT_EQ(members(dfa.state(0).finalizers), Ids{0});
  EXPECT_EQ(dfa.state(0).finalizers.len(), 2u);
  EXPECT_EQ(members(dfa.state(1).possible_future_group_ids), (Ids{0, 1}));
  EXPECT_EQ(dfa.state(0).epsilons, (Ids{1, 1}));  // no duplicate removal
  EXPECT_TRUE(dfa.state(0).transitions.empty());
  EXPECT_EQ(dfa.testing_only_filled_caches(), LexerDfa::FilledCaches{});

  LexerDfa none = LexerDfa::from_compact_state_lists(groups, {}, {}, {}, {}, {}, {});
  EXPECT_EQ(none.num_states(), 0u);
}

TEST(LexerDfaBulk, FromGroupFlagsSerialAndParallelAgree) {
  for (uint32_t n : {2u, 20000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> accept(n), future(n);
    for (uint32_t i = 0; i < n; ++i) {
      accept[i] = (i % 3 == 0) ? 1 : 0;
      future[i] = (i % 2 == 0) ? 7 : 0;
    }
    if (n == 2) accept = {1, 0}, future = {1, 1};
    LexerDfa dfa = LexerDfa::from_group_flags(accept, future, U8Set::from_range('x', 'x'));
    ASSERT_EQ(dfa.num_states(), n);
    EXPECT_EQ(dfa.num_groups(), 1u);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(dfa.state(i).finalizers.contains(0), accept[i] != 0);
      ASSERT_EQ(dfa.state(i).possible_future_group_ids.contains(0), future[i] != 0);
      ASSERT_EQ(dfa.state(i).finalizers.len(), 1u);
    }
  }
}

TEST(LexerDfaBulk, FromU16Rows) {
  struct Case {
    std::string name;
    uint32_t n;
    Ids offsets;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> targets;
    size_t words;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", 2, {0, 2, 2}, {'a', 'b'}, {1, 0}, 1, true},
      {"empty rows allowed", 2, {0, 0, 0}, {}, {}, 1, true},
      {"n zero", 0, {0}, {}, {}, 0, false},
      {"n 65536", 65536, Ids(65537, 0), {}, {}, 1024, false},
      {"empty offsets", 1, {}, {}, {}, 1, false},
      {"first offset not 0", 1, {1, 1}, {'a'}, {0}, 1, false},
      {"repeated byte", 1, {0, 2}, {'a', 'a'}, {0, 0}, 1, false},
      {"target equals n", 2, {0, 1, 1}, {'a'}, {2}, 1, false},
      {"lengths differ", 1, {0, 1}, {'a'}, {0, 0}, 1, false},
      {"wrong word count", 1, {0, 0}, {}, {}, 2, false},
      {"offsets descend", 2, {0, 1, 0}, {}, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> accept(c.words, 0b10), future(c.words, 0b01);
    std::optional<LexerDfa> dfa = LexerDfa::from_u16_rows(c.n, c.offsets, c.bytes, c.targets,
                                                          accept, future, U8Set{});
    ASSERT_EQ(dfa.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(dfa->num_states(), c.n);
    EXPECT_FALSE(dfa->state(0).finalizers.contains(0));
    EXPECT_TRUE(dfa->state(1).finalizers.contains(0));
    EXPECT_TRUE(dfa->state(0).possible_future_group_ids.contains(0));
    if (c.name == "good") {
      EXPECT_EQ(dfa->transition(0, 'a'), 1u);
      EXPECT_EQ(dfa->transition(0, 'b'), 0u);
    }
  }
}

TEST(LexerDfaBulk, ClosureTableShapes) {
  LexerDfa chain = testing::make_dfa(3, 0, {}, {}, {{0, 1}, {1, 2}});
  EpsilonClosureTable t = chain.epsilon_closure_table();
  EXPECT_EQ(t.form, EpsilonClosureTable::Form::kSparse);
  EXPECT_EQ(t.sparse[0], (Ids{0, 1, 2}));
  EXPECT_EQ(t.sparse[1], (Ids{1, 2}));
  EXPECT_FALSE(t.sparse[2].has_value());

  chain.add_epsilon(2, 0);
  t = chain.epsilon_closure_table();
  EXPECT_EQ(t.form, EpsilonClosureTable::Form::kFull);
  for (uint32_t s = 0; s < 3; ++s) {
    const auto c = t.closure(s);
    EXPECT_EQ(Ids(c.begin(), c.end()), (Ids{0, 1, 2}));
  }

  // Hub shape: a single entry, duplicates removed.
  LexerDfa hub = testing::make_dfa(4, 0, {}, {}, {{0, 3}, {0, 1}});
  t = hub.epsilon_closure_table();
  EXPECT_EQ(t.sparse[0], (Ids{0, 1, 3}));
  for (uint32_t s = 1; s < 4; ++s) EXPECT_FALSE(t.sparse[s].has_value());

  EXPECT_TRUE(LexerDfa().epsilon_closure_table().sparse.empty());
  LexerDfa plain(2);
  t = plain.epsilon_closure_table();
  EXPECT_FALSE(t.sparse[0].has_value() || t.sparse[1].has_value());
}

// Differential: every entry equals the plain closure search.
TEST(LexerDfaBulk, ClosureTableMatchesClosureSearch) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 30);
    const bool acyclic = seed % 2 == 0;
    LexerDfa dfa(n);
    const uint32_t edges = static_cast<uint32_t>(rng() % (2 * n + 1));
    for (uint32_t e = 0; e < edges; ++e) {
      uint32_t a = static_cast<uint32_t>(rng() % n), b = static_cast<uint32_t>(rng() % n);
      if (acyclic) {
        if (a == b) continue;
        if (a > b) std::swap(a, b);
      }
      dfa.add_epsilon(a, b);
    }
    const EpsilonClosureTable t = dfa.epsilon_closure_table();
    for (uint32_t s = 0; s < n; ++s) {
      const auto got = t.closure(s);
      const std::set<uint32_t> want = testing::slow_closure(dfa, {s});
      EXPECT_EQ(Ids(got.begin(), got.end()), Ids(want.begin(), want.end())) << s;
    }
  }
}

TEST(LexerDfaBulk, GroupPasses) {
  struct Case {
    std::string name;
    bool exclusion;
    Ids accepted;
    LexerDfa::GroupRelation relation;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"exclusions decided on the old set", true, {1, 2, 3}, {{2, {1}}, {3, {2}}}, {1}},
      {"exclusion without its winner", true, {2}, {{2, {1}}}, {2}},
      {"exclusion winner past domain", true, {1, 2}, {{2, {9}}}, {1, 2}},
      {"exclusion key past domain", true, {1, 2}, {{9, {1}}}, {1, 2}},
      {"intersection missing partner", false, {5}, {{5, {1}}}, {}},
      {"intersection satisfied", false, {1, 5}, {{5, {1}}}, {1, 5}},
      {"intersection partner past domain", false, {5}, {{5, {8}}}, {}},
      {"intersection empty set", false, {5}, {{5, {}}}, {5}},
      {"intersections on the old set", false, {1, 2}, {{1, {3}}, {2, {1}}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerDfa dfa(2);
    dfa.set_num_groups(6);
    dfa.set_state_groups(1, BitSet::from_indices(6, c.accepted), BitSet(6));
    (void)dfa.fingerprint();
    const bool changed = c.exclusion ? dfa.apply_group_exclusions(c.relation)
                                     : dfa.apply_group_intersections(c.relation);
    EXPECT_EQ(members(dfa.state(1).finalizers), c.want);
    EXPECT_EQ(changed, c.want != c.accepted);
    EXPECT_EQ(dfa.testing_only_filled_caches().fingerprint, !changed);
  }
}

}  // namespace
}  // namespace quorvel::lexer
