// Expression lowering to symbols: the terminal tables (keys, kinds, display
// names, sharing), fresh nonterminals, flattening, literal escaping, and the
// errors of lower_symbol. The lowering state is set up by hand here, the way
// the driver fills it, so each case shows exactly which table it touches.
#include "quorvel/grammar/ast_lowering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"

namespace quorvel::grammar {
namespace {

using testing::lit;
using testing::parser;
using testing::ref;
using testing::terminal;

// A lowering state whose name tables describe `rules`, as the driver fills
// them (nonterminal ids are left to be handed out on use).
struct Fixture {
  std::vector<NamedRule> rules;
  AstLowering lw;

  explicit Fixture(std::vector<NamedRule> r) : rules(std::move(r)) {
    for (const NamedRule& rule : rules) {
      lw.rule_exprs.insert_or_assign(rule.name, &rule.expr);
      lw.terminal_rule_flags.insert_or_assign(rule.name, rule.terminal);
      lw.rule_nullable.insert_or_assign(rule.name, false);
      if (rule.terminal && rule.internal) lw.internal_terminal_names.insert(rule.name);
      if (rule.terminal) lw.terminal_rule_bodies.insert_or_assign(rule.name, &rule.expr);
    }
  }
};

// ---------------------------------------------------------------------------
// Literal escaping and display names.

TEST(AstLoweringTest, EscapesEveryByteClass) {
  struct Case {
    std::uint8_t byte;
    std::string_view escaped;
  };
  constexpr Case kCases[] = {
      {'$', "\\$"}, {'(', "\\("}, {')', "\\)"}, {'*', "\\*"}, {'+', "\\+"},
      {'.', "\\."}, {'?', "\\?"}, {'[', "\\["}, {'\\', "\\\\"}, {']', "\\]"},
      {'^', "\\^"}, {'{', "\\{"}, {'|', "\\|"}, {'}', "\\}"},
      {'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"}, {'"', "\\\""},
      {0, "\\x00"}, {31, "\\x1f"}, {127, "\\x7f"}, {0xAB, "\\xab"}, {0xFF, "\\xff"},
      {' ', " "}, {'a', "a"}, {'-', "-"}, {'~', "~"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(escape_literal_byte(c.byte), c.escaped);
  }
  EXPECT_EQ(escape_literal("a.b"), "a\\.b");
  EXPECT_EQ(escape_literal(""), "");
}

TEST(AstLoweringTest, DecodesInvalidUtf8WithReplacementCharacters) {
  struct Case {
    std::string_view name, bytes, decoded;
  };
  constexpr Case kCases[] = {
      {"ascii", "if", "if"},
      {"valid_two_byte", "\xC3\xA9", "\xC3\xA9"},
      {"lone_ff", "\xFF", "\xEF\xBF\xBD"},
      {"truncated_three_byte_is_one_replacement", "\xE2\x82", "\xEF\xBF\xBD"},
      {"truncated_then_ascii", "\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      {"surrogate_bytes_are_three_replacements", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong_two_byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid_four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.decoded);
  }
}

// ---------------------------------------------------------------------------
// Interning.

TEST(AstLoweringTest, LiteralAndRegexWithTheSameTextAreDifferentTerminals) {
  Fixture f({});
  auto& lw = f.lw;
  const Symbol literal = *lw.lower_symbol(lit("a.b"));
  const Symbol regex = *lw.lower_symbol(GrammarExpr::regex("a.b"));
  ASSERT_EQ(literal, Symbol::terminal(0));
  ASSERT_EQ(regex, Symbol::terminal(1));
  EXPECT_EQ(lw.terminals[0], Terminal::literal(0, "a.b"));
  EXPECT_EQ(lw.terminals[1], Terminal::pattern(1, "a.b", true));
  EXPECT_EQ(lw.pattern_terminals.at("a\\.b:false"), 0u);
  EXPECT_EQ(lw.pattern_terminals.at("a.b:true"), 1u);
}

TEST(AstLoweringTest, SameLiteralInTwoPlacesIsOneLiteralTerminal) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(lit("if")), Symbol::terminal(0));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::group(lit("if"))), Symbol::terminal(0));
  ASSERT_EQ(lw.terminals.size(), 1u);
  EXPECT_EQ(lw.terminals[0], Terminal::literal(0, "if"));
  EXPECT_EQ(lw.terminal_names.at(0), "if");
}

