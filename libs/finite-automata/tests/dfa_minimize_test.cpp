// Both DFA minimizers: the numbering and dead-state rules on hand-made
// cases, the profiling line of the acyclic form, and differential checks on
// random DFAs against brute-force references (language by enumeration,
// minimality by residual languages and by pairwise distinguishability).
#include "quorvel/finite_automata/dfa_minimize.hpp"

#include <stdlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/finite_automata/testing/dfa_language.hpp"

namespace quorvel::finite_automata {
namespace {

using ::quorvel::test_support::for_each_word;
using ::quorvel::test_support::make_dfa;
using ::quorvel::test_support::ScopedEnv;

struct Case {
  std::string name;
  DFA dfa;
  std::string minimized;  // expected debug_string
};

TEST(DfaMinimizeTest, CyclicCases) {
  const Case cases[] = {
      {"no_states", [] {
         DFA d;
         d.start_state = 7;
         return d;
       }(),
       "start=7"},
      {"invalid_start", make_dfa(2, 4, {{0, 1, 1}}, {1}), "start=0; 0"},
      // Two accepting self-loops reached on different labels are one state.
      {"accepting_loops_merge", make_dfa(3, 0, {{0, 1, 1}, {0, 2, 2}, {1, 1, 1}, {2, 1, 2}}, {1, 2}),
       "start=0; 0: 1->1 2->1; 1*: 1->1"},
      {"two_cycle_collapses", make_dfa(2, 0, {{0, 1, 1}, {1, 1, 0}}, {0, 1}), "start=0; 0*: 1->0"},
      // A dead state is kept, with the transition into it.
      {"dead_state_kept", make_dfa(3, 0, {{0, 1, 1}, {0, 2, 2}}, {2}), "start=0; 0: 1->1 2->2; 1; 2*"},
      // Equivalent dead states merge with each other ...
      {"dead_states_merge", make_dfa(3, 0, {{0, 1, 1}, {0, 2, 2}}), "start=0; 0: 1->1 2->1; 1"},
      // ... but a transition into a dead state is not a missing transition.
      {"dead_edge_is_not_missing", make_dfa(3, 0, {{0, 1, 1}, {0, 2, 2}, {1, 3, 2}}),
       "start=0; 0: 1->1 2->2; 1: 3->2; 2"},
      // Output 0 is the start block even when the start is not the smallest
      // id; state 1 is unreachable and disappears.
      {"start_first_unreachable_gone", make_dfa(4, 2, {{2, 1, 0}, {0, 1, 3}}, {1, 3}),
       "start=0; 0: 1->1; 1: 1->2; 2*"},
      {"invalid_target_dropped", make_dfa(4, 0, {{0, 1, 1}, {0, 5, 9}}, {1}), "start=0; 0: 1->1; 1*"},
      // Signed label order in the result.
      {"signed_label_order", make_dfa(2, 0, {{0, 4, 1}, {0, -4, 1}}, {1}), "start=0; 0: -4->1 4->1; 1*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.dfa.debug_string());
    EXPECT_EQ(minimize_cyclic_u32_dfa(c.dfa).debug_string(), c.minimized);
  }
}

TEST(DfaMinimizeTest, AcyclicCases) {
  const Case cases[] = {
      {"no_states", [] {
         DFA d;
         d.start_state = 3;
         return d;
       }(),
       "start=3"},
      {"start_accepts_nothing", make_dfa(3, 0, {{0, 1, 1}, {1, 1, 2}}), "start=0; 0"},
      // Accepts (1, 2) and (3, 2): leaves and middles merge; successors get
      // smaller ids and the start is last.
      {"tree_merges", make_dfa(5, 0, {{0, 1, 1}, {0, 3, 2}, {1, 2, 3}, {2, 2, 4}}, {3, 4}),
       "start=2; 0*; 1: 2->0; 2: 1->1 3->1"},
      // A transition into a non-accepting state without transitions goes.
      {"dead_edge_removed", make_dfa(3, 0, {{0, 1, 1}, {0, 2, 2}}, {2}), "start=1; 0*; 1: 2->0"},
      // ... as does one into a state that only leads to dead ends.
      {"dead_path_removed", make_dfa(4, 0, {{0, 1, 1}, {1, 1, 2}, {0, 2, 3}}, {3}),
       "start=1; 0*; 1: 2->0"},
      {"unreachable_and_invalid_gone", make_dfa(4, 1, {{1, 1, 2}, {1, 2, 9}, {0, 1, 2}}, {0, 2}),
       "start=1; 0*; 1: 1->0"},
      {"single_accepting_state", make_dfa(1, 0, {}, {0}), "start=0; 0*"},
      // Accepting states differ from non-accepting ones with the same row.
      {"acceptance_splits", make_dfa(4, 0, {{0, 1, 1}, {0, 2, 2}, {1, 5, 3}, {2, 5, 3}}, {1, 3}),
       "start=3; 0*; 1*: 5->0; 2: 5->0; 3: 1->1 2->2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.dfa.debug_string());
    EXPECT_EQ(minimize_acyclic_u32_dfa(c.dfa).debug_string(), c.minimized);
  }
}

TEST(DfaMinimizeTest, AcyclicInvalidStartIsFatal) {
  std::string text;
  try {
    (void)minimize_acyclic_u32_dfa(make_dfa(2, 2, {}));
  } catch (const base::FatalError& e) {
    text = e.text();
  }
  EXPECT_EQ(text, "DFA start state index out of range");
}

// ---------------------------------------------------------------------------
// Profiling line.

// A chain of `n` states on label 0 ending in an accepting state: n classes.
DFA accepting_chain(StateId n) {
  DFA dfa;
  for (StateId i = 0; i < n; ++i) dfa.add_state();
  for (StateId i = 0; i + 1 < n; ++i) dfa.set_transition(i, 0, i + 1);
  dfa.states[n - 1].is_accepting = true;
  return dfa;
}

TEST(DfaMinimizeTest, AcyclicProfileLineOnlyForLargeDfasWhenSwitchPresent) {
  const std::string kLine =
      "\\[quorvel/profile\\]\\[minimize_acyclic\\] states=1024 transitions=1023 classes=1024 "
      "topo_ms=[0-9]+\\.[0-9]{3} classify_ms=[0-9]+\\.[0-9]{3} build_ms=[0-9]+\\.[0-9]{3} "
      "total_ms=[0-9]+\\.[0-9]{3}\n";
  struct ProfileCase {
    std::string name;
    StateId num_states;
    const char* env;  // nullptr: unset
    bool prints;
  };
  const ProfileCase cases[] = {
      {"large_value_zero_still_counts", 1024, "0", true},
      {"large_empty_value", 1024, "", true},
      {"large_unset", 1024, nullptr, false},
      {"just_below_threshold", 1023, "1", false},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DFA dfa = accepting_chain(c.num_states);
    ScopedEnv env("QUORVEL_PROFILE_COMPILE", c.env);
    testing::internal::CaptureStderr();
    const DFA minimized = minimize_acyclic_u32_dfa(dfa);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(minimized.num_states(), c.num_states);
    if (c.prints) {
      EXPECT_THAT(err, testing::MatchesRegex(kLine));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// ---------------------------------------------------------------------------
// Differential tests on random DFAs.

// Includes a label that is negative only when read as signed.
constexpr Label kAlphabet[] = {static_cast<Label>(0x80000001u), -1, 3};

// A random DFA of up to 10 states with a random start state (so some states
// are unreachable), some invalid targets and, unless `acyclic`, edges in
// every direction; acyclic DFAs are built with edges to higher ids only.
DFA random_dfa(std::uint32_t seed, bool acyclic) {
  std::mt19937 rng(seed);
  // Plain modulo is reproducible across standard libraries.
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const StateId n = 1 + below(7);
  DFA dfa;
  for (StateId i = 0; i < n; ++i) dfa.add_state();
  dfa.start_state = below(4) == 0 ? below(n) : 0;
  for (StateId i = 0; i < n; ++i) {
    dfa.states[i].is_accepting = below(3) == 0;
    for (const Label label : kAlphabet) {
      if (below(3) == 0) continue;
      StateId target;
      if (below(12) == 0) {
        target = 1000 + below(3);  // invalid even after clones are added
      } else if (acyclic) {
        if (i + 1 >= n) continue;
        target = i + 1 + below(n - i - 1);
      } else {
        target = below(n);
      }
      dfa.set_transition(i, label, target);
    }
  }
  // Random DFAs rarely have equivalent states, so add some: a clone of a
  // state takes over some of the edges into it. A clone has the successors
  // and a subset of the predecessors of its original, so it closes no cycle.
  const std::uint32_t num_clones = below(4);
  for (std::uint32_t c = 0; c < num_clones; ++c) {
    const StateId original = below(dfa.num_states());
    const StateId clone = dfa.add_state();
    dfa.states[clone] = dfa.states[original];
    for (DFAState& state : dfa.states) {
      for (DFATransition& t : state.transitions) {
        if (t.target == original && below(2) == 0) t.target = clone;
      }
    }
  }
  return dfa;
}

StateId step(const DFA& dfa, StateId s, Label label) {
  return s < dfa.states.size() ? dfa.states[s].target(label) : kNoState;
}

bool accepts_from(const DFA& dfa, StateId s, const std::vector<Label>& word) {
  for (const Label label : word) s = step(dfa, s, label);
  return s < dfa.states.size() && dfa.states[s].is_accepting;
}

// The number of words up to `max_length` on which the two DFAs disagree.
std::size_t language_mismatches(const DFA& a, const DFA& b, std::size_t max_length) {
  std::size_t mismatches = 0;
  for_each_word(kAlphabet, max_length, [&](const std::vector<Label>& word) {
    if (accepts_from(a, a.start_state, word) != accepts_from(b, b.start_state, word)) ++mismatches;
  });
  return mismatches;
}

// The states reachable from the start (empty when the start is invalid).
std::set<StateId> reachable_states(const DFA& dfa) {
  std::set<StateId> seen;
  std::vector<StateId> work;
  if (dfa.start_state < dfa.states.size()) work.push_back(dfa.start_state);
  while (!work.empty()) {
    const StateId s = work.back();
    work.pop_back();
    if (!seen.insert(s).second) continue;
    for (const DFATransition& t : dfa.states[s].transitions) {
      if (t.target < dfa.states.size()) work.push_back(t.target);
    }
  }
  return seen;
}

// Myhill-Nerode by brute force: the number of distinct non-empty residual
// languages among reachable states, each residual cut at `max_length` (which
// must be long enough to tell distinct residuals apart: the state count for
// an n-state DFA, any longest path for an acyclic one).
std::size_t distinct_nonempty_residuals(const DFA& dfa, std::size_t max_length) {
  std::set<std::vector<bool>> residuals;
  for (const StateId s : reachable_states(dfa)) {
    std::vector<bool> residual;
    bool nonempty = false;
    for_each_word(kAlphabet, max_length, [&](const std::vector<Label>& word) {
      residual.push_back(accepts_from(dfa, s, word));
      nonempty = nonempty || residual.back();
    });
    if (nonempty) residuals.insert(residual);
  }
  return residuals.size();
}

// The classes of reachable states under "same acceptance and, label by
// label, both missing or both leading to equivalent states" (a missing
// transition differs from one into a dead state), by table filling over
// pairs: the reference for the cyclic minimizer's count.
std::size_t partial_bisimulation_classes(const DFA& dfa) {
  const std::set<StateId> reachable_set = reachable_states(dfa);
  const std::vector<StateId> states(reachable_set.begin(), reachable_set.end());
  const std::size_t k = states.size();
  std::map<StateId, std::size_t> index;
  for (std::size_t i = 0; i < k; ++i) index[states[i]] = i;
  std::vector<std::vector<bool>> apart(k, std::vector<bool>(k, false));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      apart[i][j] = dfa.states[states[i]].is_accepting != dfa.states[states[j]].is_accepting;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        if (apart[i][j]) continue;
        for (const Label label : kAlphabet) {
          const StateId a = step(dfa, states[i], label);
          const StateId b = step(dfa, states[j], label);
          const bool has_a = a < dfa.states.size();
          const bool has_b = b < dfa.states.size();
          if (has_a != has_b || (has_a && apart[index[a]][index[b]])) {
            apart[i][j] = true;
            changed = true;
            break;
          }
        }
      }
    }
  }
  std::size_t classes = 0;
  for (std::size_t i = 0; i < k; ++i) {
    bool first_of_class = true;
    for (std::size_t j = 0; j < i; ++j) first_of_class = first_of_class && apart[i][j];
    if (first_of_class) ++classes;
  }
  return classes;
}

// Removes every transition into a state that cannot reach acceptance, so
// that language equivalence and the cyclic minimizer's equivalence agree.
DFA without_dead_edges(DFA dfa) {
  const std::size_t n = dfa.states.size();
  std::vector<bool> live(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      bool now_live = dfa.states[s].is_accepting;
      for (const DFATransition& t : dfa.states[s].transitions) {
        now_live = now_live || (t.target < n && live[t.target]);
      }
      if (now_live) live[s] = changed = true;
    }
  }
  for (DFAState& s : dfa.states) {
    std::erase_if(s.transitions,
                  [&](const DFATransition& t) { return t.target >= n || !live[t.target]; });
  }
  return dfa;
}

constexpr std::uint32_t kNumSeeds = 300;

TEST(DfaMinimizeTest, RandomAcyclicDfasAgreeWithBruteForce) {
  for (std::uint32_t seed = 1; seed <= kNumSeeds; ++seed) {
    const DFA dfa = random_dfa(seed, /*acyclic=*/true);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + dfa.debug_string());
    ASSERT_TRUE(dfa.is_acyclic());
    const std::size_t n = dfa.states.size();  // no accepted word is longer than n - 1

    const DFA acyclic = minimize_acyclic_u32_dfa(dfa);
    SCOPED_TRACE("acyclic: " + acyclic.debug_string());
    EXPECT_EQ(language_mismatches(dfa, acyclic, n), 0u);
    EXPECT_EQ(acyclic.num_states(), std::max<std::size_t>(1, distinct_nonempty_residuals(dfa, n)));
    // Successors have smaller ids and the start state is the last one.
    EXPECT_EQ(acyclic.start_state + 1, acyclic.num_states());
    for (StateId s = 0; s < acyclic.num_states(); ++s) {
      for (const DFATransition& t : acyclic.states[s].transitions) EXPECT_LT(t.target, s);
    }

    const DFA cyclic = minimize_cyclic_u32_dfa(dfa);
    SCOPED_TRACE("cyclic: " + cyclic.debug_string());
    EXPECT_EQ(language_mismatches(dfa, cyclic, n), 0u);
    EXPECT_EQ(cyclic.num_states(), std::max<std::size_t>(1, partial_bisimulation_classes(dfa)));
    // The two minimizers differ only in the dead states the cyclic one keeps.
    EXPECT_EQ(minimize_acyclic_u32_dfa(cyclic).num_states(), acyclic.num_states());
    // On a DFA without dead states the two counts coincide.
    const DFA live = without_dead_edges(dfa);
    EXPECT_EQ(minimize_cyclic_u32_dfa(live).num_states(),
              minimize_acyclic_u32_dfa(live).num_states());
  }
}

TEST(DfaMinimizeTest, RandomCyclicDfasAgreeWithBruteForce) {
  for (std::uint32_t seed = 1; seed <= kNumSeeds; ++seed) {
    const DFA dfa = random_dfa(seed, /*acyclic=*/false);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + dfa.debug_string());
    const std::size_t n = dfa.states.size();  // distinct states differ on a word shorter than n

    const DFA cyclic = minimize_cyclic_u32_dfa(dfa);
    SCOPED_TRACE("cyclic: " + cyclic.debug_string());
    EXPECT_EQ(cyclic.start_state, 0u);
    EXPECT_EQ(language_mismatches(dfa, cyclic, n + 1), 0u);
    EXPECT_EQ(cyclic.num_states(), std::max<std::size_t>(1, partial_bisimulation_classes(dfa)));
    // Every output state is reachable, and a second run changes nothing.
    EXPECT_EQ(cyclic.reachable_post_order().size(), cyclic.num_states());
    EXPECT_EQ(minimize_cyclic_u32_dfa(cyclic), cyclic);
    // Without dead states, minimal means one state per residual language.
    const DFA live = without_dead_edges(dfa);
    EXPECT_EQ(minimize_cyclic_u32_dfa(live).num_states(),
              std::max<std::size_t>(1, distinct_nonempty_residuals(live, n)));
  }
}

}  // namespace
}  // namespace quorvel::finite_automata
