// Lexer NFA analyses: epsilon-cycle collapse on the documented shapes, and
// inclusive future groups compared with plain reachability on random NFAs.
#include "quorvel/lexer/lexer_nfa.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace quorvel::lexer {
namespace {

using base::BitSet;
using base::U8Set;

LexerNfaState nfa_state(std::vector<LexerNfaTransition> transitions, std::vector<uint32_t> eps,
                        std::vector<uint32_t> groups = {}) {
  return LexerNfaState{std::move(transitions), std::move(eps), std::move(groups)};
}

TEST(FutureGroupsEpsilonScc, Cases) {
  const U8Set a = U8Set::from_bytes("a");
  const U8Set b = U8Set::from_bytes("b");
  struct Case {
    const char* name;
    LexerNfa input;
    LexerNfa expected;
  };
  Case cases[] = {
      // 0 <-> 1 by epsilons, 1 -a-> 2: the search follows epsilons only,
      // so the cycle {0,1} completes first (new state 0) and 2, a root of
      // its own, second (new state 1).
      {"two_cycle_merges",
       LexerNfa{{nfa_state({}, {1}, {0}), nfa_state({{a, 2}}, {0}, {1}), nfa_state({}, {})}, 0},
       LexerNfa{{nfa_state({{a, 1}}, {}, {0, 1}), nfa_state({}, {})}, 0}},
      // No cycle: untouched even though the search completes 1 before 0.
      {"acyclic_keeps_numbering",
       LexerNfa{{nfa_state({{a, 1}}, {1}), nfa_state({}, {}, {0})}, 1},
       LexerNfa{{nfa_state({{a, 1}}, {1}), nfa_state({}, {}, {0})}, 1}},
      {"single_state_self_epsilon_untouched", LexerNfa{{nfa_state({}, {0})}, 0},
       LexerNfa{{nfa_state({}, {0})}, 0}},
      {"self_epsilon_in_larger_nfa_untouched",
       LexerNfa{{nfa_state({}, {0, 1}), nfa_state({}, {})}, 0},
       LexerNfa{{nfa_state({}, {0, 1}), nfa_state({}, {})}, 0}},
      // Cycle {1,2} reached from 0; duplicate epsilons into the merged state
      // collapse to one, transitions keep old-state order, start renamed.
      {"cycle_below_start",
       LexerNfa{{nfa_state({{b, 2}}, {1, 2}), nfa_state({{a, 0}}, {2}), nfa_state({{b, 1}}, {1}, {3})},
                0},
       LexerNfa{{nfa_state({{a, 1}, {b, 0}}, {}, {3}), nfa_state({{b, 0}}, {0})}, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    compute_epsilon_sccs(c.input);
    EXPECT_EQ(c.input, c.expected);
  }
}

TEST(FutureGroupsNfa, EdgeCases) {
  // One group: an accepting state without moves has future {0}.
  const LexerNfa one{{nfa_state({{U8Set::full(), 1}}, {}), nfa_state({}, {}, {0}),
                      nfa_state({}, {})},
                     0};
  EXPECT_EQ(nfa_future_groups(one, 1),
            (std::vector<BitSet>{BitSet::from_indices(1, {0}), BitSet::from_indices(1, {0}),
                                 BitSet(1)}));
  // Several groups: own groups always included.
  const LexerNfa two{{nfa_state({}, {1}, {0}), nfa_state({}, {}, {2})}, 0};
  EXPECT_EQ(nfa_future_groups(two, 3),
            (std::vector<BitSet>{BitSet::from_indices(3, {0, 2}), BitSet::from_indices(3, {2})}));
  EXPECT_EQ(nfa_future_groups(two, 0), (std::vector<BitSet>{BitSet(), BitSet()}));
  EXPECT_TRUE(nfa_future_groups(LexerNfa{}, 2).empty());
  EXPECT_EQ(two.num_groups(), 3u);
}

TEST(FutureGroupsNfa, MatchesReachabilityOnRandomNfas) {
  std::mt19937_64 rng(777);
  for (uint32_t groups : {1u, 2u, 5u}) {
    for (int round = 0; round < 200; ++round) {
      const uint32_t n = 1 + static_cast<uint32_t>(rng() % 10);
      LexerNfa nfa;
      nfa.states = LexerNfa::with_states(n);
      for (uint32_t s = 0; s < n; ++s) {
        for (uint64_t e = rng() % 3; e > 0; --e) {
          nfa.states[s].transitions.push_back({U8Set::from_bytes("a"), static_cast<uint32_t>(rng() % n)});
        }
        for (uint64_t e = rng() % 2; e > 0; --e) nfa.states[s].epsilons.push_back(static_cast<uint32_t>(rng() % n));
        if (rng() % 3 == 0) nfa.states[s].add_group(static_cast<uint32_t>(rng() % groups));
      }
      const std::vector<BitSet> futures = nfa_future_groups(nfa, groups);
      for (uint32_t s = 0; s < n; ++s) {
        std::set<uint32_t> seen{s};
        std::vector<uint32_t> stack{s};
        BitSet expected(groups);
        while (!stack.empty()) {
          const uint32_t x = stack.back();
          stack.pop_back();
          for (uint32_t g : nfa.states[x].groups) expected.insert(groups == 1 ? 0 : g);
          std::vector<uint32_t> next = nfa.states[x].epsilons;
          for (const auto& tr : nfa.states[x].transitions) next.push_back(tr.target);
          for (uint32_t t : next) {
            if (seen.insert(t).second) stack.push_back(t);
          }
        }
        ASSERT_EQ(futures[s], expected) << "state " << s;
      }
      // Collapsing epsilon cycles keeps what the start can reach, and
      // leaves nothing for a second collapse to do.
      LexerNfa collapsed = nfa;
      compute_epsilon_sccs(collapsed);
      ASSERT_EQ(nfa_future_groups(collapsed, groups)[collapsed.start], futures[nfa.start]);
      LexerNfa again = collapsed;
      compute_epsilon_sccs(again);
      ASSERT_EQ(again, collapsed);
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