TEST(AstLoweringTest, InvalidUtf8LiteralBecomesAnEscapedBytePattern) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(lit("\xFF")), Symbol::terminal(0));
  EXPECT_EQ(lw.terminals[0], Terminal::pattern(0, "\\xff", false));
  EXPECT_EQ(lw.terminal_names.at(0), "\xEF\xBF\xBD");
  // The literal table answers the second use without re-escaping.
  EXPECT_EQ(*lw.lower_symbol(lit("\xFF")), Symbol::terminal(0));
  EXPECT_EQ(lw.terminals.size(), 1u);
}

TEST(AstLoweringTest, EmptyLiteralIsAnEmptyLiteralTerminal) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(lit("")), Symbol::terminal(0));
  EXPECT_EQ(lw.terminals[0], Terminal::literal(0, ""));
  EXPECT_EQ(lw.pattern_terminals.at(":false"), 0u);
}

TEST(AstLoweringTest, AnyByteClassAndTokenTerminals) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::any_byte()), Symbol::terminal(0));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::any_byte()), Symbol::terminal(0));
  EXPECT_EQ(lw.terminals[0], Terminal::pattern(0, ".", false));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::char_class("0-9", true, true)), Symbol::terminal(1));
  EXPECT_EQ(lw.terminals[1], Terminal::pattern(1, "[^0-9]", true));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::char_class("0-9", false, false)), Symbol::terminal(2));
  EXPECT_EQ(lw.terminals[2], Terminal::pattern(2, "[0-9]", false));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::token(7)), Symbol::terminal(3));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::token(7)), Symbol::terminal(3));
  EXPECT_EQ(lw.terminals[3], Terminal::special_token(3, 7));
  EXPECT_EQ(lw.terminal_names.at(3), "@token(7)");
  EXPECT_EQ(lw.terminals.size(), 4u);
}

TEST(AstLoweringTest, PatternWhoseNameEscapesToItselfIsALiteral) {
  Fixture f({});
  auto& lw = f.lw;
  // Name "ab", pattern "ab", bytes mode: the pattern spells the literal.
  EXPECT_EQ(lw.intern_pattern_terminal("ab", "ab", false), 0u);
  EXPECT_EQ(lw.terminals[0], Terminal::literal(0, "ab"));
  // Same key under another name: same terminal, name table updated, first
  // name kept as the display name.
  EXPECT_EQ(lw.intern_pattern_terminal("other", "ab", false), 0u);
  EXPECT_EQ(lw.terminal_ids_by_name.at("other"), 0u);
  EXPECT_EQ(lw.terminal_names.at(0), "ab");
  // utf8 set: always a pattern.
  EXPECT_EQ(lw.intern_pattern_terminal("ab", "ab", true), 1u);
  EXPECT_EQ(lw.terminals[1], Terminal::pattern(1, "ab", true));
}

TEST(AstLoweringTest, EqualExpressionTerminalsShareAnId) {
  Fixture f({});
  auto& lw = f.lw;
  const auto e = lexer::Expr::repeat(lexer::Expr::bytes("x"), 1, std::nullopt);
  EXPECT_EQ(lw.intern_expr_terminal("A", e), 0u);
  EXPECT_EQ(lw.intern_expr_terminal("B", e), 0u);
  EXPECT_EQ(lw.intern_expr_terminal("C", lexer::Expr::bytes("x")), 1u);
  EXPECT_EQ(lw.terminal_names.at(0), "A");
  EXPECT_EQ(lw.terminal_ids_by_name.at("B"), 0u);
  EXPECT_EQ(lw.terminals.size(), 2u);
}

TEST(AstLoweringTest, TerminalExprNamesTakeTheGeneratedCountWithoutAdvancingIt) {
  Fixture f({});
  auto& lw = f.lw;
  const Symbol a = *lw.lower_symbol(GrammarExpr::intersect(lit("ab"), lit("ab")));
  const Symbol b = *lw.lower_symbol(GrammarExpr::intersect(lit("cd"), lit("cd")));
  ASSERT_EQ(a, Symbol::terminal(0));
  ASSERT_EQ(b, Symbol::terminal(1));
  EXPECT_EQ(lw.terminal_names.at(0), "__terminal_expr_0");
  EXPECT_EQ(lw.terminal_names.at(1), "__terminal_expr_0");
  EXPECT_EQ(lw.terminal_ids_by_name.at("__terminal_expr_0"), 1u);
  EXPECT_EQ(lw.generated_count, 0u);
}

// ---------------------------------------------------------------------------
// Nonterminals and symbols.

