// The test-only Earley recognizer against hand-built grammars with known
// languages, and against a least-fixpoint span table on random grammars.
#include "quorvel/grammar/testing/earley_recognizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar::testing {
namespace {

Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

EarleyRecognizer make(const GrammarDef& g) {
  auto r = EarleyRecognizer::create(g);
  if (!r.has_value()) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

void expect_language(const EarleyRecognizer& r, const std::string& alphabet, size_t max_len,
                     const std::function<bool(const std::string&)>& member) {
  for (const std::string& s : all_strings(alphabet, max_len)) {
    EXPECT_EQ(r.accepts(s), member(s)) << "\"" << s << "\"";
  }
}

TEST(EarleyRecognizerTest, BalancedLiteralsWithAnEmptyRule) {
  // S -> "a" S "b" | (empty)
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b")};
  g.rules = {{0, {T(0), N(0), T(1)}}, {0, {}}};
  expect_language(make(g), "ab", 8, [](const std::string& s) {
    const size_t n = s.size() / 2;
    return s.size() % 2 == 0 && s == std::string(n, 'a') + std::string(n, 'b');
  });
}

TEST(EarleyRecognizerTest, LeftRecursionAndMultiByteLiterals) {
  // S -> S "+" E | E ; E -> "ab" | "(" S ")"
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "+"), Terminal::literal(1, "ab"), Terminal::literal(2, "("),
                 Terminal::literal(3, ")")};
  g.rules = {{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {T(1)}}, {1, {T(2), N(0), T(3)}}};
  const EarleyRecognizer r = make(g);
  for (const char* yes : {"ab", "ab+ab", "(ab)", "(ab+ab)+ab", "((ab))+(ab+ab)"}) {
    EXPECT_TRUE(r.accepts(yes)) << yes;
  }
  for (const char* no : {"", "a", "ab+", "+ab", "(ab", "ab)", "abab", "(ab)(ab)"}) {
    EXPECT_FALSE(r.accepts(no)) << no;
  }
}

TEST(EarleyRecognizerTest, TerminalsMatchAtEveryLength) {
  // S -> NUM NUM with NUM = [0-9]+: any split of the digits works.
  GrammarDef g;
  g.terminals = {Terminal::pattern(0, "[0-9]+", true)};
  g.rules = {{0, {T(0), T(0)}}};
  const EarleyRecognizer r = make(g);
  EXPECT_EQ(r.match_ends(0, "12a", 0), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(r.match_ends(0, "12a", 2), (std::vector<size_t>{}));
  expect_language(r, "0a", 5, [](const std::string& s) {
    return s.size() >= 2 && s.find('a') == std::string::npos;
  });
}

TEST(EarleyRecognizerTest, IgnoredTextBetweenTerminalsAndAtBothEnds) {
  // S -> "a" "b" | (empty), ignore " "+
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"),
                 Terminal::pattern(2, " +", false)};
  g.rules = {{0, {T(0), T(1)}}, {0, {}}};
  g.ignore_terminal = 2;
  expect_language(make(g), "ab ", 6, [](const std::string& s) {
    std::string kept;
    for (char c : s) {
      if (c != ' ') kept += c;
    }
    return kept.empty() || kept == "ab";
  });
}

TEST(EarleyRecognizerTest, NullableNonterminalsAndNullableTerminals) {
  // S -> A A Z "x" ; A -> "y" | (empty) ; Z = "z"* (a terminal that matches
  // the empty string).
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "x"), Terminal::literal(1, "y"),
                 Terminal::pattern(2, "z*", false)};
  g.rules = {{0, {N(1), N(1), T(2), T(0)}}, {1, {T(1)}}, {1, {}}};
  expect_language(make(g), "xyz", 6, [](const std::string& s) {
    size_t i = 0;
    size_t ys = 0;
    while (i < s.size() && s[i] == 'y') ++i, ++ys;
    while (i < s.size() && s[i] == 'z') ++i;
    return ys <= 2 && i + 1 == s.size() && s[i] == 'x';
  });
}

TEST(EarleyRecognizerTest, SpecialTokensAndUnknownTerminalsNeverMatchBytes) {
  GrammarDef g;
  g.terminals = {Terminal::special_token(0, 7), Terminal::literal(1, "a")};
  // S -> special | "a" | T9 (no such terminal) | A ; A has no rule.
  g.rules = {{0, {T(0)}}, {0, {T(1)}}, {0, {T(9)}}, {0, {N(5)}}};
  const EarleyRecognizer r = make(g);
  EXPECT_TRUE(r.accepts("a"));
  EXPECT_FALSE(r.accepts(""));
  EXPECT_FALSE(r.accepts("@token(7)"));
  EXPECT_TRUE(r.match_ends(0, "", 0).empty());
}

TEST(EarleyRecognizerTest, ExprTerminalsIncludingExclusion) {
  // S -> E where E = [ab]* minus "ab".
  const lexer::Expr ab_star = lexer::Expr::repeat(
      lexer::Expr::byte_class(base::U8Set::from_bytes(std::string_view("ab"))), 0, std::nullopt);
  GrammarDef g;
  g.terminals = {Terminal::expr(0, lexer::Expr::exclude(ab_star, lexer::Expr::bytes("ab")))};
  g.rules = {{0, {T(0)}}};
  expect_language(make(g), "abc", 4, [](const std::string& s) {
    return s != "ab" && s.find('c') == std::string::npos;
  });
}

