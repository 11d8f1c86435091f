// Tests of compile_expression_labelled_nfa: the language of the compiled DFA
// against a direct simulation of the labelled graph (each edge matched with
// the reference matcher of its expression), and every error text.
#include "quorvel/lexer/expression_labelled_nfa.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using finite_automata::NFA;
using test_support::choice;
using test_support::cls;
using test_support::lit;
using test_support::Positions;
using test_support::rep;
using test_support::ScopedEnv;
using test_support::seq;
using test_support::StderrCapture;
using testing::all_strings;
using testing::bytes_of;
using testing::dfa_accepts;

// Reference language of a labelled graph: the input positions that reach
// each graph state, grown to a fixpoint. Bad ids are skipped (the tests
// that use this only build well-formed graphs).
bool graph_matches(const NFA& g, const std::vector<Expr>& symbols, const std::vector<uint8_t>& in) {
  std::vector<Positions> reach(g.states.size());
  for (uint32_t s : g.start_states) reach[s].insert(0);
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t s = 0; s < g.states.size(); ++s) {
      if (reach[s].empty()) continue;
      auto grow = [&](uint32_t t, const Positions& add) {
        for (size_t p : add) changed |= reach[t].insert(p).second;
      };
      const Positions from = reach[s];
      for (uint32_t v : g.states[s].epsilons) grow(v, from);
      for (const auto& tr : g.states[s].transitions)
        grow(tr.target, test_support::ends(symbols[tr.label], in, from));
    }
  }
  for (uint32_t s = 0; s < g.states.size(); ++s)
    if (g.states[s].is_accepting && reach[s].contains(in.size())) return true;
  return false;
}

// Compiles and compares on every string over "abc" up to `max_len` bytes.
void expect_same_language(const NFA& g, const std::vector<Expr>& symbols, size_t max_len = 5) {
  auto dfa = compile_expression_labelled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value()) << dfa.error().message();
  EXPECT_EQ(dfa->num_groups(), 1u);
  EXPECT_FALSE(dfa->has_epsilons());
  for (const auto& in : all_strings("abc", max_len)) {
    ASSERT_EQ(dfa_accepts(*dfa, in), graph_matches(g, symbols, in))
        << "input '" << std::string(in.begin(), in.end()) << "' graph " << g.debug_string();
  }
}

NFA chain(uint32_t n) {
  NFA g = NFA::create();
  for (uint32_t i = 1; i < n; ++i) g.add_state();
  return g;
}

TEST(ExpressionLabelledNfa, LoopOfTwoSymbols) {
  // (ab (c ab)*), the example of the header.
  NFA g = chain(2);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 1, 0);
  g.set_accepting(1, true);
  std::vector<Expr> symbols{lit("ab"), cls("c")};
  expect_same_language(g, symbols, 8);
  auto dfa = compile_expression_labelled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa_accepts(*dfa, bytes_of("abcab")));
  EXPECT_FALSE(dfa_accepts(*dfa, bytes_of("abc")));
}

TEST(ExpressionLabelledNfa, SeveralStartsParallelEdgesAndDuplicateTargets) {
  NFA g = chain(4);
  g.start_states.push_back(2);
  g.add_transition(0, 0, 1);
  g.add_transition(0, 0, 1);  // duplicate target: same language
  g.add_transition(0, 1, 3);
  g.add_transition(2, 1, 1);
  g.add_epsilon(1, 3);
  g.add_transition(3, 2, 3);
  g.set_accepting(3, true);
  expect_same_language(g, {lit("a"), rep(cls("b"), 1, 2), lit("ca")});
}

TEST(ExpressionLabelledNfa, NullableSymbolsLetTheEmptyStringThrough) {
  // start -e?-> 1 -(b*)-> 2 (accepting): only nullable edges on the path.
  NFA g = chain(3);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 1, 2);
  g.set_accepting(2, true);
  std::vector<Expr> symbols{Expr::epsilon(), rep(lit("b"), 0, std::nullopt)};
  auto dfa = compile_expression_labelled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa_accepts(*dfa, {}));
  expect_same_language(g, symbols);
}

