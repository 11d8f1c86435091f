// ExprNFA: interning, the building operations, determinization (fast path,
// dense and map label gathering) and the minimal DFA, checked against a
// direct NFA simulation on every label string up to a length.
#include "quorvel/grammar/expr_nfa.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "expr_nfa_internal.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/finite_automata/dfa_minimize.hpp"
#include "quorvel/finite_automata/testing/dfa_language.hpp"

namespace quorvel::grammar {
namespace {

using test_support::StderrCapture;

using finite_automata::DFA;
using finite_automata::Label;
using finite_automata::NFA;
using finite_automata::StateId;
using E = GrammarExpr;

// ---- Reference: NFA simulation ---------------------------------------------

std::set<StateId> eps_closure(const NFA& nfa, std::set<StateId> set) {
  std::vector<StateId> work(set.begin(), set.end());
  while (!work.empty()) {
    const StateId s = work.back();
    work.pop_back();
    for (const StateId t : nfa.states[s].epsilons) {
      if (t < nfa.num_states() && set.insert(t).second) work.push_back(t);
    }
  }
  return set;
}

bool nfa_accepts(const NFA& nfa, const std::vector<Label>& word) {
  std::set<StateId> cur;
  for (const StateId s : nfa.start_states) {
    if (s < nfa.num_states()) cur.insert(s);
  }
  cur = eps_closure(nfa, cur);
  for (const Label l : word) {
    std::set<StateId> next;
    for (const StateId s : cur) {
      for (const auto& t : nfa.states[s].transitions) {
        if (t.label == l && t.target < nfa.num_states()) next.insert(t.target);
      }
    }
    cur = eps_closure(nfa, next);
  }
  for (const StateId s : cur) {
    if (nfa.states[s].is_accepting) return true;
  }
  return false;
}

bool dfa_accepts_from(const DFA& dfa, StateId s, const std::vector<Label>& word) {
  for (const Label l : word) {
    if (s >= dfa.num_states()) return false;
    s = dfa.states[s].target(l);
  }
  return s < dfa.num_states() && dfa.states[s].is_accepting;
}

bool dfa_accepts(const DFA& dfa, const std::vector<Label>& word) {
  return dfa_accepts_from(dfa, dfa.start_state, word);
}

bool is_deterministic_dfa(const DFA& dfa) {
  for (const auto& s : dfa.states) {
    for (std::size_t i = 1; i < s.transitions.size(); ++i) {
      if (s.transitions[i - 1].label >= s.transitions[i].label) return false;
    }
  }
  return true;
}

// Random NFA with cycles, epsilons, repeated targets and several starts.
ExprNFA random_nfa(std::mt19937& rng, int num_labels) {
  ExprNFA b = ExprNFA::create();
  const int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 1; i < n; ++i) b.add_state();
  for (int l = 0; l < num_labels; ++l) b.intern_symbol(E::literal(std::string(1, 'a' + l)));
  const int edges = static_cast<int>(rng() % (3 * n + 1));
  for (int i = 0; i < edges; ++i) {
    const StateId from = rng() % n;
    const StateId to = rng() % n;
    if (rng() % 5 == 0) {
      b.add_epsilon(from, to);
    } else {
      b.add_label_transition(from, rng() % num_labels, to);
    }
  }
  for (int i = 0; i < n; ++i) b.nfa.states[i].is_accepting = rng() % 3 == 0;
  if (rng() % 4 == 0) b.nfa.start_states.push_back(rng() % n);
  if (rng() % 10 == 0) b.nfa.start_states.clear();
  return std::move(b).finish();
}

void expect_same_language(const NFA& nfa, const DFA& dfa, int num_labels, int max_len,
                          const std::string& what) {
  std::vector<Label> alphabet;
  for (int l = 0; l < num_labels; ++l) alphabet.push_back(l);
  test_support::for_each_word(alphabet, max_len, [&](const std::vector<Label>& w) {
    ASSERT_EQ(nfa_accepts(nfa, w), dfa_accepts(dfa, w))
        << what << " word length " << w.size() << "\n" << nfa.debug_string() << "\n"
        << dfa.debug_string();
  });
}

// Whether the minimizer may merge states a and b: the same acceptance and,
// label by label, transitions into states it may merge. A missing transition
// (the sink, kNoState) is never merged with a real state, not even a dead
// one: the cyclic minimizer keeps dead states, so this is the strongest
// minimality its result promises.
bool mergeable(const DFA& dfa, StateId a, StateId b, int num_labels) {
  const auto step = [&](StateId s, Label l) {
    return s < dfa.num_states() ? dfa.states[s].target(l) : finite_automata::kNoState;
  };
  std::set<std::pair<StateId, StateId>> seen{{a, b}};
  std::vector<std::pair<StateId, StateId>> work{{a, b}};
  while (!work.empty()) {
    const auto [p, q] = work.back();
    work.pop_back();
    const bool p_sink = p >= dfa.num_states();
    const bool q_sink = q >= dfa.num_states();
    if (p_sink || q_sink) {
      if (p_sink != q_sink) return false;
      continue;
    }
    if (dfa.states[p].is_accepting != dfa.states[q].is_accepting) return false;
    for (Label l = 0; l < num_labels; ++l) {
      const std::pair<StateId, StateId> next{step(p, l), step(q, l)};
      if (seen.insert(next).second) work.push_back(next);
    }
  }
  return true;
}

// No two states of the minimal DFA could be merged.
void expect_pairwise_distinguishable(const DFA& dfa, int num_labels) {
  const StateId n = dfa.num_states();
  for (StateId a = 0; a < n; ++a) {
    for (StateId b = a + 1; b < n; ++b) {
      EXPECT_FALSE(mergeable(dfa, a, b, num_labels))
          << "states " << a << " and " << b << " of " << dfa.debug_string();
    }
  }
}

// ---- Building ---------------------------------------------------------------

TEST(ExprNfaTest, CreateThenFinish) {
  ExprNFA e = ExprNFA::create().finish();
  ASSERT_EQ(e.nfa.num_states(), 1u);
  EXPECT_FALSE(e.nfa.states[0].is_accepting);
  EXPECT_EQ(e.nfa.start_states, (std::vector<StateId>{0}));
  EXPECT_TRUE(e.symbols.empty());
  EXPECT_FALSE(e.symbol_index.has_value());
  EXPECT_FALSE(e.minimized || e.right_linear || e.direct_regular_parser);
  const DFA d = e.determinize();
  EXPECT_EQ(d, DFA::create());
}

TEST(ExprNfaTest, InterningSharesEqualExpressions) {
  ExprNFA b = ExprNFA::create();
  const StateId s1 = b.add_state();
  const auto id_a = b.intern_symbol(E::sequence({E::literal("a"), E::ref("x")}));
  const auto id_b = b.intern_symbol(E::literal("b"));
  const auto id_a2 = b.intern_symbol(E::sequence({E::literal("a"), E::ref("x")}));
  EXPECT_EQ(id_a, 0);
  EXPECT_EQ(id_b, 1);
  EXPECT_EQ(id_a2, 0);
  EXPECT_EQ(b.add_transition(0, E::literal("b"), s1), 1);
  EXPECT_EQ(b.symbols.size(), 2u);
  // A stored form rebuilds its index and keeps sharing.
  ExprNFA stored = std::move(b).finish();
  EXPECT_EQ(stored.intern_symbol(E::literal("b")), 1);
  EXPECT_EQ(stored.intern_symbol(E::literal("c")), 2);
}

TEST(ExprNfaTest, TransitionFromMissingStateIsFatal) {
  ExprNFA b = ExprNFA::create();
  EXPECT_THROW(b.add_transition(3, E::literal("a"), 0), base::FatalError);
  EXPECT_THROW(b.add_epsilon(3, 0), base::FatalError);
}

TEST(ExprNfaTest, IntoNfaAndSymbolsAndStateNames) {
  ExprNFA b = ExprNFA::create();
  b.add_transition(0, E::literal("a"), b.add_state());
  auto [nfa, symbols] = std::move(b).into_nfa_and_symbols();
  EXPECT_EQ(nfa.num_states(), 2u);
  EXPECT_EQ(symbols, (std::vector<E>{E::literal("a")}));
  ExprNFA named = ExprNFA::create().finish().with_state_names({"first"});
  named = std::move(named).with_state_names({"second"});
  EXPECT_EQ(named.state_names, (std::vector<std::string>{"second"}));
}

TEST(ExprNfaTest, EqualityIgnoresNamesCacheAndFlags) {
  ExprNFA a = ExprNFA::create();
  a.add_transition(0, E::literal("a"), a.add_state());
  ExprNFA b = a.clone();
  b.state_names = std::vector<std::string>{"x", "y"};
  b.dfa = DFA::create();
  b.minimized = b.right_linear = b.direct_regular_parser = true;
  EXPECT_EQ(a, b);
  base::FxHasher ha, hb;
  a.hash(ha);
  b.hash(hb);
  EXPECT_EQ(ha.finish(), hb.finish());
  b.nfa.states[1].is_accepting = true;
  EXPECT_NE(a, b);
  ExprNFA c = a.clone();
  c.symbols[0] = E::literal("z");
  EXPECT_NE(a, c);
}

// ---- Determinization ----------------------------------------------------------

TEST(ExprNfaTest, NoStartStatesGivesNewDfa) {
  ExprNFA e = ExprNFA::create().finish();
  e.nfa.states[0].is_accepting = true;
  e.nfa.start_states.clear();
  EXPECT_EQ(e.determinize(), DFA::create());
  ExprNFA empty = ExprNFA::create().finish();
  empty.nfa = NFA{};
  EXPECT_EQ(empty.determinize(), DFA::create());
}

TEST(ExprNfaTest, TwoStartStatesWithEpsilons) {
  ExprNFA e = ExprNFA::create();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  const StateId s3 = e.add_state();
  e.nfa.start_states.push_back(s2);
  e.add_epsilon(0, s1);
  e.add_epsilon(s2, s3);
  e.nfa.states[s3].is_accepting = true;
  e.add_transition(s1, E::literal("a"), s2);
  const DFA d = internal::determinize_general(e);
  EXPECT_TRUE(d.states[0].is_accepting);  // {0, 1, 2, 3} holds 3
  EXPECT_EQ(d.debug_string(), "start=0; 0*: 0->1; 1*");
}

TEST(ExprNfaTest, EpsilonCyclesTerminate) {
  ExprNFA e = ExprNFA::create();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  e.add_epsilon(0, s1);
  e.add_epsilon(s1, s2);
  e.add_epsilon(s2, 0);
  e.add_transition(s2, E::literal("a"), s1);
  e.nfa.states[s1].is_accepting = true;
  ExprNFA f = std::move(e).finish();
  const DFA d = f.determinize();
  // Everything collapses into one accepting state with an "a" loop.
  EXPECT_EQ(d.debug_string(), "start=0; 0*: 0->0");
}

TEST(ExprNfaTest, NumberingIsBreadthFirstInLabelOrder) {
  ExprNFA e = ExprNFA::create().finish();
  const StateId x = e.add_state();
  const StateId y = e.add_state();
  const StateId z = e.add_state();
  e.nfa.start_states.push_back(z);  // two starts: general path
  e.add_label_transition(0, 5, x);
  e.add_label_transition(0, 2, y);
  e.add_label_transition(x, 7, z);
  e.nfa.states[x].is_accepting = true;
  const DFA d = e.determinize();
  EXPECT_EQ(d.states[0].target(2), 1u);
  EXPECT_EQ(d.states[0].target(5), 2u);
  EXPECT_TRUE(d.states[2].is_accepting);
  EXPECT_EQ(d.states[2].target(7), 3u);
}

TEST(ExprNfaTest, RepeatedTargetsAcrossMembersMergeOnce) {
  ExprNFA e = ExprNFA::create().finish();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  const StateId s3 = e.add_state();
  e.nfa.start_states.push_back(s1);
  e.add_label_transition(0, 0, s2);
  e.add_label_transition(0, 0, s3);
  e.add_label_transition(0, 0, s2);
  e.add_label_transition(s1, 0, s3);
  e.nfa.states[s3].is_accepting = true;
  const DFA d = e.determinize();
  ASSERT_EQ(d.num_states(), 2u);
  EXPECT_EQ(d.states[0].target(0), 1u);
  EXPECT_TRUE(d.states[1].is_accepting);
}

TEST(ExprNfaTest, InvalidTargetsAreIgnored) {
  ExprNFA e = ExprNFA::create().finish();
  const StateId s1 = e.add_state();
  e.add_label_transition(0, 0, 99);
  e.add_label_transition(0, 1, s1);
  e.add_epsilon(0, 77);
  e.nfa.states[s1].is_accepting = true;
  const DFA d = e.determinize();
  EXPECT_EQ(d.debug_string(), "start=0; 0: 1->1; 1*");
  // The fast path (no epsilon) skips the invalid labelled target as well.
  ExprNFA f = ExprNFA::create().finish();
  f.add_label_transition(0, 0, 99);
  EXPECT_EQ(f.determinize(), DFA::create());
}

TEST(ExprNfaTest, LabelsAroundTheDenseLimit) {
  ExprNFA e = ExprNFA::create().finish();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  e.nfa.start_states.push_back(s1);
  e.add_label_transition(0, 4096, s2);
  e.add_label_transition(s1, 4095, s2);
  e.add_label_transition(s1, 4096, s1);
  e.nfa.states[s2].is_accepting = true;
  const DFA d = e.determinize();  // map path: a label above 4095
  EXPECT_EQ(d, internal::determinize_with_label_map(e));
  EXPECT_EQ(d.states[0].target(4095), 1u);
  EXPECT_EQ(d.states[0].target(4096), 2u);
  // The same automaton relabelled into the dense range builds the same DFA.
  ExprNFA dense = e.clone();
  for (auto& s : dense.nfa.states) {
    for (auto& t : s.transitions) t.label -= 4000;
  }
  DFA relabelled = dense.determinize();
  for (auto& s : relabelled.states) {
    for (auto& t : s.transitions) t.label += 4000;
  }
  EXPECT_EQ(relabelled, d);
}

TEST(ExprNfaTest, DifferentialAgainstSimulation) {
  std::mt19937 rng(20261218);
  constexpr int kLabels = 3;
  for (int round = 0; round < 400; ++round) {
    const ExprNFA e = random_nfa(rng, kLabels);
    const std::string what = "round " + std::to_string(round);
    const DFA d = e.determinize();
    ASSERT_TRUE(is_deterministic_dfa(d)) << what;
    expect_same_language(e.nfa, d, kLabels, 6, what + " determinize");
    // Both label-gathering strategies and the general path agree exactly.
    if (!e.nfa.states.empty() && !e.nfa.start_states.empty()) {
      EXPECT_EQ(internal::determinize_with_label_map(e), internal::determinize_general(e)) << what;
      EXPECT_EQ(d, internal::determinize_general(e)) << what;
    }
    const DFA m = expr_nfa_detmin(e);
    expect_same_language(e.nfa, m, kLabels, 6, what + " detmin");
    EXPECT_LE(m.num_states(), d.num_states()) << what;
    expect_pairwise_distinguishable(m, kLabels);

    ExprNFA minimal = e.clone().determinize_minimize();
    EXPECT_TRUE(minimal.minimized) << what;
    EXPECT_FALSE(minimal.right_linear || minimal.direct_regular_parser) << what;
    ASSERT_TRUE(minimal.dfa.has_value()) << what;
    EXPECT_EQ(*minimal.dfa, m) << what;
    EXPECT_EQ(minimal.symbols, e.symbols) << what;
    EXPECT_EQ(minimal.nfa.start_states, (std::vector<StateId>{m.start_state})) << what;
    expect_same_language(minimal.nfa, m, kLabels, 6, what + " rebuilt");
    // Again: same language, same size.
    ExprNFA twice = minimal.clone().determinize_minimize();
    EXPECT_EQ(twice.nfa.num_states(), minimal.nfa.num_states()) << what;
    expect_same_language(twice.nfa, m, kLabels, 6, what + " twice");
  }
}

TEST(ExprNfaTest, DeterministicFastPathMatchesGeneralPath) {
  std::mt19937 rng(77);
  for (int round = 0; round < 200; ++round) {
    ExprNFA e = ExprNFA::create().finish();
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 1; i < n; ++i) e.add_state();
    for (int s = 0; s < n; ++s) {
      for (Label l = 0; l < 3; ++l) {
        if (rng() % 2) e.add_label_transition(s, l, rng() % n);
      }
      e.nfa.states[s].is_accepting = rng() % 2;
    }
    EXPECT_EQ(e.determinize(), internal::determinize_general(e)) << round;
  }
}

