// Terminal-rule conversion: each grammar expression form against the lexer
// expression it must become, reference sharing and cycles, the batch
// entries, and the exact error texts.
#include "quorvel/grammar/terminal_rules.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::grammar {
namespace {

using testing::lit;
using testing::parser;
using testing::ref;
using testing::terminal;

using lexer::Expr;
using test_support::ref_matches;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Expr parsed(std::string_view pattern, bool utf8) {
  auto e = lexer::parse_pattern_or_literal(pattern, utf8);
  EXPECT_TRUE(e.has_value());
  return e.has_value() ? *e : Expr::epsilon();
}

base::Result<Expr> convert_alone(const GrammarExpr& e) {
  TerminalRuleTable table;
  TerminalExprCache cache;
  NamesUnderConversion path;
  return convert_terminal_expr(e, table, cache, path);
}

// ---------------------------------------------------------------------------
// One expression form at a time.

struct FormCase {
  std::string name;
  GrammarExpr input;
  Expr expected;
};

std::vector<FormCase> form_cases() {
  std::vector<FormCase> c;
  c.push_back({"literal", lit("ab"), Expr::bytes("ab")});
  c.push_back({"empty_literal_is_empty_seq_bytes", lit(""), Expr::bytes("")});
  c.push_back({"empty_is_epsilon", GrammarExpr::empty(), Expr::epsilon()});
  c.push_back({"group_is_transparent", GrammarExpr::group(lit("x")), Expr::bytes("x")});
  // A one-item sequence must not become a one-element Seq, and an empty
  // sequence must stay an empty Seq rather than Epsilon.
  c.push_back({"one_item_sequence_is_the_item", GrammarExpr::sequence({lit("x")}),
               Expr::bytes("x")});
  c.push_back({"empty_sequence_is_empty_seq", GrammarExpr::sequence({}), Expr::raw_seq({})});
  c.push_back({"sequence", GrammarExpr::sequence({lit("a"), lit("b")}),
               Expr::raw_seq({Expr::bytes("a"), Expr::bytes("b")})});
  c.push_back({"one_alternative_choice_is_the_item", GrammarExpr::choice({lit("x")}),
               Expr::bytes("x")});
  c.push_back({"choice", GrammarExpr::choice({lit("a"), lit("b")}),
               Expr::raw_choice({Expr::bytes("a"), Expr::bytes("b")})});
  c.push_back({"empty_choice", GrammarExpr::choice({}), Expr::raw_choice({})});
  c.push_back({"subtract_is_exclude_left_then_right", GrammarExpr::subtract(lit("ab"), lit("a")),
               Expr::exclude(Expr::bytes("ab"), Expr::bytes("a"))});
  c.push_back({"intersect", GrammarExpr::intersect(lit("ab"), lit("a")),
               Expr::intersect(Expr::bytes("ab"), Expr::bytes("a"))});
  c.push_back({"optional", GrammarExpr::repeat(lit("a"), Quantifier::optional()),
               Expr::repeat(Expr::bytes("a"), 0, 1)});
  c.push_back({"star", GrammarExpr::repeat(lit("a"), Quantifier::zero_or_more()),
               Expr::repeat(Expr::bytes("a"), 0, std::nullopt)});
  c.push_back({"plus", GrammarExpr::repeat(lit("a"), Quantifier::one_or_more()),
               Expr::repeat(Expr::bytes("a"), 1, std::nullopt)});
  c.push_back({"range", GrammarExpr::repeat(lit("a"), Quantifier::range(2, 5)),
               Expr::repeat(Expr::bytes("a"), 2, 5)});
  c.push_back({"open_range", GrammarExpr::repeat(lit("a"), Quantifier::range(3, std::nullopt)),
               Expr::repeat(Expr::bytes("a"), 3, std::nullopt)});
  c.push_back({"any_byte_is_full_class", GrammarExpr::any_byte(),
               Expr::byte_class(base::U8Set::from_range(0, 255))});
  c.push_back({"negated_utf8_class", GrammarExpr::char_class("a-z", true, true),
               parsed("[^a-z]", true)});
  c.push_back({"byte_class", GrammarExpr::char_class("a-z", false, false),
               parsed("[a-z]", false)});
  c.push_back({"regex_reads_utf8", GrammarExpr::regex("é+"), parsed("é+", true)});
  return c;
}

TEST(TerminalRulesTest, ConvertsEachForm) {
  for (const FormCase& c : form_cases()) {
    SCOPED_TRACE(c.name);
    auto got = convert_alone(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->debug_string(), c.expected.debug_string());
  }
}

TEST(TerminalRulesTest, NegatedUtf8ClassMatchesWholeCharacters) {
  auto got = convert_alone(GrammarExpr::char_class("a-z", true, true));
  ASSERT_TRUE(got.has_value());
  // In code-point mode the negated class spans the two bytes of é; a byte
  // reading would match only one of them.
  EXPECT_TRUE(ref_matches(*got, bytes_of("é")));
  EXPECT_FALSE(ref_matches(*got, bytes_of("q")));
  EXPECT_TRUE(ref_matches(*got, bytes_of("Q")));
}

TEST(TerminalRulesTest, DfaSharesTheSameAutomaton) {
  auto dfa = lexer::LexerDfa(1);
  auto shared = std::make_shared<const lexer::LexerDfa>(std::move(dfa));
  auto got = convert_alone(GrammarExpr::dfa(shared));
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(got->as<Expr::Dfa>(), nullptr);
  EXPECT_EQ(got->as<Expr::Dfa>()->dfa.get(), shared.get());
}

// ---------------------------------------------------------------------------
// Errors.

struct ErrorCase {
  std::string name;
  std::vector<NamedRule> rules;
  GrammarExpr input;
  std::vector<std::string> path;
  std::string message;
};

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> c;
  c.push_back({"token", {}, GrammarExpr::token(7), {},
               "@token(7) cannot be composed inside a byte terminal expression"});
  c.push_back({"token_inside_sequence", {}, GrammarExpr::sequence({lit("a"), GrammarExpr::token(12)}),
               {}, "@token(12) cannot be composed inside a byte terminal expression"});
  c.push_back({"separated_sequence",
               {},
               GrammarExpr::separated_sequence({{lit("a"), std::nullopt}}, lit(","), false),
               {},
               "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"});
  // The message carries a real em dash (U+2014).
  c.push_back({"unresolved_name", {}, ref("NOPE"), {},
               "unresolved Ref(NOPE) in terminal body \xE2\x80\x94 not found in terminal rules"});
  c.push_back({"reference_to_parser_rule",
               {parser("value", lit("v"))},
               ref("value"),
               {},
               "unresolved Ref(value) in terminal body \xE2\x80\x94 not found in terminal rules"});
  c.push_back({"self_reference_on_path",
               {terminal("A", GrammarExpr::sequence({lit("a"), ref("A")}))},
               GrammarExpr::sequence({lit("a"), ref("A")}),
               {"A"},
               "cycle detected in terminal rule references: A"});
  c.push_back({"reference_to_token_rule",
               {terminal("EOS", GrammarExpr::token(2))},
               GrammarExpr::sequence({lit("x"), ref("EOS")}),
               {},
               "@token(2) cannot be composed inside a byte terminal expression"});
  return c;
}