TEST(ExpressionLabelledNfa, EpsilonCyclesAndSelfLoops) {
  NFA g = chain(3);
  g.add_epsilon(0, 1);
  g.add_epsilon(1, 0);
  g.add_epsilon(2, 2);
  g.add_transition(1, 0, 2);
  g.add_transition(2, 1, 2);
  g.add_epsilon(2, 0);
  g.set_accepting(2, true);
  expect_same_language(g, {lit("ab"), cls("c")}, 6);
}

TEST(ExpressionLabelledNfa, IntersectAndExcludeSymbols) {
  // Symbols with group operations at the top and nested inside a sequence.
  const Expr ab_star = rep(cls("ab"), 0, std::nullopt);
  std::vector<Expr> symbols{
      Expr::intersect(ab_star, rep(cls("abc"), 2, 3)),  // {a,b}^2..3
      Expr::exclude(ab_star, lit("ab")),                // (a|b)* minus "ab"
      Expr::raw_seq({lit("c"), Expr::exclude(rep(cls("a"), 1, 3), lit("aa"))}),
  };
  NFA g = chain(3);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 2, 2);
  g.add_transition(0, 1, 2);
  g.add_transition(2, 2, 2);
  g.set_accepting(2, true);
  expect_same_language(g, symbols, 6);
  auto dfa = compile_expression_labelled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa_accepts(*dfa, bytes_of("abca")));
  EXPECT_FALSE(dfa_accepts(*dfa, bytes_of("abcaa")));
  EXPECT_FALSE(dfa_accepts(*dfa, bytes_of("ab")));  // excluded word
  EXPECT_TRUE(dfa_accepts(*dfa, bytes_of("ba")));
}

TEST(ExpressionLabelledNfa, NothingAcceptedStillHasOneGroup) {
  NFA g = chain(2);
  g.add_transition(0, 0, 1);  // state 1 is not accepting
  auto dfa = compile_expression_labelled_nfa(g, std::vector<Expr>{lit("a")});
  ASSERT_TRUE(dfa.has_value());
  EXPECT_EQ(dfa->num_groups(), 1u);
  for (const auto& in : all_strings("abc", 3)) EXPECT_FALSE(dfa_accepts(*dfa, in));
}

TEST(ExpressionLabelledNfa, RandomGraphsMatchTheReference) {
  std::mt19937_64 rng(0x5eed7130);
  for (int round = 0; round < 60; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 5);
    const uint32_t k = 1 + static_cast<uint32_t>(rng() % 4);
    std::vector<Expr> symbols;
    for (uint32_t i = 0; i < k; ++i) {
      Expr e = test_support::random_expr(rng, 2);
      if (rng() % 5 == 0) e = Expr::exclude(std::move(e), test_support::random_expr(rng, 1));
      if (rng() % 6 == 0) e = Expr::intersect(std::move(e), test_support::random_expr(rng, 1));
      symbols.push_back(std::move(e));
    }
    NFA g = chain(n);
    if (rng() % 3 == 0) g.start_states.push_back(static_cast<uint32_t>(rng() % n));
    for (uint32_t e = rng() % (2 * n + 2); e > 0; --e) {
      const auto s = static_cast<uint32_t>(rng() % n);
      const auto t = static_cast<uint32_t>(rng() % n);
      if (rng() % 4 == 0) {
        g.add_epsilon(s, t);
      } else {
        g.add_transition(s, static_cast<int32_t>(rng() % k), t);
      }
    }
    for (uint32_t s = 0; s < n; ++s)
      if (rng() % 3 == 0) g.set_accepting(s, true);
    SCOPED_TRACE(round);
    expect_same_language(g, symbols, 4);
  }
}

TEST(ExpressionLabelledNfa, InputsAreNotChanged) {
  NFA g = chain(2);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 1, 1);
  g.set_accepting(1, true);
  std::vector<Expr> symbols{Expr::exclude(rep(cls("ab"), 1, 4), lit("b")), lit("c")};
  const NFA g_before = g;
  const std::vector<Expr> symbols_before = symbols;
  ASSERT_TRUE(compile_expression_labelled_nfa(g, symbols).has_value());
  EXPECT_EQ(g, g_before);
  EXPECT_EQ(symbols, symbols_before);
}

// ---- Errors ----------------------------------------------------------------

struct ErrorCase {
  const char* name;
  NFA graph;
  size_t symbols;
  const char* message;
};

