// Tests of the expression-NFA emission: the languages of the rules and of
// the direct regular automaton against the automaton's own language, the
// rule shapes the emission promises, its profile lines and its errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"
#include "quorvel/grammar/testing/rule_lists.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::grammar;
using testing::lit;
using testing::opt;
using testing::parser;
using testing::seq;

using test_support::ScopedEnv;
using test_support::StderrCapture;

using finite_automata::DFA;
using testing::grammar_language;
using testing::Lang;
using testing::reference_language;
using testing::rules_of;
using testing::show;

// Label expressions the random automata draw from.
std::vector<GrammarExpr> label_pool() {
  std::vector<GrammarExpr> pool;
  pool.push_back(lit("a"));
  pool.push_back(lit("b"));
  pool.push_back(seq({lit("a"), lit("b")}));
  pool.push_back(opt(lit("c")));
  pool.push_back(GrammarExpr::empty());
  pool.push_back(alt({lit("a"), seq({lit("b"), lit("c")})}));
  pool.push_back(GrammarExpr::repeat(lit("c"), Quantifier::range(1, 2)));
  return pool;
}

// A random automaton of 1 to 6 states over the label pool, with epsilon
// moves, one or two start states and random acceptance.
ExprNFA random_automaton(std::mt19937_64& rng) {
  const std::vector<GrammarExpr> pool = label_pool();
  ExprNFA b = ExprNFA::create();
  const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 6);
  for (std::uint32_t i = 1; i < n; ++i) b.add_state();
  const std::uint32_t edges = static_cast<std::uint32_t>(rng() % (2 * n + 2));
  for (std::uint32_t i = 0; i < edges; ++i) {
    const std::uint32_t from = static_cast<std::uint32_t>(rng() % n);
    const std::uint32_t to = static_cast<std::uint32_t>(rng() % n);
    if (rng() % 5 == 0) {
      b.add_epsilon(from, to);
    } else {
      b.add_transition(from, pool[rng() % pool.size()], to);
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) b.nfa.states[s].is_accepting = rng() % 3 == 0;
  if (n > 1 && rng() % 3 == 0) b.nfa.start_states.push_back(static_cast<std::uint32_t>(rng() % n));
  return std::move(b).finish();
}

enum class Path { kDfa, kMinimizedCache, kDirect, kDirectRegular, kNonNullable };

const char* path_name(Path p) {
  switch (p) {
    case Path::kDfa:
      return "dfa";
    case Path::kMinimizedCache:
      return "minimized cache";
    case Path::kDirect:
      return "direct";
    case Path::kDirectRegular:
      return "direct regular automaton";
    case Path::kNonNullable:
      return "non-nullable";
  }
  return "?";
}

TEST(ExprNfaEmissionTest, EveryPathDerivesTheAutomatonsLanguage) {
  constexpr std::size_t kLen = 6;
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 60; ++round) {
    const ExprNFA automaton = random_automaton(rng);
    for (const Path path : {Path::kDfa, Path::kMinimizedCache, Path::kDirect,
                            Path::kDirectRegular, Path::kNonNullable}) {
      ExprNFA e = automaton;
      if (path == Path::kMinimizedCache) e = std::move(e).determinize_minimize();
      if (path == Path::kDirect || path == Path::kDirectRegular) e.right_linear = true;
      if (path == Path::kDirectRegular) e.direct_regular_parser = true;
      NamedGrammar g;
      if (path == Path::kNonNullable) {
        // The automaton's non-empty strings, as the item of a separated
        // sequence that may also be absent.
        g = grammar(
            {parser("start", GrammarExpr::separated_sequence(
                                 {{GrammarExpr::ref("fa"), std::nullopt}, {lit("b"), std::nullopt}},
                                 lit(","), false)),
             parser("fa", GrammarExpr::expr_nfa(std::move(e)))},
            "start");
      } else {
        g = grammar({parser("fa", GrammarExpr::expr_nfa(std::move(e)))}, "fa");
      }
      const Lang expected = reference_language(g, "abc,", kLen);
      const auto def = lower_named_grammar_ast(g);
      ASSERT_TRUE(def.has_value()) << path_name(path) << ": " << def.error().display();
      const Lang got = grammar_language(*def, "abc,", kLen);
      EXPECT_EQ(got, expected) << "round " << round << ", " << path_name(path) << "\n"
                               << automaton.nfa.debug_string() << "\n got " << show(got)
                               << "\n expected " << show(expected);
    }
  }
}

