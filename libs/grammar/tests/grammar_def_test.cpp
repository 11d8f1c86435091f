// The grammar model's queries: terminal nullability and display names, the
// nullability of the whole grammar (checked against a brute-force
// reference), the nonterminal count; plus the shared nesting limit.
#include "quorvel/grammar/grammar_def.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

using S = Symbol;

Rule rule(std::uint32_t lhs, std::vector<Symbol> rhs) { return Rule{lhs, std::move(rhs)}; }

TEST(SymbolTest, OrderAndEquality) {
  EXPECT_NE(S::terminal(3), S::nonterminal(3));
  EXPECT_LT(S::terminal(9), S::nonterminal(0));
  EXPECT_LT(S::nonterminal(1), S::nonterminal(2));
  EXPECT_EQ(debug_string(S::nonterminal(4)), "Nonterminal(4)");
  EXPECT_EQ(debug_string(S::terminal(4)), "Terminal(4)");
  absl::flat_hash_set<Symbol> set{S::terminal(1), S::nonterminal(1), S::terminal(1)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(base::fx_hash(S::terminal(1)), base::fx_hash(S::nonterminal(1)));
}

TEST(TerminalTest, IdAndNullability) {
  struct Case {
    Terminal t;
    bool nullable;
  };
  const Case cases[] = {
      {Terminal::literal(1, ""), true},
      {Terminal::literal(2, "a"), false},
      {Terminal::pattern(3, "a*", false), true},
      {Terminal::pattern(4, "a+", true), false},
      {Terminal::pattern(5, "(a|)", true), true},
      {Terminal::pattern(6, "", true), true},
      {Terminal::pattern(7, "[", false), false},  // taken as the literal "["
      {Terminal::expr(8, lexer::Expr::epsilon()), true},
      {Terminal::expr(9, lexer::Expr::bytes("x")), false},
      {Terminal::expr(10, lexer::Expr::repeat(lexer::Expr::bytes("x"), 0, 2)), true},
      {Terminal::special_token(11, 5), false},
  };
  std::uint32_t expected_id = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.id(), expected_id) << c.t.display_name();
    EXPECT_EQ(c.t.is_nullable(), c.nullable) << c.t.display_name();
    ++expected_id;
  }
  Terminal t = Terminal::pattern(1, "x", true);
  t.set_id(42);
  EXPECT_EQ(t.id(), 42u);
}

TEST(TerminalTest, DisplayNames) {
  EXPECT_EQ(Terminal::literal(0, "ab").display_name(), "ab");
  EXPECT_EQ(Terminal::literal(0, "a\xff" "b").display_name(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Terminal::pattern(0, "[a-z]+", true).display_name(), "[a-z]+");
  EXPECT_EQ(Terminal::expr(0, lexer::Expr::epsilon()).display_name(), "Epsilon");
  EXPECT_EQ(Terminal::expr(0, lexer::Expr::bytes("ab")).display_name(), "U8Seq([97, 98])");
  EXPECT_EQ(Terminal::special_token(0, 128).display_name(), "@token(128)");
}

TEST(Utf8LossyTest, Cases) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                       // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // 4-byte scalar
      {"\xC3", r},                                     // truncated
      {"\xE2\x82", r},                                 // truncated 3-byte: one replacement
      {"\xE2\x82" "a", r + "a"},
      {"\x80\x80", r + r},                             // lone continuations
      {"\xC0\xAF", r + r},                             // overlong lead never valid
      {"\xED\xA0\x80", r + r + r},                     // surrogate: lead + 2 bad
      {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
      {"\xF0\x9F\x98" "x", r + "x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(GrammarDefTest, TerminalDisplayName) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::special_token(1, 9),
                 Terminal::pattern(2, "p+", true), Terminal::literal(2, "second")};
  g.terminal_names[0] = "A";
  EXPECT_EQ(g.terminal_display_name(0), "A");
  EXPECT_EQ(g.terminal_display_name(1), "@token(9)");
  EXPECT_EQ(g.terminal_display_name(2), "p+");  // the first terminal with the id
  EXPECT_EQ(g.terminal_display_name(7), "T7");
}

TEST(GrammarDefTest, NonterminalCount) {
  GrammarDef g;
  EXPECT_EQ(g.nonterminal_count(), 0u);
  g.start = 50;  // not consulted
  g.nonterminal_names[80] = "x";
  g.rules = {rule(2, {S::terminal(90)}), rule(0, {S::nonterminal(5), S::terminal(100)})};
  EXPECT_EQ(g.nonterminal_count(), 6u);
  g.rules = {rule(7, {})};
  EXPECT_EQ(g.nonterminal_count(), 8u);
}

TEST(GrammarDefTest, NullabilityCases) {
  struct Case {
    const char* what;
    GrammarDef g;
    bool nullable;
  };
  std::vector<Case> cases;
  {
    GrammarDef g;
    cases.push_back({"no rules", g, false});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {})};
    cases.push_back({"epsilon rule", g, true});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::terminal(0)})};
    g.terminals = {Terminal::literal(0, "")};
    cases.push_back({"empty literal", g, true});
    g.terminals = {Terminal::literal(0, "a")};
    cases.push_back({"non-empty literal", g, false});
    g.terminals = {Terminal::pattern(0, "a*", false)};
    cases.push_back({"nullable pattern", g, true});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::terminal(3)})};
    g.terminals = {Terminal::literal(0, "")};
    cases.push_back({"unknown terminal", g, false});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::nonterminal(1), S::nonterminal(1)}), rule(1, {})};
    cases.push_back({"repeated occurrence", g, true});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::nonterminal(1), S::nonterminal(2)}), rule(1, {}),
               rule(2, {S::nonterminal(2)})};
    cases.push_back({"unproductive recursion", g, false});
    g.rules.push_back(rule(2, {S::nonterminal(1)}));
    cases.push_back({"second alternative", g, true});
  }
  {
    GrammarDef g;
    g.start = 1;
    g.rules = {rule(0, {})};
    cases.push_back({"start without rule", g, false});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::terminal(0)})};
    g.terminals = {Terminal::literal(0, "a")};
    DirectRegularAutomaton a;
    a.states.resize(1);
    a.states[0].is_accepting = true;
    a.start_states = {0};
    g.direct_regular_automaton = a;
    cases.push_back({"accepting automaton start", g, true});
  }
  {
    GrammarDef g;
    g.rules = {rule(0, {S::terminal(0)})};
    g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "")};
    DirectRegularAutomaton a;
    a.states.resize(4);
    a.start_states = {9, 0};  // 9 is skipped
    a.states[0].transitions[0] = {1};
    a.states[1].is_accepting = true;
    g.direct_regular_automaton = a;
    cases.push_back({"automaton through non-nullable terminal", g, false});
    g.direct_regular_automaton->states[0].transitions[1] = {2};
    g.direct_regular_automaton->states[2].epsilons = {3};
    g.direct_regular_automaton->states[3].is_accepting = true;
    cases.push_back({"automaton through nullable terminal and epsilon", g, true});
    g.direct_regular_automaton->states[3].is_accepting = false;
    g.rules = {rule(0, {S::terminal(1)})};
    cases.push_back({"automaton silent, rules decide", g, true});
  }
  for (const Case& c : cases) EXPECT_EQ(c.g.is_nullable(), c.nullable) << c.what;
}