TEST(TerminalRulesTest, ReportsErrorsWithExactTexts) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    NamedGrammar g;
    g.rules = c.rules;
    const TerminalRuleTable table = terminal_rule_table(g);
    TerminalExprCache cache;
    NamesUnderConversion path(c.path.begin(), c.path.end());
    auto got = convert_terminal_expr(c.input, table, cache, path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(TerminalRulesTest, MutualReferenceCycleNamesTheFirstRule) {
  NamedGrammar g;
  g.rules = {terminal("A", GrammarExpr::sequence({lit("a"), ref("B")})),
             terminal("B", GrammarExpr::sequence({lit("b"), ref("A")}))};
  auto got = resolve_terminal_rules(g);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cycle detected in terminal rule references: A");
}

TEST(TerminalRulesTest, DeepNestingFailsInsteadOfOverflowing) {
  GrammarExpr e = lit("x");
  for (int i = 0; i < 100000; ++i) e = GrammarExpr::group(std::move(e));
  auto got = convert_alone(e);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "grammar nesting exceeds 1000 levels");
}

// ---------------------------------------------------------------------------
// Sharing and caching.

TEST(TerminalRulesTest, RuleReferencedTwiceIsConvertedOnceAndShared) {
  NamedGrammar g;
  g.rules = {terminal("DIGIT", GrammarExpr::char_class("0-9", false, false), /*internal=*/true),
             terminal("PAIR", GrammarExpr::sequence({ref("DIGIT"), ref("DIGIT")}))};
  const TerminalRuleTable table = terminal_rule_table(g);
  TerminalExprCache cache;
  NamesUnderConversion path{"PAIR"};
  auto got = convert_terminal_expr(g.rules[1].expr, table, cache, path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto* seq = got->as<Expr::Seq>();
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(seq->items.size(), 2u);
  const auto* first = seq->items[0].as<Expr::Shared>();
  const auto* second = seq->items[1].as<Expr::Shared>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->target.get(), second->target.get());
  ASSERT_TRUE(cache.contains("DIGIT"));
  EXPECT_EQ(cache.at("DIGIT").get(), first->target.get());
  // The path is back to what the caller gave.
  EXPECT_EQ(path.size(), 1u);
  EXPECT_TRUE(ref_matches(*got, bytes_of("42")));
  EXPECT_FALSE(ref_matches(*got, bytes_of("4")));
}

