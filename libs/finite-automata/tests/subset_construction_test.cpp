// Subset construction: the numbering of DFA states (which saved automata and
// later stages depend on), the handling of invalid ids, the state budget,
// and a differential check of the language against direct NFA simulation.
#include "quorvel/finite_automata/subset_construction.hpp"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/finite_automata/nfa.hpp"
#include "quorvel/finite_automata/testing/dfa_language.hpp"

namespace quorvel::finite_automata {
namespace {

using ::quorvel::test_support::Edge;
using ::quorvel::test_support::for_each_word;

constexpr std::uint32_t kNoBudget = 1u << 20;

struct NfaShape {
  StateId num_states;
  std::vector<StateId> starts;
  std::vector<Edge> edges;
  std::vector<Edge> epsilons;  // label ignored
  std::vector<StateId> accepting;

  NFA build() const {
    NFA nfa;
    for (StateId i = 0; i < num_states; ++i) nfa.add_state();
    nfa.start_states = starts;
    for (const Edge& e : edges) nfa.add_transition(e.from, e.label, e.to);
    for (const Edge& e : epsilons) nfa.add_epsilon(e.from, e.to);
    for (const StateId s : accepting) nfa.set_accepting(s, true);
    return nfa;
  }
};

TEST(SubsetConstructionTest, Cases) {
  struct Case {
    std::string name;
    NfaShape nfa;
    std::string dfa;  // expected debug_string
  };
  const Case cases[] = {
      // Degenerate inputs.
      {"no_states", {0, {}, {}, {}, {}}, "start=0; 0"},
      {"no_start_states", {2, {}, {{0, 1, 1}}, {}, {0, 1}}, "start=0; 0"},
      {"single_accepting_start", {1, {0}, {}, {}, {0}}, "start=0; 0*"},
      {"only_invalid_start", {3, {5}, {{0, 1, 1}}, {}, {0}}, "start=0; 0"},
      {"invalid_start_skipped", {2, {7, 1}, {}, {}, {1}}, "start=0; 0*"},
      // Closures.
      {"start_epsilon_to_accepting", {2, {0}, {}, {{0, 0, 1}}, {1}}, "start=0; 0*"},
      {"successor_closure", {4, {0}, {{1, 5, 2}}, {{0, 0, 1}, {2, 0, 3}}, {1, 3}},
       "start=0; 0*: 5->1; 1*"},
      // Labels of one state: the union of a label's targets across the
      // subset is one successor, and labels are numbered in signed order:
      // -2, met after 7, still gets the smaller new id.
      {"union_and_signed_label_order", {5, {0, 1}, {{0, 7, 2}, {1, 7, 3}, {1, -2, 4}}, {}, {3, 4}},
       "start=0; 0: -2->1 7->2; 1*; 2*"},
      {"labels_to_one_subset_share_a_state", {2, {0}, {{0, 1, 1}, {0, 2, 1}}, {}, {}},
       "start=0; 0: 1->1 2->1; 1"},
      {"duplicate_targets", {2, {0}, {{0, 1, 1}, {0, 1, 1}}, {}, {1}}, "start=0; 0: 1->1; 1*"},
      // Breadth-first numbering: both successors of 0 come before theirs.
      {"breadth_first_numbering",
       {5, {0}, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 4}}, {}, {3, 4}},
       "start=0; 0: 1->1 2->2; 1: 1->3; 2: 1->4; 3*; 4*"},
      // The same subset found along two paths is one state.
      {"subset_found_twice", {4, {0}, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 3}}, {}, {3}},
       "start=0; 0: 1->1 2->2; 1: 1->3; 2: 1->3; 3*"},
      // Invalid targets: a label whose targets are all invalid gives no
      // edge, including a lone invalid target (which must not take the
      // one-target shortcut).
      {"invalid_targets", {2, {0}, {{0, 1, 9}, {0, 1, 10}, {0, 2, 1}, {0, 3, 7}}, {}, {1}},
       "start=0; 0: 2->1; 1*"},
      {"invalid_epsilon_ignored", {2, {0}, {{0, 1, 1}}, {{1, 0, 8}}, {1}}, "start=0; 0: 1->1; 1*"},
  };
  for (const Case& c : cases) {
    const NFA nfa = c.nfa.build();
    SCOPED_TRACE(c.name + ": " + nfa.debug_string());
    const auto dfa = determinize_u32_nfa(nfa, kNoBudget);
    ASSERT_TRUE(dfa.has_value()) << dfa.error().display();
    EXPECT_EQ(dfa->debug_string(), c.dfa);
  }
}

TEST(SubsetConstructionTest, CyclicInputIsFatal) {
  const NfaShape cyclic[] = {
      {2, {0}, {{0, 1, 1}, {1, 1, 1}}, {}, {1}},      // labelled self-loop
      {2, {0}, {{0, 1, 1}}, {{1, 0, 0}}, {1}},        // cycle closed by an epsilon
      {2, {0}, {}, {{0, 0, 1}, {1, 0, 0}}, {1}},      // epsilon-only cycle
  };
  for (const NfaShape& shape : cyclic) {
    const NFA nfa = shape.build();
    SCOPED_TRACE(nfa.debug_string());
    std::string text;
    try {
      (void)determinize_u32_nfa(nfa, kNoBudget);
    } catch (const base::FatalError& e) {
      text = e.text();
    }
    EXPECT_EQ(text, "determinize: input NFA is cyclic");
  }
}

