// NFA storage rules (label order, duplicates kept, open fields) and the
// acyclicity test that subset construction depends on.
#include "quorvel/finite_automata/nfa.hpp"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/finite_automata/testing/dfa_language.hpp"

namespace quorvel::finite_automata {
namespace {

using ::quorvel::test_support::Edge;
using ::quorvel::test_support::fatal_text;

// An NFA of `num_states` states with start state 0; `epsilon_edges` use the
// label field as a dummy.
NFA make_nfa(StateId num_states, const std::vector<Edge>& edges,
             const std::vector<Edge>& epsilon_edges = {}) {
  NFA nfa;
  for (StateId i = 0; i < num_states; ++i) nfa.add_state();
  if (num_states > 0) nfa.start_states.push_back(0);
  for (const Edge& e : edges) nfa.add_transition(e.from, e.label, e.to);
  for (const Edge& e : epsilon_edges) nfa.add_epsilon(e.from, e.to);
  return nfa;
}

TEST(NfaTest, CreateHasOneStartStateAndAddStateCountsOn) {
  NFA nfa = NFA::create();
  EXPECT_EQ(nfa.debug_string(), "starts=[0]; 0");
  EXPECT_EQ(nfa.add_state(), 1u);
  EXPECT_EQ(nfa.add_state(), 2u);
  // A default NFA is the empty one that open-field builders start from.
  NFA empty;
  EXPECT_EQ(empty.debug_string(), "starts=[]");
  EXPECT_EQ(empty.add_state(), 0u);
}

TEST(NfaTest, TransitionsIterateBySignedLabelKeepingInsertionOrderAndDuplicates) {
  NFA nfa = NFA::create();
  for (int i = 0; i < 3; ++i) nfa.add_state();
  nfa.add_transition(0, 5, 2);
  nfa.add_transition(0, -1, 1);
  nfa.add_transition(0, 0, 3);
  nfa.add_transition(0, 5, 1);  // second target of 5 goes after the first
  nfa.add_transition(0, 5, 1);  // a duplicate stays
  // A u32 label >= 2^31 is negative as a signed label and sorts first.
  nfa.add_transition(0, static_cast<Label>(0x80000000u), 2);
  nfa.add_epsilon(0, 3);
  nfa.add_epsilon(0, 3);
  nfa.set_accepting(3, true);
  EXPECT_EQ(nfa.debug_string(),
            "starts=[0]; 0: -2147483648->2 -1->1 0->3 5->2 5->1 5->1 e->3 e->3; 1; 2; 3*");
}

TEST(NfaTest, IsAcceptingAnswersFalseOutOfRange) {
  NFA nfa = NFA::create();
  nfa.set_accepting(0, true);
  EXPECT_TRUE(nfa.is_accepting(0));
  EXPECT_FALSE(nfa.is_accepting(1));
  EXPECT_FALSE(nfa.is_accepting(0xFFFFFFFFu));
  nfa.set_accepting(0, false);
  EXPECT_FALSE(nfa.is_accepting(0));
}

TEST(NfaTest, AddersOnAnInvalidStateAreFatal) {
  // A builder naming a state it never added is a bug, not input.
  NFA nfa = NFA::create();
  EXPECT_EQ(fatal_text([&] { nfa.add_transition(1, 0, 0); }), "NFA state index out of range");
  EXPECT_EQ(fatal_text([&] { nfa.add_epsilon(1, 0); }), "NFA state index out of range");
  EXPECT_EQ(fatal_text([&] { nfa.set_accepting(1, true); }), "NFA state index out of range");
  EXPECT_EQ(nfa, NFA::create());
  // Invalid targets, on the other hand, are stored as they are.
  nfa.add_transition(0, 1, 99);
  nfa.add_epsilon(0, 42);
  EXPECT_EQ(nfa.debug_string(), "starts=[0]; 0: 1->99 e->42");
}

TEST(NfaTest, IsAcyclic) {
  struct Case {
    std::string name;
    NFA nfa;
    bool acyclic;
  };
  const Case cases[] = {
      {"no_states", NFA{}, true},
      {"single_state", NFA::create(), true},
      {"chain", make_nfa(3, {{0, 1, 1}, {1, 2, 2}}), true},
      // In-degrees count with multiplicity: a duplicate edge must be
      // decremented twice, or the target is never released.
      {"duplicate_edges", make_nfa(2, {{0, 1, 1}, {0, 1, 1}}, {{0, 0, 1}}), true},
      {"diamond", make_nfa(4, {{0, 1, 1}, {0, 2, 2}, {1, 3, 3}}, {{2, 0, 3}}), true},
      {"invalid_target_ignored", make_nfa(2, {{0, 1, 1}, {1, 1, 7}}, {{1, 0, 9}}), true},
      {"labelled_self_loop", make_nfa(2, {{0, 1, 1}, {1, 4, 1}}), false},
      {"epsilon_self_loop", make_nfa(2, {{0, 1, 1}}, {{1, 0, 1}}), false},
      // The only cycle closes through an epsilon move.
      {"cycle_through_epsilon", make_nfa(3, {{0, 1, 1}, {1, 2, 2}}, {{2, 0, 1}}), false},
      {"epsilon_only_cycle", make_nfa(2, {}, {{0, 0, 1}, {1, 0, 0}}), false},
      // Acyclicity is a property of the whole graph, not of what the start
      // states reach.
      {"unreachable_cycle", make_nfa(3, {{1, 1, 2}, {2, 1, 1}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.nfa.debug_string());
    EXPECT_EQ(c.nfa.is_acyclic(), c.acyclic);
  }
}

TEST(NfaTest, LongChainIsAcyclic) {
  // A long chain would exhaust a recursive walk.
  constexpr StateId kLength = 200000;
  NFA nfa = NFA::create();
  for (StateId i = 1; i < kLength; ++i) {
    nfa.add_state();
    nfa.add_epsilon(i - 1, i);
  }
  EXPECT_TRUE(nfa.is_acyclic());
  nfa.add_transition(kLength - 1, 3, 0);
  EXPECT_FALSE(nfa.is_acyclic());
}

TEST(NfaTest, CopiesAreIndependent) {
  NFA a = NFA::create();
  a.add_state();
  NFA b = a;
  b.add_transition(0, 1, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.debug_string(), "starts=[0]; 0; 1");
}

}  // namespace
}  // namespace quorvel::finite_automata