TEST(ExpressionLabelledNfa, ErrorTexts) {
  std::vector<ErrorCase> cases;
  {
    NFA g = chain(2);
    g.start_states.clear();
    g.add_transition(0, -3, 9);  // other faults do not matter
    cases.push_back({"no start", g, 1, "expression-labelled NFA has no start state"});
  }
  {
    NFA g;  // no states, no starts
    cases.push_back({"empty graph", g, 0, "expression-labelled NFA has no start state"});
  }
  {
    NFA g = chain(2);
    g.start_states.push_back(2);
    g.add_epsilon(0, 7);
    cases.push_back({"start", g, 1, "NFA start state 2 is out of range"});
  }
  {
    NFA g = chain(2);
    g.add_transition(1, 5, 0);  // same state: epsilons come first
    g.add_epsilon(1, 4);
    cases.push_back({"epsilon", g, 1, "NFA epsilon target 4 is out of range"});
  }
  {
    NFA g = chain(2);
    g.add_transition(1, -7, 0);
    cases.push_back({"negative", g, 1, "NFA has invalid negative symbol label -7"});
  }
  {
    NFA g = chain(2);
    g.add_transition(0, 3, 1);
    cases.push_back({"label range", g, 3, "NFA symbol label 3 is out of range for 3 symbols"});
  }
  {
    NFA g = chain(2);
    g.add_transition(0, 0, 1);
    g.add_transition(0, 0, 5);
    cases.push_back({"target", g, 1, "NFA target state 5 is out of range"});
  }
  {
    // Labels are taken in ascending unsigned order: the too-large label 4
    // comes before the negative one in the same state.
    NFA g = chain(1);
    g.add_transition(0, -1, 0);
    g.add_transition(0, 4, 0);
    cases.push_back({"order", g, 2, "NFA symbol label 4 is out of range for 2 symbols"});
  }
  {
    // A target fault of a smaller label comes before a negative label.
    NFA g = chain(1);
    g.add_transition(0, -2, 0);
    g.add_transition(0, 0, 3);
    cases.push_back({"order target", g, 1, "NFA target state 3 is out of range"});
  }
  {
    // Epsilon targets of a state are checked before its labels.
    NFA g = chain(1);
    g.add_transition(0, -2, 0);
    g.add_epsilon(0, 1);
    cases.push_back({"order epsilon", g, 1, "NFA epsilon target 1 is out of range"});
  }
  {
    // An earlier state's label fault wins over a later state's epsilon.
    NFA g = chain(2);
    g.add_transition(0, -1, 1);
    g.add_epsilon(1, 9);
    cases.push_back({"order states", g, 1, "NFA has invalid negative symbol label -1"});
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Expr> symbols(c.symbols, lit("a"));
    auto r = compile_expression_labelled_nfa(c.graph, symbols);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ExpressionLabelledNfa, SizeBudgetErrorsPassThrough) {
  NFA g = chain(2);
  g.add_transition(0, 0, 1);
  g.set_accepting(1, true);
  // Far more repeat copies than the default budget.
  const Expr huge = rep(lit("a"), 1u << 20, 1u << 20);
  auto direct = compile_expr_via_nfa(huge);
  ASSERT_FALSE(direct.has_value());
  auto r = compile_expression_labelled_nfa(g, std::vector<Expr>{huge});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), direct.error());
}

// ---- The two strategies -------------------------------------------------------

// Exact language equality of the group-0 acceptance of two epsilon-free
// DFAs: a walk over reachable state pairs (u32::MAX = no state).
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

bool same_language(const LexerDfa& a, const LexerDfa& b) {
  auto accepts = [](const LexerDfa& d, uint32_t s) {
    return s != kNone && d.state(s).finalizers.contains(0);
  };
  auto step = [](const LexerDfa& d, uint32_t s, uint8_t byte) {
    if (s == kNone) return kNone;
    return d.state(s).transition(byte).value_or(kNone);
  };
  std::set<std::pair<uint32_t, uint32_t>> seen{{0, 0}};
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (accepts(a, x) != accepts(b, y)) return false;
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const auto next =
          std::pair{step(a, x, static_cast<uint8_t>(byte)), step(b, y, static_cast<uint8_t>(byte))};
      if (next.first == kNone && next.second == kNone) continue;
      if (seen.insert(next).second) stack.push_back(next);
    }
  }
  return true;
}