TEST(EarleyRecognizerTest, WithoutStartRulesNothingIsAccepted) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a")};
  g.rules = {{1, {T(0)}}};
  g.start = 0;
  const EarleyRecognizer r = make(g);
  EXPECT_FALSE(r.accepts(""));
  EXPECT_FALSE(r.accepts("a"));
}

TEST(EarleyRecognizerTest, DirectRegularAutomatonIsTheGrammar) {
  // (("a" | "bc")+) with blanks ignored; the start rule has no rules.
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "bc"),
                 Terminal::literal(2, " ")};
  g.ignore_terminal = 2;
  DirectRegularAutomaton a;
  a.states.resize(3);
  a.states[0].transitions = {{0, {1}}, {1, {1, 7}}};  // 7: out of range, ignored
  a.states[1].is_accepting = false;
  a.states[1].epsilons = {2, 9};
  a.states[2].is_accepting = true;
  a.states[2].epsilons = {0};
  a.start_states = {0, 12};
  g.direct_regular_automaton = a;
  expect_language(make(g), "abc ", 5, [](const std::string& s) {
    // Blanks only between whole tokens: "bc" cannot be split.
    size_t i = 0;
    size_t tokens = 0;
    while (true) {
      while (i < s.size() && s[i] == ' ') ++i;
      if (i == s.size()) return tokens > 0;
      if (s[i] == 'a') {
        ++i;
      } else if (s.compare(i, 2, "bc") == 0) {
        i += 2;
      } else {
        return false;
      }
      ++tokens;
    }
  });
}

TEST(EarleyRecognizerTest, AutomatonAndRulesBothAccept) {
  // Rules give "x"; the automaton gives "y".
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "x"), Terminal::literal(1, "y")};
  g.rules = {{0, {T(0)}}};
  DirectRegularAutomaton a;
  a.states.resize(2);
  a.states[0].transitions = {{1, {1}}};
  a.states[1].is_accepting = true;
  a.start_states = {0};
  g.direct_regular_automaton = a;
  const EarleyRecognizer r = make(g);
  EXPECT_TRUE(r.accepts("x"));
  EXPECT_TRUE(r.accepts("y"));
  EXPECT_FALSE(r.accepts("xy"));
  EXPECT_FALSE(r.accepts(""));
}

// Reference: D[X][i][j] = X derives input[i..j), computed as a least
// fixpoint over all rules (handles left recursion, cycles and empty rules
// without any Earley machinery).
bool span_table_accepts(const GrammarDef& g, const EarleyRecognizer& r, const std::string& in) {
  const size_t n = in.size();
  const uint32_t nts = g.nonterminal_count();
  std::vector<std::vector<std::vector<char>>> d(
      nts, std::vector<std::vector<char>>(n + 1, std::vector<char>(n + 1, 0)));
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& rule : g.rules) {
      for (size_t i = 0; i <= n; ++i) {
        // reach[p]: the prefix of the rhs read so far can end at p.
        std::vector<char> reach(n + 1, 0);
        reach[i] = 1;
        for (const Symbol& s : rule.rhs) {
          std::vector<char> next(n + 1, 0);
          for (size_t p = i; p <= n; ++p) {
            if (!reach[p]) continue;
            if (s.is_terminal()) {
              for (size_t e : r.match_ends(s.id, in, p)) next[e] = 1;
            } else {
              for (size_t e = p; e <= n; ++e) {
                if (d[s.id][p][e]) next[e] = 1;
              }
            }
          }
          reach = std::move(next);
        }
        for (size_t j = i; j <= n; ++j) {
          if (reach[j] && !d[rule.lhs][i][j]) {
            d[rule.lhs][i][j] = 1;
            changed = true;
          }
        }
      }
    }
  }
  return g.start < nts && d[g.start][0][n];
}

TEST(EarleyRecognizerTest, AgreesWithASpanFixpointOnRandomGrammars) {
  std::mt19937_64 rng(0x5eed);
  const std::vector<std::string> strings = all_strings("ab", 6);
  for (int round = 0; round < 60; ++round) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"),
                   Terminal::literal(2, "ab"), Terminal::pattern(3, "b*", false)};
    const uint32_t nts = 2 + static_cast<uint32_t>(rng() % 3);
    const size_t rules = 2 + rng() % 6;
    for (size_t k = 0; k < rules; ++k) {
      Rule rule{static_cast<uint32_t>(k < nts ? k : rng() % nts), {}};
      const size_t len = rng() % 4;
      for (size_t m = 0; m < len; ++m) {
        rule.rhs.push_back(rng() % 2 ? T(static_cast<uint32_t>(rng() % 4))
                                     : N(static_cast<uint32_t>(rng() % nts)));
      }
      g.rules.push_back(rule);
    }
    const EarleyRecognizer r = make(g);
    for (const std::string& s : strings) {
      ASSERT_EQ(r.accepts(s), span_table_accepts(g, r, s)) << "round " << round << " \"" << s
                                                            << "\"";
    }
  }
}

}  // namespace
}  // namespace quorvel::grammar::testing