TEST(AstLoweringTest, RuleNamesAndFreshNonterminalsShareOneCounter) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(lw.nonterminal_for_rule("b"), 0u);
  EXPECT_EQ(lw.fresh_nonterminal(), 1u);
  EXPECT_EQ(lw.nonterminal_for_rule("a"), 2u);
  EXPECT_EQ(lw.nonterminal_for_rule("b"), 0u);
  EXPECT_EQ(lw.next_nonterminal, 3u);
  EXPECT_EQ(lw.generated_count, 1u);
}

TEST(AstLoweringTest, ReferencesAndTheirErrors) {
  Fixture f({parser("value", lit("v")), terminal("WORD", lit("w")),
             terminal("DIGIT", lit("0"), /*internal=*/true)});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(ref("value")), Symbol::nonterminal(0));
  EXPECT_EQ(*lw.lower_symbol(ref("value")), Symbol::nonterminal(0));
  // A non-internal terminal rule is referenced through its nonterminal.
  EXPECT_EQ(*lw.lower_symbol(ref("WORD")), Symbol::nonterminal(1));
  auto unknown = lw.lower_symbol(ref("nope"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown rule referenced from nonterminal context: nope");
  auto internal = lw.lower_symbol(ref("DIGIT"));
  ASSERT_FALSE(internal.has_value());
  EXPECT_EQ(internal.error().message(),
            "internal-only terminal DIGIT referenced from nonterminal context");
  auto nfa = lw.lower_symbol(GrammarExpr::expr_nfa(std::move(ExprNFA::create()).finish()));
  ASSERT_FALSE(nfa.has_value());
  EXPECT_EQ(nfa.error().message(),
            "GrammarExpr::ExprNFA must be the complete expression of a named rule");
}

TEST(AstLoweringTest, EachEmptyGetsItsOwnNonterminal) {
  Fixture f({});
  auto& lw = f.lw;
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::empty()), Symbol::nonterminal(0));
  EXPECT_EQ(*lw.lower_symbol(GrammarExpr::empty()), Symbol::nonterminal(1));
  EXPECT_EQ(lw.rules, (std::vector<Rule>{Rule{0, {}}, Rule{1, {}}}));
}

TEST(AstLoweringTest, SymbolStringFlattensNestedSequences) {
  Fixture f({parser("x", lit("x"))});
  auto& lw = f.lw;
  const GrammarExpr e = GrammarExpr::sequence(
      {lit("a"), GrammarExpr::group(GrammarExpr::sequence({ref("x"), GrammarExpr::sequence({})})),
       lit("b")});
  auto got = lw.lower_symbol_string(e);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Symbol>{Symbol::terminal(0), Symbol::nonterminal(0),
                                       Symbol::terminal(1)}));
  EXPECT_TRUE(lw.rules.empty());
}

// ---------------------------------------------------------------------------
// Exact alternative subtraction.

std::vector<NamedRule> value_rules() {
  return {parser("value", GrammarExpr::choice({ref("string"), GrammarExpr::group(ref("number")),
                                                ref("null")})),
          parser("string", lit("\"s\"")), parser("number", lit("1")), parser("null", lit("null")),
          parser("other", lit("o")), terminal("WORD", lit("w"))};
}

TEST(AstLoweringTest, SubtractionRemovesTheNamedAlternatives) {
  struct Case {
    std::string name;
    GrammarExpr right;
    std::optional<GrammarExpr> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"one_removed", ref("string"),
                   GrammarExpr::choice({ref("number"), ref("null")})});
  cases.push_back({"all_removed_leaves_an_empty_choice",
                   GrammarExpr::choice({ref("string"), ref("number"), ref("null")}),
                   GrammarExpr::choice({})});
  cases.push_back({"two_removed_leaves_the_alternative_itself",
                   GrammarExpr::choice({ref("null"), ref("string")}), ref("number")});
  cases.push_back({"absent_alternative_changes_nothing", ref("other"),
                   GrammarExpr::choice({ref("string"), ref("number"), ref("null")})});
  // Alternatives are compared in canonical form: the literal spells what
  // the rule number derives.
  cases.push_back({"compared_after_expansion", GrammarExpr::group(lit("1")),
                   GrammarExpr::choice({ref("string"), ref("null")})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(value_rules());
    auto got = f.lw.exact_alternative_subtraction(GrammarExpr::subtract(ref("value"), c.right));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, *c.expected);
  }
}