// Reference: iterate "every symbol of some rule's rhs nullable" to a fixpoint.
bool reference_nullable(const GrammarDef& g) {
  std::set<std::uint32_t> nullable_t;
  for (const Terminal& t : g.terminals) {
    if (t.is_nullable()) nullable_t.insert(t.id());
  }
  std::set<std::uint32_t> nullable;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : g.rules) {
      if (nullable.contains(r.lhs)) continue;
      bool all = true;
      for (const Symbol& s : r.rhs) {
        all = all && (s.is_terminal() ? nullable_t.contains(s.id) : nullable.contains(s.id));
      }
      if (all) {
        nullable.insert(r.lhs);
        changed = true;
      }
    }
  }
  return nullable.contains(g.start);
}

TEST(GrammarDefTest, NullabilityMatchesNaiveFixpoint) {
  std::mt19937 rng(11);
  int nullable_seen = 0;
  for (int round = 0; round < 2000; ++round) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, ""),
                   Terminal::pattern(2, "b?", false)};
    const int rules = static_cast<int>(rng() % 7);
    for (int i = 0; i < rules; ++i) {
      Rule r{static_cast<std::uint32_t>(rng() % 4), {}};
      const int len = static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) {
        r.rhs.push_back(rng() % 2 ? S::nonterminal(rng() % 4) : S::terminal(rng() % 4));
      }
      g.rules.push_back(std::move(r));
    }
    g.start = rng() % 4;
    const bool expected = reference_nullable(g);
    nullable_seen += expected;
    ASSERT_EQ(g.is_nullable(), expected) << "round " << round;
  }
  EXPECT_GT(nullable_seen, 100);
}

TEST(GrammarDefTest, EqualityCoversEveryField) {
  GrammarDef a;
  a.rules = {rule(0, {S::terminal(0)})};
  a.terminals = {Terminal::literal(0, "a")};
  std::vector<GrammarDef> changed(10, a);
  changed[0].rules[0].rhs.push_back(S::terminal(0));
  changed[1].start = 1;
  changed[2].terminals[0] = Terminal::literal(0, "b");
  changed[3].nonterminal_names[0] = "s";
  changed[4].terminal_names[0] = "A";
  changed[5].ignore_terminal = 0;
  changed[6].lexer_partitions[0] = "g";
  changed[7].residual_isolation_classes[0] = 1;
  changed[8].requires_global_terminal_observation = true;
  changed[9].direct_regular_automaton = DirectRegularAutomaton{};
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(a, changed[i]) << i;
  EXPECT_EQ(a, GrammarDef(a));
}

TEST(NestingLimitTest, AcceptsUpToTheLimit) {
  EXPECT_TRUE(check_nesting(0).has_value());
  EXPECT_TRUE(check_nesting(kMaxGrammarNesting).has_value());
  const base::Result<void> over = check_nesting(kMaxGrammarNesting + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_EQ(over.error().message(), "grammar nesting exceeds 1000 levels");
}

}  // namespace
}  // namespace quorvel::grammar