TEST(SubsetConstructionTest, StateBudget) {
  // Needs exactly five DFA states (see breadth_first_numbering).
  const NFA nfa = NfaShape{5, {0}, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 4}}, {}, {3, 4}}.build();
  struct Case {
    std::uint32_t max_states;
    bool ok;
  };
  const Case cases[] = {{5, true}, {6, true}, {4, false}, {1, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_states);
    const auto dfa = determinize_u32_nfa(nfa, c.max_states);
    if (c.ok) {
      ASSERT_TRUE(dfa.has_value());
      EXPECT_EQ(dfa->num_states(), 5u);
    } else {
      ASSERT_FALSE(dfa.has_value());
      EXPECT_EQ(dfa.error().kind(), base::ErrorKind::kCompilation);
      EXPECT_EQ(dfa.error().message(), "determinize: subset construction needs more than " +
                                           std::to_string(c.max_states) + " DFA states");
    }
  }
  // The trivial one-state answer fits a budget of one, not of zero.
  EXPECT_TRUE(determinize_u32_nfa(NFA{}, 1).has_value());
  EXPECT_FALSE(determinize_u32_nfa(NFA{}, 0).has_value());
}

// ---------------------------------------------------------------------------
// Differential test against direct simulation of the NFA.

// The alphabet of the random automata: includes a negative label and one
// that is negative only when read as signed.
constexpr Label kAlphabet[] = {static_cast<Label>(0x80000001u), -1, 3};

// A random acyclic NFA: edges only go to higher ids (plus some invalid
// ids), several start states (some invalid), duplicates allowed.
NFA random_acyclic_nfa(std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Plain modulo of the engine's output is reproducible across standard
  // libraries, unlike the distributions.
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const StateId n = 2 + below(6);
  NFA nfa;
  for (StateId i = 0; i < n; ++i) nfa.add_state();
  const std::uint32_t num_starts = 1 + below(3);
  for (std::uint32_t i = 0; i < num_starts; ++i) {
    nfa.start_states.push_back(below(8) == 0 ? n + 1 : below(n));
  }
  const auto random_target = [&](StateId from) -> StateId {
    if (below(10) == 0) return n + below(3);  // invalid id
    if (from + 1 >= n) return n + 5;
    return from + 1 + below(n - from - 1);
  };
  for (StateId i = 0; i < n; ++i) {
    if (below(2) == 0) nfa.set_accepting(i, true);
    const std::uint32_t num_edges = below(6);
    for (std::uint32_t e = 0; e < num_edges; ++e) {
      if (i + 1 < n || below(2) == 0) {
        nfa.add_transition(i, kAlphabet[below(std::size(kAlphabet))], random_target(i));
      }
    }
    const std::uint32_t num_epsilons = below(3) == 0 ? 1 + below(2) : 0;
    for (std::uint32_t e = 0; e < num_epsilons; ++e) {
      if (i + 1 < n) nfa.add_epsilon(i, random_target(i));
    }
  }
  return nfa;
}

// The set of NFA states reachable from `from` by epsilon moves.
std::set<StateId> reference_closure(const NFA& nfa, std::set<StateId> from) {
  std::vector<StateId> work(from.begin(), from.end());
  while (!work.empty()) {
    const StateId s = work.back();
    work.pop_back();
    for (const StateId e : nfa.states[s].epsilons) {
      if (e < nfa.states.size() && from.insert(e).second) work.push_back(e);
    }
  }
  return from;
}

bool nfa_accepts(const NFA& nfa, const std::vector<Label>& word) {
  std::set<StateId> current;
  for (const StateId s : nfa.start_states) {
    if (s < nfa.states.size()) current.insert(s);
  }
  current = reference_closure(nfa, current);
  for (const Label label : word) {
    std::set<StateId> next;
    for (const StateId s : current) {
      for (const NFATransition& t : nfa.states[s].transitions) {
        if (t.label == label && t.target < nfa.states.size()) next.insert(t.target);
      }
    }
    current = reference_closure(nfa, next);
  }
  for (const StateId s : current) {
    if (nfa.states[s].is_accepting) return true;
  }
  return false;
}

bool dfa_accepts(const DFA& dfa, const std::vector<Label>& word) {
  StateId s = dfa.start_state;
  for (const Label label : word) {
    if (s >= dfa.states.size()) return false;
    s = dfa.states[s].target(label);
  }
  return s < dfa.states.size() && dfa.states[s].is_accepting;
}

TEST(SubsetConstructionTest, RandomAcyclicNfasKeepTheirLanguage) {
  constexpr std::uint32_t kNumSeeds = 400;
  for (std::uint32_t seed = 1; seed <= kNumSeeds; ++seed) {
    const NFA nfa = random_acyclic_nfa(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + nfa.debug_string());
    ASSERT_TRUE(nfa.is_acyclic());
    const auto dfa = determinize_u32_nfa(nfa, kNoBudget);
    ASSERT_TRUE(dfa.has_value());
    SCOPED_TRACE("dfa: " + dfa->debug_string());
    EXPECT_EQ(dfa->start_state, 0u);
    EXPECT_TRUE(dfa->is_acyclic());
    // Every state was discovered from the start, and the walk reaches it.
    EXPECT_EQ(dfa->reachable_post_order().size(), dfa->num_states());
    // Accepted words have at most n - 1 labels (edges climb ids); one more
    // checks that nothing longer is accepted.
    std::size_t mismatches = 0;
    for_each_word(kAlphabet, nfa.states.size(), [&](const std::vector<Label>& word) {
      if (nfa_accepts(nfa, word) != dfa_accepts(*dfa, word)) ++mismatches;
    });
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace quorvel::finite_automata
