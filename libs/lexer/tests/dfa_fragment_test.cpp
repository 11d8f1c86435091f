// Embedding lexer DFAs into lexer NFAs: the exact shape of the fragment, and
// a brute-force check that the NFA between entry and exit accepts exactly
// what the DFA accepts in any group.
#include "quorvel/lexer/dfa_fragment.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::make_dfa;

U8Set one(uint8_t b) {
  U8Set s;
  s.insert(b);
  return s;
}

// Plain subset simulation: does `input` lead from `start` to `goal`?
bool nfa_reaches(const std::vector<LexerNfaState>& states, uint32_t start, uint32_t goal,
                 const std::vector<uint8_t>& input) {
  auto close = [&](std::set<uint32_t> set) {
    std::vector<uint32_t> work(set.begin(), set.end());
    while (!work.empty()) {
      uint32_t s = work.back();
      work.pop_back();
      for (uint32_t t : states[s].epsilons)
        if (set.insert(t).second) work.push_back(t);
    }
    return set;
  };
  std::set<uint32_t> cur = close({start});
  for (uint8_t b : input) {
    std::set<uint32_t> next;
    for (uint32_t s : cur)
      for (const LexerNfaTransition& t : states[s].transitions)
        if (t.label.contains(b)) next.insert(t.target);
    cur = close(std::move(next));
  }
  return cur.contains(goal);
}

bool dfa_accepts(const LexerDfa& dfa, const std::vector<uint8_t>& input) {
  uint32_t s = 0;
  for (uint8_t b : input) {
    auto t = dfa.states()[s].transition(b);
    if (!t) return false;
    s = *t;
  }
  return !dfa.states()[s].finalizers.is_empty();
}

TEST(DfaFragmentTest, SingleAcceptingStateLinksEntryAndExit) {
  LexerDfa dfa = make_dfa(1, 1, {}, {Accept{0, 0}});
  auto states = LexerNfa::with_states(2);
  append_dfa_fragment(dfa, states, 0, 1);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].epsilons, std::vector<uint32_t>{2});
  EXPECT_EQ(states[2].epsilons, std::vector<uint32_t>{1});
  EXPECT_TRUE(states[2].transitions.empty());
  EXPECT_TRUE(states[2].groups.empty());
}

TEST(DfaFragmentTest, ShapeCases) {
  // 0 -a-> 1 -b-> 2, state 2 accepts only group 3, state 1 accepts group 0.
  LexerDfa dfa = make_dfa(3, 4, {Edge{0, 'a', 1}, Edge{1, 'b', 2}, Edge{1, 'c', 0}},
                          {Accept{2, 3}, Accept{1, 0}});
  struct Case {
    std::string name;
    uint32_t nfa_states, entry, exit;
  } cases[] = {
      {"entry and exit apart", 2, 0, 1},
      {"entry equals exit", 1, 0, 0},
      {"entry past the states", 1, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto states = LexerNfa::with_states(c.nfa_states);
    states[0].epsilons.push_back(0);  // an existing epsilon stays first
    append_dfa_fragment(dfa, states, c.entry, c.exit);
    const uint32_t base = c.nfa_states;
    ASSERT_EQ(states.size(), base + 3);
    std::vector<uint32_t> entry_eps{0};
    if (c.entry < c.nfa_states) entry_eps.push_back(base);
    EXPECT_EQ(states[0].epsilons, entry_eps);
    EXPECT_EQ(states[base].transitions, (std::vector<LexerNfaTransition>{{one('a'), base + 1}}));
    EXPECT_EQ(states[base + 1].transitions,
              (std::vector<LexerNfaTransition>{{one('b'), base + 2}, {one('c'), base}}));
    EXPECT_TRUE(states[base].epsilons.empty());
    EXPECT_EQ(states[base + 1].epsilons, std::vector<uint32_t>{c.exit});
    EXPECT_EQ(states[base + 2].epsilons, std::vector<uint32_t>{c.exit});
  }
}

TEST(DfaFragmentTest, FullRowIsNotMerged) {
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(0, static_cast<uint8_t>(b), 0);
  auto states = LexerNfa::with_states(1);
  append_dfa_fragment(dfa, states, 0, 0);
  ASSERT_EQ(states[1].transitions.size(), 256u);
  EXPECT_EQ(states[1].transitions[200].label, one(200));
  EXPECT_TRUE(states[1].epsilons.empty());  // not accepting
}

TEST(DfaFragmentTest, TwoCallsMakeIndependentCopies) {
  LexerDfa dfa = make_dfa(2, 1, {Edge{0, 'a', 1}}, {Accept{1, 0}});
  auto states = LexerNfa::with_states(3);
  append_dfa_fragment(dfa, states, 0, 1);
  append_dfa_fragment(dfa, states, 1, 2);
  ASSERT_EQ(states.size(), 7u);
  EXPECT_EQ(states[3].transitions[0].target, 4u);
  EXPECT_EQ(states[5].transitions[0].target, 6u);
  EXPECT_TRUE(nfa_reaches(states, 0, 2, {'a', 'a'}));
  EXPECT_FALSE(nfa_reaches(states, 0, 2, {'a'}));
}

TEST(DfaFragmentTest, BadDfasAreFatal) {
  auto states = LexerNfa::with_states(1);
  EXPECT_THROW(append_dfa_fragment(LexerDfa(), states, 0, 0), base::FatalError);
  std::vector<LexerDfaState> raw(1);
  raw[0].transitions.push_back({'a', 5});
  LexerDfa broken = LexerDfa::from_states(std::move(raw), {});
  EXPECT_THROW(append_dfa_fragment(broken, states, 0, 0), base::FatalError);
}

TEST(DfaFragmentTest, AcceptsExactlyTheDfaLanguage) {
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 6), static_cast<uint32_t>(1 + round % 3), 3, 0.6,
                                  0.35, 0.0, round % 2 == 0};
    LexerDfa dfa = testing::random_dfa(rng, shape);
    // The fragment sits behind a literal 'a' prefix so the base is not 0.
    auto states = LexerNfa::with_states(3);
    states[0].transitions.push_back({one('x'), 1});
    append_dfa_fragment(dfa, states, 1, 2);
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> input{'x'};
      const size_t len = rng() % 7;
      for (size_t k = 0; k < len; ++k) input.push_back(static_cast<uint8_t>('a' + rng() % 4));
      std::vector<uint8_t> rest(input.begin() + 1, input.end());
      ASSERT_EQ(nfa_reaches(states, 0, 2, input), dfa_accepts(dfa, rest));
    }
  }
}