// A graph of n states: a labelled path through all states, `edges` more
// labelled edges that move at most three states forward (some are self
// loops), a few forward epsilons and accepting states. Moves stay within a
// short window so that subset construction stays small on large graphs.
NFA random_graph(std::mt19937_64& rng, uint32_t n, uint32_t edges, uint32_t symbols) {
  NFA g = chain(n);
  auto forward = [&](uint32_t s, uint32_t max_step) {
    return std::min<uint32_t>(n - 1, s + static_cast<uint32_t>(rng() % (max_step + 1)));
  };
  for (uint32_t s = 0; s + 1 < n; ++s)
    g.add_transition(s, static_cast<int32_t>(rng() % symbols), s + 1);
  for (uint32_t e = 0; e < edges; ++e) {
    const auto s = static_cast<uint32_t>(rng() % n);
    g.add_transition(s, static_cast<int32_t>(rng() % symbols), forward(s, 3));
  }
  for (uint32_t e = rng() % (n / 8 + 1); e > 0; --e) {
    const auto s = static_cast<uint32_t>(rng() % n);
    g.add_epsilon(s, forward(s, 2));
  }
  if (n > 1 && rng() % 2 == 0) g.add_epsilon(n - 1, 0);  // one loop over everything
  for (uint32_t s = 0; s < n; ++s)
    if (rng() % 5 == 0) g.set_accepting(s, true);
  return g;
}

std::vector<Expr> random_symbols(std::mt19937_64& rng, uint32_t k, bool group_ops) {
  std::vector<Expr> symbols;
  for (uint32_t i = 0; i < k; ++i) {
    Expr e = test_support::random_expr(rng, 2);
    if (group_ops && rng() % 5 == 0)
      e = Expr::exclude(std::move(e), test_support::random_expr(rng, 1));
    symbols.push_back(std::move(e));
  }
  return symbols;
}

TEST(ExpressionLabelledNfa, GroupedStrategyMatchesGeneralOnSmallGraphs) {
  std::mt19937_64 rng(0x7130);
  int grouped_runs = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 6);
    NFA g = random_graph(rng, n, static_cast<uint32_t>(rng() % 10), 3);
    if (rng() % 4 == 0) g.start_states.push_back(static_cast<uint32_t>(rng() % n));
    const std::vector<Expr> symbols = random_symbols(rng, 3, true);
    auto general =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kGeneral);
    auto grouped =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kGrouped);
    ASSERT_TRUE(general.has_value()) << general.error().message();
    ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
    EXPECT_FALSE(general->grouped);
    grouped_runs += grouped->grouped;
    EXPECT_EQ(grouped->dfa.num_groups(), 1u);
    EXPECT_FALSE(grouped->dfa.has_epsilons());
    EXPECT_TRUE(same_language(general->dfa, grouped->dfa)) << g.debug_string();
    for (const auto& in : all_strings("abc", 4))
      ASSERT_EQ(dfa_accepts(grouped->dfa, in), graph_matches(g, symbols, in))
          << "input '" << std::string(in.begin(), in.end()) << "'";
  }
  EXPECT_GT(grouped_runs, 60);
}

TEST(ExpressionLabelledNfa, SizeThresholdsPickTheStrategy) {
  std::mt19937_64 rng(0x80);
  const std::vector<Expr> symbols{lit("ab"), cls("abc"), rep(lit("c"), 0, 2), Expr::epsilon(),
                                  Expr::exclude(rep(cls("ab"), 1, 3), lit("ba"))};
  struct Case {
    uint32_t states;
    uint32_t edges;  // distinct (state, label) pairs
    bool grouped;
  };
  for (const Case c :
       {Case{128, 64, true}, Case{127, 200, false}, Case{200, 63, false}, Case{300, 400, true}}) {
    SCOPED_TRACE(c.states);
    // Edge i leaves state i % states with its own label per state, so the
    // count of distinct (state, label) pairs is exact.
    NFA g = chain(c.states);
    for (uint32_t i = 0; i < c.edges; ++i) {
      const uint32_t s = i % c.states;
      const auto label = static_cast<int32_t>(i / c.states);
      ASSERT_LT(static_cast<size_t>(label), symbols.size());
      g.add_transition(s, label, std::min(c.states - 1, s + 1));
      g.add_transition(s, label, static_cast<uint32_t>(rng() % c.states));  // same label
    }
    for (uint32_t s = 0; s < c.states; s += 7) g.set_accepting(s, true);
    auto automatic =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kAuto);
    ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
    EXPECT_EQ(automatic->grouped, c.grouped);
    auto general =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kGeneral);
    ASSERT_TRUE(general.has_value());
    EXPECT_TRUE(same_language(automatic->dfa, general->dfa));
    auto plain = compile_expression_labelled_nfa(g, symbols);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(same_language(plain->clone(), automatic->dfa));
    for (int i = 0; i < 40; ++i) {
      const auto in = testing::random_bytes(rng, "abc", 8);
      ASSERT_EQ(dfa_accepts(automatic->dfa, in), graph_matches(g, symbols, in));
    }
  }
}