TEST(ExprNfaEmissionTest, OneTransitionGivesThreeLeftLinearRules) {
  ExprNFA b = ExprNFA::create();
  const auto s1 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.nfa.states[s1].is_accepting = true;
  const ExprNFA e = std::move(b).finish();
  AstLowering l;
  const std::uint32_t lhs = l.fresh_nonterminal();
  ASSERT_TRUE(l.emit_expr_nfa(lhs, e).has_value());
  ASSERT_EQ(l.rules.size(), 3u);
  // N_start → ε, N_t → N_start "a", lhs → N_t.
  const std::uint32_t n_start = l.rules[0].lhs;
  EXPECT_TRUE(l.rules[0].rhs.empty());
  ASSERT_EQ(l.rules[1].rhs.size(), 2u);
  EXPECT_EQ(l.rules[1].rhs[0], Symbol::nonterminal(n_start));
  EXPECT_TRUE(l.rules[1].rhs[1].is_terminal());
  EXPECT_EQ(l.rules[2].lhs, lhs);
  EXPECT_EQ(l.rules[2].rhs, (std::vector<Symbol>{Symbol::nonterminal(l.rules[1].lhs)}));
  // Two state nonterminals were allocated without counting as fresh ones.
  EXPECT_EQ(l.next_nonterminal, 3u);
  EXPECT_EQ(l.generated_count, 1u);
}

// A chain of `states` states, each step labelled "a" "b", the last accepting.
ExprNFA chain(std::uint32_t states) {
  ExprNFA b = ExprNFA::create();
  for (std::uint32_t i = 1; i < states; ++i) {
    const auto s = b.add_state();
    b.add_transition(s - 1, seq({lit("a"), lit("b")}), s);
  }
  b.nfa.states[states - 1].is_accepting = true;
  return std::move(b).finish();
}

TEST(ExprNfaEmissionTest, SequenceLabelsAreSharedBelow512StatesAndSplicedAbove) {
  {
    AstLowering l;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), chain(600)).has_value());
    std::size_t transition_rules = 0;
    for (const Rule& r : l.rules) {
      if (r.rhs.size() == 3) {
        ++transition_rules;
        EXPECT_TRUE(r.rhs[1].is_terminal());
        EXPECT_TRUE(r.rhs[2].is_terminal());
      }
    }
    EXPECT_EQ(transition_rules, 599u);
  }
  {
    AstLowering l;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), chain(10)).has_value());
    // Transition rules are N[t] → N[q] label over the state nonterminals
    // 1..10 (0 is lhs); with 10 states every one carries the same label
    // nonterminal, allocated after them.
    std::optional<Symbol> label;
    std::size_t transition_rules = 0;
    for (const Rule& r : l.rules) {
      if (r.lhs < 1 || r.lhs > 10 || r.rhs.size() != 2) continue;
      ++transition_rules;
      ASSERT_TRUE(r.rhs[1].is_nonterminal());
      EXPECT_GT(r.rhs[1].id, 10u);
      if (label.has_value()) {
        EXPECT_EQ(*label, r.rhs[1]);
      }
      label = r.rhs[1];
    }
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(rules_of(l.rules, label->id).size(), 1u);
    EXPECT_EQ(transition_rules, 9u);
  }
}