TEST(TerminalRulesTest, ResolveSkipsInternalAndTokenRulesAndSharesAcrossBodies) {
  NamedGrammar g;
  g.rules = {terminal("WORD", GrammarExpr::sequence({ref("LETTER"), GrammarExpr::repeat(ref("LETTER"), Quantifier::zero_or_more())})),
             terminal("LETTER", GrammarExpr::char_class("a-z", false, false), /*internal=*/true),
             terminal("EOS", GrammarExpr::token(3)),
             parser("start", ref("WORD")),
             terminal("NAME", ref("WORD")),
             terminal("X", lit("1")),
             terminal("X", lit("2"))};
  auto got = resolve_terminal_rules(g);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> names;
  for (const auto& [name, expr] : *got) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"NAME", "WORD", "X"}));
  // A repeated name keeps the expression cached by its first rule (the
  // second rule finds its name in the cache).
  EXPECT_EQ(got->at("X").debug_string(), Expr::bytes("1").debug_string());
  // NAME refers to WORD, which was converted before: NAME's body is a shared
  // view of WORD's expression.
  const auto* name_shared = got->at("NAME").as<Expr::Shared>();
  ASSERT_NE(name_shared, nullptr);
  EXPECT_EQ(name_shared->target->debug_string(), got->at("WORD").debug_string());
  EXPECT_TRUE(ref_matches(got->at("NAME"), bytes_of("abc")));
  EXPECT_FALSE(ref_matches(got->at("NAME"), bytes_of("")));
}

TEST(TerminalRulesTest, ResolveReusesABodyConvertedThroughAnEarlierReference) {
  NamedGrammar g;
  g.rules = {terminal("A", GrammarExpr::sequence({lit("<"), ref("B")})),
             terminal("B", GrammarExpr::repeat(lit("b"), Quantifier::one_or_more()))};
  auto got = resolve_terminal_rules(g);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // B's own entry is a copy of the tree A's reference cached (not a Shared
  // wrapper around it).
  EXPECT_EQ(got->at("B").debug_string(),
            Expr::repeat(Expr::bytes("b"), 1, std::nullopt).debug_string());
  EXPECT_TRUE(ref_matches(got->at("A"), bytes_of("<bbb")));
}

TEST(TerminalRulesTest, ConvertExprsUsesOneCacheAndStopsAtTheFirstError) {
  NamedGrammar g;
  g.rules = {terminal("D", GrammarExpr::char_class("0-9", false, false))};
  auto ok = convert_terminal_exprs(g, {ref("D"), GrammarExpr::sequence({ref("D"), lit(".")})});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  const auto* first = (*ok)[0].as<Expr::Shared>();
  const auto* second = (*ok)[1].as<Expr::Seq>()->items[0].as<Expr::Shared>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->target.get(), second->target.get());

  auto bad = convert_terminal_exprs(g, {ref("D"), ref("E"), GrammarExpr::token(1)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unresolved Ref(E) in terminal body \xE2\x80\x94 not found in terminal rules");
}

// ---------------------------------------------------------------------------
// Expression NFAs become one lexer DFA.

TEST(TerminalRulesTest, ExprNfaBecomesOneDfaOfTheSameLanguage) {
  // ab ("," ab)*, as an automaton over two labels.
  ExprNFA a = ExprNFA::create();
  const auto s1 = a.add_state();
  a.add_transition(0, lit("ab"), s1);
  a.add_transition(s1, lit(","), 0);
  a.nfa.states[s1].is_accepting = true;
  NamedGrammar g;
  g.rules = {terminal("LIST", GrammarExpr::expr_nfa(std::move(a).finish()))};
  auto got = resolve_terminal_rules(g);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Expr& e = got->at("LIST");
  ASSERT_NE(e.as<Expr::Dfa>(), nullptr);
  const Expr reference = Expr::raw_seq(
      {Expr::bytes("ab"),
       Expr::repeat(Expr::raw_seq({Expr::bytes(","), Expr::bytes("ab")}), 0, std::nullopt)});
  for (std::string_view s : {"", "ab", "ab,ab", "ab,ab,ab", "ab,", ",ab", "abab", "a", "ab,,ab"}) {
    SCOPED_TRACE(std::string(s));
    EXPECT_EQ(ref_matches(e, bytes_of(s)), ref_matches(reference, bytes_of(s)));
  }
}

TEST(TerminalRulesTest, ExprNfaLabelErrorsPassThrough) {
  ExprNFA a = ExprNFA::create();
  const auto s1 = a.add_state();
  a.add_transition(0, GrammarExpr::token(5), s1);
  a.nfa.states[s1].is_accepting = true;
  auto got = convert_alone(GrammarExpr::expr_nfa(std::move(a).finish()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "@token(5) cannot be composed inside a byte terminal expression");

  ExprNFA none = std::move(ExprNFA::create()).finish();
  none.nfa.start_states.clear();
  auto empty = convert_alone(GrammarExpr::expr_nfa(std::move(none)));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "expression-labelled NFA has no start state");
}

}  // namespace
}  // namespace quorvel::grammar