TEST(ExprNfaTest, MinimizeTwiceAcyclicUsesTheCache) {
  // a (b | c) with redundant branches: acyclic.
  ExprNFA e = ExprNFA::create();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  const StateId s3 = e.add_state();
  const StateId s4 = e.add_state();
  e.add_transition(0, E::literal("a"), s1);
  e.add_transition(0, E::literal("a"), s2);
  e.add_transition(s1, E::literal("b"), s3);
  e.add_transition(s2, E::literal("c"), s4);
  e.nfa.states[s3].is_accepting = true;
  e.nfa.states[s4].is_accepting = true;
  ExprNFA once = std::move(e).finish().determinize_minimize();
  ASSERT_TRUE(once.dfa.has_value());
  EXPECT_EQ(once.nfa.num_states(), 3u);
  // The cached acyclic DFA answers at once, renumbered in post-order.
  ExprNFA poisoned = once.clone();
  poisoned.nfa = NFA::create();  // not consulted on the cached path
  EXPECT_EQ(expr_nfa_detmin(poisoned), once.dfa->trim_in_post_order());
  ExprNFA twice = once.clone().determinize_minimize();
  EXPECT_EQ(twice.nfa.num_states(), 3u);
}

TEST(ExprNfaTest, MinimizeTwiceCyclicGoesThroughTheFastPath) {
  // (a a)* with a duplicated loop.
  ExprNFA e = ExprNFA::create();
  const StateId s1 = e.add_state();
  const StateId s2 = e.add_state();
  e.add_transition(0, E::literal("a"), s1);
  e.add_transition(s1, E::literal("a"), s2);
  e.add_transition(s2, E::literal("a"), s1);
  e.nfa.states[0].is_accepting = true;
  e.nfa.states[s2].is_accepting = true;
  ExprNFA once = std::move(e).finish().determinize_minimize();
  EXPECT_EQ(once.nfa.num_states(), 2u);
  ExprNFA twice = once.clone().determinize_minimize();
  EXPECT_EQ(twice.nfa, once.nfa);
}

class ProfileLineTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv profile_{"QUORVEL_PROFILE_COMPILE", ""};

  static ExprNFA chain(int states) {
    ExprNFA e = ExprNFA::create();
    for (int i = 1; i < states; ++i) {
      e.add_transition(static_cast<StateId>(i - 1), E::literal("a"), e.add_state());
    }
    e.nfa.states.back().is_accepting = true;
    return std::move(e).finish();
  }
};

TEST_F(ProfileLineTest, WrittenFrom1024States) {
  const ExprNFA big = chain(1024);
  StderrCapture captured;
  (void)expr_nfa_detmin(big);
  const std::string out = captured.take();
  // minimize_acyclic_u32_dfa writes a line of its own first.
  const std::size_t at = out.find("[quorvel/profile][expr_nfa_detmin] ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(line.rfind("[quorvel/profile][expr_nfa_detmin] nfa_states=1024 pre_states=1024 "
                       "pre_transitions=1023 post_states=1024 post_transitions=1023 "
                       "determinize_ms=",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(" minimize_ms="), std::string::npos);
  EXPECT_NE(line.find(" total_ms="), std::string::npos);
}

TEST_F(ProfileLineTest, NotWrittenBelow1024States) {
  const ExprNFA small = chain(1023);
  StderrCapture captured;
  (void)expr_nfa_detmin(small);
  EXPECT_EQ(captured.take(), "");
}

}  // namespace
}  // namespace quorvel::grammar