TEST(ExpressionLabelledNfa, LargeRandomGraphsAgree) {
  // Every symbol matches exactly one byte and every labelled edge advances
  // one state, so all live states share one position and subset
  // construction stays linear; the epsilon back to the start closes a loop.
  std::mt19937_64 rng(0x5130);
  const std::vector<Expr> symbols{lit("a"), cls("bc"), choice({lit("c"), lit("a")}),
                                  Expr::exclude(cls("abc"), lit("b")),
                                  Expr::intersect(cls("ab"), rep(cls("bc"), 1, 1))};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const uint32_t n = 150 + static_cast<uint32_t>(rng() % 50);
    NFA g = chain(n);
    for (uint32_t s = 0; s + 1 < n; ++s)
      for (uint32_t k = 1 + rng() % 2; k > 0; --k)
        g.add_transition(s, static_cast<int32_t>(rng() % symbols.size()), s + 1);
    g.add_epsilon(n - 1, 0);
    for (uint32_t s = 0; s < n; ++s)
      if (rng() % 5 == 0) g.set_accepting(s, true);
    auto grouped =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kAuto);
    auto general =
        compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kGeneral);
    ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
    ASSERT_TRUE(general.has_value()) << general.error().message();
    EXPECT_TRUE(grouped->grouped);
    EXPECT_GT(grouped->dfa.num_states(), 20u);  // a real automaton, not a trivial one
    EXPECT_TRUE(same_language(grouped->dfa, general->dfa));
    for (int i = 0; i < 20; ++i) {
      const auto in = testing::random_bytes(rng, "abc", 12);
      ASSERT_EQ(dfa_accepts(grouped->dfa, in), graph_matches(g, symbols, in));
    }
  }
}

TEST(ExpressionLabelledNfa, GroupedDeclinesWhenASymbolDoesNotCompile) {
  // Under a tiny repeat budget symbol 2 cannot be compiled on its own: the
  // grouped strategy hands over to the general one, which only compiles the
  // symbols the graph uses.
  ASSERT_EQ(std::getenv("QUORVEL_LEXER_REPEAT_MAX_COPIES"), nullptr);
  ScopedEnv copies("QUORVEL_LEXER_REPEAT_MAX_COPIES", "3");
  const std::vector<Expr> symbols{lit("a"), lit("b"), rep(lit("ab"), 5, 5)};
  NFA g = chain(2);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 1, 0);
  g.set_accepting(1, true);
  auto r = compile_expression_labelled_nfa_using(g, symbols, ExpressionGraphStrategy::kGrouped);
  NFA uses_it = g;
  uses_it.add_transition(0, 2, 1);
  auto failed =
      compile_expression_labelled_nfa_using(uses_it, symbols, ExpressionGraphStrategy::kGrouped);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->grouped);
  EXPECT_TRUE(dfa_accepts(r->dfa, bytes_of("aba")));
  EXPECT_FALSE(dfa_accepts(r->dfa, bytes_of("ab")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), base::ErrorKind::kCompilation);
  EXPECT_EQ(failed.error().message(),
            "repeat needs 5 more copies of its body, past the budget of 3 copies "
            "(QUORVEL_LEXER_REPEAT_MAX_COPIES)");
}