TEST(ExprNfaEmissionTest, ProfileLines) {
  ScopedEnv summary("QUORVEL_PROFILE_COMPILE_SUMMARY", std::nullopt);
  {
    // 64 transitions reach the threshold of the DFA path.
    ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
    AstLowering l;
    StderrCapture captured;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), chain(65)).has_value());
    const std::string err = captured.take();
    // Rules: the start rule, 64 transitions, the accepting state, and the
    // label's three (L → A B, A → "a", B → "b").
    EXPECT_EQ(err,
              "[quorvel/profile][expr_nfa_emit] dfa_states=65 transitions=64 symbols=1 "
              "reusable_cache_hits=63 emitted_rules=69\n");
  }
  {
    ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "0");
    AstLowering l;
    StderrCapture captured;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), chain(64)).has_value());
    EXPECT_EQ(captured.take(), "");
  }
  {
    // The direct path writes its line for every emission.
    ScopedEnv profile("QUORVEL_PROFILE_COMPILE", std::nullopt);
    ScopedEnv summary_set("QUORVEL_PROFILE_COMPILE_SUMMARY", "");
    ExprNFA e = std::move(ExprNFA::create()).finish();
    e.right_linear = true;
    AstLowering l;
    StderrCapture captured;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), e).has_value());
    EXPECT_EQ(captured.take(),
              "[quorvel/profile][expr_nfa_direct_emit] states=1 labeled_edges=0 epsilon_edges=0 "
              "symbols=0 emitted_rules=1\n");
  }
  {
    ScopedEnv profile("QUORVEL_PROFILE_COMPILE", std::nullopt);
    AstLowering l;
    ExprNFA e = chain(3);
    e.right_linear = true;
    StderrCapture captured;
    ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), e).has_value());
    EXPECT_EQ(captured.take(), "");
  }
}

TEST(ExprNfaEmissionTest, DirectEmissionOfTwoStartStatesGivesTwoEmptyRules) {
  ExprNFA b = ExprNFA::create();
  const auto s1 = b.add_state();
  b.nfa.start_states.push_back(s1);
  b.add_transition(0, lit("a"), s1);
  b.nfa.states[s1].is_accepting = true;
  ExprNFA e = std::move(b).finish();
  e.right_linear = true;
  AstLowering l;
  ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), e).has_value());
  std::size_t empty_rules = 0;
  for (const Rule& r : l.rules) empty_rules += r.rhs.empty() ? 1 : 0;
  EXPECT_EQ(empty_rules, 2u);
}

// Builds the stored form of a hand-made automaton with the given symbols.
ExprNFA raw_automaton(finite_automata::NFA nfa, std::vector<GrammarExpr> symbols, bool right_linear,
                      bool direct_regular) {
  ExprNFA e = std::move(ExprNFA::create()).finish();
  e.nfa = std::move(nfa);
  e.symbols = std::move(symbols);
  e.right_linear = right_linear;
  e.direct_regular_parser = direct_regular;
  return e;
}

finite_automata::NFA nfa_with_states(std::uint32_t n) {
  finite_automata::NFA nfa;
  for (std::uint32_t i = 0; i < n; ++i) nfa.add_state();
  if (n > 0) nfa.start_states.push_back(0);
  return nfa;
}