TEST(AstLoweringTest, SubtractionNotApplicableAndErrors) {
  Fixture f(value_rules());
  auto& lw = f.lw;
  EXPECT_FALSE(lw.exact_alternative_subtraction(ref("value"))->has_value());
  EXPECT_FALSE(
      lw.exact_alternative_subtraction(GrammarExpr::subtract(ref("WORD"), lit("w")))->has_value());
  EXPECT_FALSE(
      lw.exact_alternative_subtraction(GrammarExpr::subtract(lit("ab"), lit("a")))->has_value());
  auto terminal_right = lw.exact_alternative_subtraction(GrammarExpr::subtract(ref("value"), ref("WORD")));
  ASSERT_FALSE(terminal_right.has_value());
  EXPECT_EQ(terminal_right.error().message(), "value - WORD requires WORD to name a nonterminal rule");
  auto missing = lw.exact_alternative_subtraction(GrammarExpr::subtract(ref("value"), ref("gone")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "value - gone requires gone to name a nonterminal rule");
}

TEST(AstLoweringTest, SubtractionOfATerminalRuleIsAByteLevelTerminal) {
  Fixture f(value_rules());
  auto& lw = f.lw;
  lw.fresh_nonterminal();  // generated_count 1
  const Symbol s = *lw.lower_symbol(GrammarExpr::subtract(ref("WORD"), lit("if")));
  ASSERT_TRUE(s.is_terminal());
  EXPECT_EQ(lw.terminal_names.at(s.id), "__terminal_expr_1");
  ASSERT_EQ(lw.terminals[s.id].kind(), TerminalKind::kExpr);
}

TEST(AstLoweringTest, CanonicalFormExpandsParserRulesOnly) {
  Fixture f({parser("list", GrammarExpr::sequence({lit("["), ref("list"), ref("ITEM")})),
             terminal("ITEM", lit("i"))});
  auto got = expand_references(GrammarExpr::group(ref("list")), f.lw.rule_exprs,
                               f.lw.terminal_rule_flags);
  ASSERT_TRUE(got.has_value());
  // The recursive reference and the terminal reference stay references.
  EXPECT_EQ(*got, GrammarExpr::sequence({lit("["), ref("list"), ref("ITEM")}));
}

TEST(AstLoweringTest, CanonicalFormRebuildsAutomataAndSeparatedSequences) {
  Fixture f(value_rules());
  ExprNFA a = ExprNFA::create();
  const auto s1 = a.add_state();
  a.add_transition(0, ref("number"), s1);
  a.nfa.states[s1].is_accepting = true;
  ExprNFA stored = std::move(a).finish();
  stored.dfa = finite_automata::DFA::create();
  stored.minimized = true;
  stored.right_linear = true;
  stored.state_names = std::vector<std::string>{"p", "q"};
  auto got = expand_references(GrammarExpr::expr_nfa(stored), f.lw.rule_exprs,
                               f.lw.terminal_rule_flags);
  ASSERT_TRUE(got.has_value());
  const ExprNFA& e = *got->as<GrammarExpr::ExprNFA>()->automaton;
  EXPECT_EQ(e.nfa, stored.nfa);
  EXPECT_EQ(e.symbols, std::vector<GrammarExpr>{lit("1")});
  EXPECT_EQ(e.state_names, stored.state_names);
  EXPECT_FALSE(e.dfa.has_value());
  EXPECT_FALSE(e.minimized || e.right_linear || e.direct_regular_parser);

  auto sep = expand_references(
      GrammarExpr::separated_sequence({{ref("null"), Quantifier::optional()}},
                                      GrammarExpr::group(ref("WORD")), true),
      f.lw.rule_exprs, f.lw.terminal_rule_flags);
  ASSERT_TRUE(sep.has_value());
  EXPECT_EQ(*sep, GrammarExpr::separated_sequence({{lit("null"), Quantifier::optional()}},
                                                  ref("WORD"), true));
}

TEST(AstLoweringTest, CanonicalFormHasANodeBudget) {
  // r0 = r1 r1, r1 = r2 r2, ...: the expansion of r0 doubles 30 times.
  std::vector<NamedRule> rules;
  for (int i = 0; i < 30; ++i) {
    rules.push_back(parser("r" + std::to_string(i),
                           GrammarExpr::sequence({ref("r" + std::to_string(i + 1)),
                                                  ref("r" + std::to_string(i + 1))})));
  }
  rules.push_back(parser("r30", lit("x")));
  Fixture f(std::move(rules));
  auto got = expand_references(ref("r0"), f.lw.rule_exprs, f.lw.terminal_rule_flags);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), base::ErrorKind::kCompilation);
}

}  // namespace
}  // namespace quorvel::grammar