TEST(ExpressionLabelledNfa, GroupedErrorOrder) {
  // Grouped: all labels first, then start states, then epsilon targets.
  struct Case {
    const char* name;
    NFA graph;
    const char* general;
    const char* grouped;
  };
  std::vector<Case> cases;
  {
    NFA g = chain(2);
    g.add_epsilon(0, 9);
    g.add_transition(1, -4, 0);
    cases.push_back({"epsilon then label", g, "NFA epsilon target 9 is out of range",
                     "NFA has invalid negative symbol label -4"});
  }
  {
    NFA g = chain(2);
    g.start_states.push_back(5);
    g.add_transition(1, 0, 7);
    cases.push_back({"start then target", g, "NFA start state 5 is out of range",
                     "NFA target state 7 is out of range"});
  }
  {
    NFA g = chain(2);
    g.add_epsilon(1, 3);
    g.start_states.push_back(4);
    cases.push_back({"epsilon and start", g, "NFA start state 4 is out of range",
                     "NFA start state 4 is out of range"});
  }
  {
    NFA g = chain(1);
    g.add_transition(0, 1, 0);
    g.add_transition(0, 2, 0);
    cases.push_back({"label range", g, "NFA symbol label 1 is out of range for 1 symbols",
                     "NFA symbol label 1 is out of range for 1 symbols"});
  }
  const std::vector<Expr> symbols{lit("a")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto general =
        compile_expression_labelled_nfa_using(c.graph, symbols, ExpressionGraphStrategy::kGeneral);
    auto grouped =
        compile_expression_labelled_nfa_using(c.graph, symbols, ExpressionGraphStrategy::kGrouped);
    ASSERT_FALSE(general.has_value());
    ASSERT_FALSE(grouped.has_value());
    EXPECT_EQ(general.error().message(), c.general);
    EXPECT_EQ(grouped.error().message(), c.grouped);
    EXPECT_EQ(grouped.error().kind(), base::ErrorKind::kGrammarParse);
  }
  NFA no_start = chain(1);
  no_start.start_states.clear();
  auto r =
      compile_expression_labelled_nfa_using(no_start, symbols, ExpressionGraphStrategy::kGrouped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expression-labelled NFA has no start state");
}

TEST(ExpressionLabelledNfa, GroupedProfileLine) {
  const char* old = std::getenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  ASSERT_EQ(old, nullptr) << "the test sets this switch itself";
  ScopedEnv timing("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
  NFA g = chain(130);
  for (uint32_t s = 0; s + 1 < 130; ++s) g.add_transition(s, static_cast<int32_t>(s % 2), s + 1);
  g.set_accepting(129, true);
  const std::vector<Expr> symbols{lit("a"), cls("bc")};
  StderrCapture captured;
  auto r = compile_expression_labelled_nfa(g, symbols);
  const std::string err = captured.take();
  ASSERT_TRUE(r.has_value());
  // Symbol DFAs: "a" has 2 states, [bc] 2: classes {a}, {b,c}, the rest.
  const std::regex total(
      "\\[quorvel/profile\\]\\[tokenizer\\] grouped_expression_graph_total graph_states=130 "
      "graph_edges=129 symbols=2 classes=3 local_states=4 configs=258 local_ms=[0-9]+\\.[0-9]{3} "
      "outer_setup_ms=[0-9]+\\.[0-9]{3} total_ms=[0-9]+\\.[0-9]{3}\n");
  EXPECT_TRUE(std::regex_search(err, total)) << err;
  const std::regex detail(
      "\\[quorvel/profile\\]\\[tokenizer\\] grouped_expression_graph edge_sets=[0-9]+ "
      "union_cache_hits=[0-9]+ union_cache_misses=[0-9]+ pre_states=[0-9]+ "
      "pre_class_transitions=[0-9]+ post_states=130 post_class_transitions=129 "
      "post_byte_transitions=193 avg_source_groups=[0-9]+\\.[0-9]{2} "
      "direct_group_contributions=[0-9]+ continuation_group_contributions=[0-9]+ "
      "state_hits=[0-9]+ state_misses=[0-9]+ setup_ms=[0-9.]+ scan_ms=[0-9.]+ "
      "canonicalize_ms=[0-9.]+ lookup_ms=[0-9.]+ determinize_ms=[0-9.]+ minimize_ms=[0-9.]+ "
      "expand_ms=[0-9.]+\n");
  EXPECT_TRUE(std::regex_search(err, detail)) << err;
  EXPECT_LT(err.find("grouped_expression_graph edge_sets"),
            err.find("grouped_expression_graph_total"));
}

}  // namespace
}  // namespace quorvel::lexer
