// Compressed state sets and the NFA closure table: the documented shapes,
// order independence of freezing, and closures against a plain search.
#include "quorvel/lexer/nfa_state_sets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace quorvel::lexer {
namespace {

using base::U8Set;

std::vector<uint32_t> members(std::span<const uint32_t> words, std::span<const uint64_t> bits) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < words.size(); ++i) {
    for (uint32_t k = 0; k < 64; ++k) {
      if ((bits[i] >> k) & 1) out.push_back(words[i] * 64 + k);
    }
  }
  return out;
}

std::vector<uint32_t> closure_of(const NfaClosureTable& t, uint32_t s) {
  return members(t.closure_word_span(s), t.closure_bit_span(s));
}

TEST(NfaStateSetsFreeze, DocumentedSetHasTwoEntriesAndXorHash) {
  StateSetAccumulator acc(130);
  for (uint32_t s : {0u, 64u, 65u}) acc.insert(s);
  const CompressedStateSet set = acc.freeze();
  const std::vector<StateSetEntry> expected{{0, 1}, {1, 3}};
  EXPECT_EQ(set.entries, expected);
  const uint64_t hash = (0 * 0x517cc1b727220a95ULL ^ 1 * 0x9e3779b97f4a7c15ULL) ^
                        (1 * 0x517cc1b727220a95ULL ^ 3 * 0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(set.hash, hash);
  EXPECT_EQ(set.member_count(), 3u);
}

TEST(NfaStateSetsFreeze, InsertionOrderDoesNotMatter) {
  StateSetAccumulator a(300);
  StateSetAccumulator b(300);
  const std::vector<uint32_t> states{299, 3, 130, 64, 0, 200, 131};
  for (uint32_t s : states) a.insert(s);
  for (auto it = states.rbegin(); it != states.rend(); ++it) b.insert(*it);
  const CompressedStateSet fa = a.freeze();
  const CompressedStateSet fb = b.freeze();
  EXPECT_EQ(fa.entries, fb.entries);
  EXPECT_EQ(fa.hash, fb.hash);
  EXPECT_TRUE(fa == fb);
  for (size_t i = 1; i < fa.entries.size(); ++i) {
    EXPECT_LT(fa.entries[i - 1].word, fa.entries[i].word);
  }
}

TEST(NfaStateSetsFreeze, MaskDropsZeroWordsAndResetClears) {
  StateSetAccumulator acc(192);
  acc.insert(5);
  acc.insert(70);
  acc.insert(130);
  std::vector<uint64_t> mask{~uint64_t{0}, 0, uint64_t{1} << 2};  // word 1 masked out
  const CompressedStateSet set = acc.freeze(mask);
  const std::vector<StateSetEntry> expected{{0, uint64_t{1} << 5}, {2, uint64_t{1} << 2}};
  EXPECT_EQ(set.entries, expected);
  for (const StateSetEntry& e : set.entries) EXPECT_NE(e.bits, 0u);
  acc.reset();
  EXPECT_TRUE(acc.is_clear());
  EXPECT_FALSE(acc.contains(70));
  const CompressedStateSet empty = acc.freeze();
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.hash, 0u);
}

TEST(NfaStateSetsClosure, DocumentedShapes) {
  const U8Set a = U8Set::from_bytes("a");
  // 0 -eps-> 1 -eps-> 2; 2 important (transition); 3 important (group), no
  // epsilons; 4 not important, no epsilons; 5 -eps-> 4 (only unimportant).
  LexerNfa nfa{LexerNfa::with_states(6), 0};
  nfa.states[0].epsilons = {1};
  nfa.states[1].epsilons = {2};
  nfa.states[2].transitions = {{a, 3}};
  nfa.states[3].groups = {0};
  nfa.states[5].epsilons = {4};
  const NfaClosureTable t = build_nfa_closure_table(nfa);
  struct Case {
    uint32_t state;
    std::vector<uint32_t> closure;
  };
  const Case cases[] = {
      {0, {2}}, {1, {2}}, {2, {2}}, {3, {3}}, {4, {}}, {5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(closure_of(t, c.state), c.closure);
  }
  EXPECT_EQ(t.epsilon_degree, (std::vector<uint32_t>{1, 1, 0, 0, 0, 1}));
  EXPECT_EQ(t.epsilon_offsets, (std::vector<uint32_t>{0, 1, 2, 2, 2, 2, 3}));
}

TEST(NfaStateSetsClosure, PostOrderListsTargetsFirst) {
  // 0 -> {1, 2}, 1 -> 2, 3 -> 0: 2 has no epsilons and is never listed.
  std::vector<uint32_t> offsets{0, 2, 3, 3, 4};
  std::vector<uint32_t> targets{1, 2, 2, 0};
  std::vector<uint32_t> degree{2, 1, 0, 1};
  std::vector<bool> visited(4, false);
  std::vector<uint32_t> out;
  for (uint32_t s = 0; s < 4; ++s) {
    if (degree[s] > 0) epsilon_post_order(s, offsets, targets, degree, visited, out);
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 3}));
}

TEST(NfaStateSetsClosure, DeepChainDoesNotExhaustTheStack) {
  constexpr uint32_t kN = 200000;
  LexerNfa nfa{LexerNfa::with_states(kN), 0};
  for (uint32_t s = 0; s + 1 < kN; ++s) nfa.states[s].epsilons = {s + 1};
  nfa.states[kN - 1].groups = {0};
  const NfaClosureTable t = build_nfa_closure_table(nfa);
  EXPECT_EQ(closure_of(t, 0), (std::vector<uint32_t>{kN - 1}));
}

// Closures (cycles included) equal the important states a plain search
// reaches over epsilon edges.
TEST(NfaStateSetsClosure, RandomGraphsMatchPlainSearch) {
  const U8Set a = U8Set::from_bytes("a");
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t n = 1 + rng() % 150;
    LexerNfa nfa{LexerNfa::with_states(n), 0};
    for (uint32_t s = 0; s < n; ++s) {
      if (rng() % 3 == 0) {
        nfa.states[s].transitions.push_back({a, static_cast<uint32_t>(rng() % n)});
      }
      if (rng() % 4 == 0) nfa.states[s].groups = {static_cast<uint32_t>(rng() % 3)};
      const uint32_t k = rng() % 3;
      for (uint32_t i = 0; i < k; ++i) nfa.states[s].epsilons.push_back(rng() % n);
    }
    const NfaClosureTable t = build_nfa_closure_table(nfa);
    for (uint32_t s = 0; s < n; ++s) {
      std::set<uint32_t> seen{s};
      std::vector<uint32_t> stack{s};
      while (!stack.empty()) {
        const uint32_t u = stack.back();
        stack.pop_back();
        for (uint32_t v : nfa.states[u].epsilons) {
          if (seen.insert(v).second) stack.push_back(v);
        }
      }
      std::vector<uint32_t> expected;
      for (uint32_t u : seen) {
        if (!nfa.states[u].transitions.empty() || !nfa.states[u].groups.empty()) {
          expected.push_back(u);
        }
      }
      EXPECT_EQ(closure_of(t, s), expected) << "state " << s;
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