TEST(ExprNfaEmissionTest, MalformedAutomataAreRejected) {
  struct Case {
    const char* name;
    ExprNFA automaton;
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto nfa = nfa_with_states(3);
    nfa.add_epsilon(2, 5);
    cases.push_back({"epsilon out of range, direct", raw_automaton(nfa, {}, true, false),
                     "ExprNFA epsilon transition from state 2 targets out-of-range state 5"});
    cases.push_back({"epsilon out of range, direct regular", raw_automaton(nfa, {}, true, true),
                     "ExprNFA epsilon transition from state 2 targets out-of-range state 5"});
  }
  {
    auto nfa = nfa_with_states(3);
    nfa.start_states.clear();
    cases.push_back({"no start state", raw_automaton(nfa, {}, true, false),
                     "ExprNFA direct emission requires at least one start state"});
    cases.push_back({"no state", raw_automaton(finite_automata::NFA{}, {}, true, false),
                     "ExprNFA direct emission requires at least one start state"});
  }
  {
    auto nfa = nfa_with_states(2);
    nfa.start_states.push_back(4);
    cases.push_back({"second start out of range", raw_automaton(nfa, {}, true, false),
                     "ExprNFA start state 4 is out of range for 2 states"});
  }
  {
    auto nfa = nfa_with_states(2);
    nfa.add_transition(0, -1, 1);
    cases.push_back({"negative label, direct", raw_automaton(nfa, {lit("a")}, true, false),
                     "ExprNFA transition label -1 is negative"});
    cases.push_back({"negative label, direct regular", raw_automaton(nfa, {lit("a")}, true, true),
                     "ExprNFA transition label -1 is negative"});
  }
  {
    auto nfa = nfa_with_states(2);
    nfa.add_transition(0, 3, 1);
    nfa.set_accepting(1, true);  // so that minimization keeps the transition
    cases.push_back({"label past the symbols, direct", raw_automaton(nfa, {lit("a")}, true, false),
                     "ExprNFA transition label 3 is not a valid symbol index"});
    cases.push_back({"label past the symbols, dfa", raw_automaton(nfa, {lit("a")}, false, false),
                     "ExprNFA transition label 3 is not a valid symbol index"});
  }
  {
    auto nfa = nfa_with_states(2);
    nfa.add_transition(1, 0, 7);
    cases.push_back({"target out of range, direct", raw_automaton(nfa, {lit("a")}, true, false),
                     "ExprNFA transition from state 1 targets out-of-range state 7"});
    cases.push_back({"target out of range, direct regular",
                     raw_automaton(nfa, {lit("a")}, true, true),
                     "ExprNFA transition from state 1 targets out-of-range state 7"});
  }
  {
    auto nfa = nfa_with_states(2);
    nfa.add_transition(0, 0, 1);
    nfa.set_accepting(1, true);
    cases.push_back({"separated sequence label, direct regular",
                     raw_automaton(nfa,
                                   {GrammarExpr::separated_sequence({{lit("a"), std::nullopt}},
                                                                    lit(","), false)},
                                   true, true),
                     "unsupported nested expression in direct regular edge"});
    cases.push_back({"parser rule label, direct regular",
                     raw_automaton(nfa, {GrammarExpr::ref("p")}, true, true),
                     "direct regular edge references nonterminal rule p"});
    cases.push_back({"unknown rule label, direct regular",
                     raw_automaton(nfa, {GrammarExpr::ref("q")}, true, true),
                     "direct regular edge references nonterminal rule q"});
    cases.push_back({"malformed range label, direct regular",
                     raw_automaton(nfa, {GrammarExpr::repeat(lit("a"), Quantifier::range(3, 1))},
                                   true, true),
                     "repeat range minimum 3 exceeds maximum 1"});
  }
  for (Case& c : cases) {
    AstLowering l;
    static const GrammarExpr p_body = lit("x");
    l.rule_exprs.emplace("p", &p_body);
    l.terminal_rule_flags.emplace("p", false);
    const auto r = l.emit_expr_nfa(l.fresh_nonterminal(), c.automaton);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(ExprNfaEmissionTest, DfaRulesCheckTheirDfa) {
  const ExprNFA e = raw_automaton(nfa_with_states(1), {lit("a")}, false, false);
  struct Case {
    const char* name;
    DFA dfa;
    std::string message;
  };
  std::vector<Case> cases;
  {
    DFA d = DFA::create();
    d.add_state();
    d.set_transition(0, -1, 1);
    cases.push_back({"negative label", d, "ExprNFA transition label -1 is not a valid symbol index"});
  }
  {
    DFA d = DFA::create();
    d.set_transition(0, 0, 9);
    cases.push_back({"target", d, "ExprNFA transition from state 0 targets out-of-range state 9"});
  }
  {
    DFA d = DFA::create();
    d.start_state = 3;
    cases.push_back({"start", d, "ExprNFA start state 3 is out of range for 1 states"});
  }
  for (const Case& c : cases) {
    AstLowering l;
    const auto r = l.emit_dfa_rules(l.fresh_nonterminal(), e, c.dfa);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(ExprNfaEmissionTest, DirectRegularRangeCopiesTheLabel) {
  // x{2,4} between states 0 and 1: two mandatory copies through new states
  // 2 and 3, then two optional copies, each preceded by an epsilon to 1.
  auto nfa = nfa_with_states(2);
  nfa.add_transition(0, 0, 1);
  nfa.set_accepting(1, true);
  const ExprNFA e = raw_automaton(
      nfa, {GrammarExpr::repeat(lit("a"), Quantifier::range(2, 4))}, true, true);
  AstLowering l;
  ASSERT_TRUE(l.emit_expr_nfa(l.fresh_nonterminal(), e).has_value());
  EXPECT_TRUE(l.rules.empty());
  ASSERT_TRUE(l.direct_regular_automaton.has_value());
  const DirectRegularAutomaton& a = *l.direct_regular_automaton;
  ASSERT_EQ(a.states.size(), 5u);
  const std::uint32_t t = l.terminal_ids_by_name.at("a");
  const auto on_a = [&](std::uint32_t s) { return a.states[s].transitions.at(t); };
  EXPECT_EQ(on_a(0), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(on_a(2), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(on_a(3), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(on_a(4), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(a.states[3].epsilons, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(a.states[4].epsilons, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(a.states[1].is_accepting);
  EXPECT_EQ(a.start_states, (std::vector<std::uint32_t>{0}));
}

TEST(ExprNfaEmissionTest, DirectRegularEdgesToTerminalRules) {
  // A terminal rule known only by its expression is interned under its name.
  auto nfa = nfa_with_states(2);
  nfa.add_transition(0, 0, 1);
  nfa.set_accepting(1, true);
  ExprNFA e = raw_automaton(nfa, {GrammarExpr::ref("WORD")}, true, true);
  NamedGrammar g = grammar(
      {parser("fa", GrammarExpr::expr_nfa(std::move(e))),
       NamedRule{"WORD", GrammarExpr::repeat(lit("a"), Quantifier::one_or_more()), true, true}},
      "fa");
  const auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().display();
  ASSERT_TRUE(def->direct_regular_automaton.has_value());
  bool named = false;
  for (const auto& [id, name] : def->terminal_names) named |= name == "WORD";
  EXPECT_TRUE(named);
  EXPECT_EQ(grammar_language(*def, "ab", 4), (Lang{"a", "aa", "aaa", "aaaa"}));
}

TEST(ExprNfaEmissionTest, SecondDirectRegularAutomatonIsRejected) {
  auto nfa = nfa_with_states(2);
  nfa.add_transition(0, 0, 1);
  nfa.set_accepting(1, true);
  const ExprNFA e = raw_automaton(nfa, {lit("a")}, true, true);
  NamedGrammar g = grammar(
      {parser("one", GrammarExpr::expr_nfa(e)), parser("two", GrammarExpr::expr_nfa(e))}, "one");
  const auto def = lower_named_grammar_ast(g);
  ASSERT_FALSE(def.has_value());
  EXPECT_EQ(def.error().message(), "multiple direct regular parser automata in one grammar");
}

TEST(ExprNfaEmissionTest, DirectRegularExpansionIsBudgeted) {
  auto nfa = nfa_with_states(2);
  nfa.add_transition(0, 0, 1);
  nfa.set_accepting(1, true);
  const ExprNFA e = raw_automaton(
      nfa,
      {GrammarExpr::repeat(GrammarExpr::repeat(lit("a"), Quantifier::range(0, 5000)),
                           Quantifier::range(0, 5000))},
      true, true);
  AstLowering l;
  const auto r = l.emit_expr_nfa(l.fresh_nonterminal(), e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCompilation);
  EXPECT_EQ(r.error().message(), "direct regular automaton needs more than 4000000 states");
}

TEST(ExprNfaEmissionTest, DeepLabelsInDirectRegularEdgesAreAnError) {
  GrammarExpr deep = lit("a");
  for (int i = 0; i < 100'000; ++i) deep = GrammarExpr::group(opt(std::move(deep)));
  auto nfa = nfa_with_states(2);
  nfa.add_transition(0, 0, 1);
  std::vector<GrammarExpr> symbols;
  symbols.push_back(std::move(deep));
  const ExprNFA e = raw_automaton(nfa, std::move(symbols), true, true);
  AstLowering l;
  const auto r = l.emit_expr_nfa(l.fresh_nonterminal(), e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "grammar nesting exceeds 1000 levels");
}

}  // namespace
}  // namespace quorvel::grammar