TEST(DfaFragmentTest, EpsilonEdgesAreCopied) {
  // 0 -a-> 1, 1 ~> 2, 2 -b-> 3 (accepts), 0 ~> 3: the language is {"", "ab"};
  // without its epsilons the fragment would accept only "".
  LexerDfa dfa = make_dfa(4, 1, {Edge{0, 'a', 1}, Edge{2, 'b', 3}}, {Accept{3, 0}},
                          {testing::Eps{1, 2}, testing::Eps{0, 3}});
  auto states = LexerNfa::with_states(2);
  append_dfa_fragment(dfa, states, 0, 1);
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[2].epsilons, std::vector<uint32_t>{5});
  EXPECT_EQ(states[3].epsilons, std::vector<uint32_t>{4});
  EXPECT_EQ(states[5].epsilons, std::vector<uint32_t>{1});  // accepting: exit only
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {{"", true}, {"ab", true}, {"a", false}, {"b", false}, {"abb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(nfa_reaches(states, 0, 1, {c.input.begin(), c.input.end()}), c.accepted);
  }
}

TEST(DfaFragmentTest, EpsilonTargetPastTheStatesIsFatal) {
  std::vector<LexerDfaState> raw(1);
  raw[0].epsilons.push_back(3);
  LexerDfa broken = LexerDfa::from_states(std::move(raw), {});
  auto states = LexerNfa::with_states(1);
  EXPECT_THROW(append_dfa_fragment(broken, states, 0, 0), base::FatalError);
}

TEST(DfaFragmentTest, AcceptsExactlyTheLanguageOfDfasWithEpsilons) {
  // The DFA's language follows its epsilon edges (closure from state 0);
  // the fragment between entry and exit must accept exactly the strings
  // that end in some accepting state.
  std::mt19937_64 rng(0xe9a11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    testing::RandomDfaShape shape{static_cast<uint32_t>(2 + rng() % 5), static_cast<uint32_t>(1 + round % 2), 3,
                                  0.5, 0.3, 0.6, round % 2 == 0};
    LexerDfa dfa = testing::random_dfa(rng, shape);
    auto states = LexerNfa::with_states(3);
    states[0].transitions.push_back({one('x'), 1});
    append_dfa_fragment(dfa, states, 1, 2);
    for (const auto& rest : testing::all_strings("abc", 5)) {
      std::vector<uint8_t> input{'x'};
      input.insert(input.end(), rest.begin(), rest.end());
      ASSERT_EQ(nfa_reaches(states, 0, 2, input), !testing::dfa_groups(dfa, rest).empty())
          << std::string(rest.begin(), rest.end());
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
