// The lowering driver: named grammars in, GrammarDef pieces out (rule lists,
// terminals, names, start, ignore, partitions), the errors with their exact
// texts, the switches that change sharing, and the equality of the serial
// and parallel determinization of expression NFAs.
#include "quorvel/grammar/grammar_ast_lower.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/switch_table.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/rule_lists.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::grammar;
using testing::lit;
using testing::parser;
using testing::ref;
using testing::rule_lines;
using testing::seq;
using testing::terminal;

using test_support::ScopedEnv;
using test_support::StderrCapture;

// ---------------------------------------------------------------------------
// Rule lists.

struct RulesCase {
  std::string name;
  NamedGrammar input;
  std::vector<std::string> rules;
  std::uint32_t start;
};

std::vector<RulesCase> rules_cases() {
  std::vector<RulesCase> c;
  // The first occurrence of a name decides its id; a repeated name adds
  // rules to the same nonterminal.
  c.push_back({"rule_order_decides_ids",
               grammar({parser("b", lit("x")), parser("a", ref("b")), parser("b", lit("y"))}, "a"),
               {"N0 -> T0", "N1 -> N0", "N0 -> T1"},
               1});
  c.push_back({"sequence_body_is_one_rule",
               grammar({parser("s", seq({lit("a"), ref("t"), lit("a")})), parser("t", lit("b"))}, "s"),
               {"N0 -> T0 N1 T0", "N1 -> T1"},
               0});
  c.push_back({"choice_body_one_rule_per_alternative",
               grammar({parser("s", alt({seq({lit("a"), lit("b")}), lit("c"), seq({})}))}, "s"),
               {"N0 -> T0 T1", "N0 -> T2", "N0 ->"},
               0});
  c.push_back({"optional_body",
               grammar({parser("s", GrammarExpr::repeat(lit("a"), Quantifier::optional()))}, "s"),
               {"N0 ->", "N0 -> T0"},
               0});
  c.push_back({"star_body_left_recursive",
               grammar({parser("s", GrammarExpr::repeat(lit("a"), Quantifier::zero_or_more()))}, "s"),
               {"N0 ->", "N0 -> N0 T0"},
               0});
  c.push_back({"plus_body",
               grammar({parser("s", GrammarExpr::repeat(lit("a"), Quantifier::one_or_more()))}, "s"),
               {"N0 -> T0", "N0 -> N0 T0"},
               0});
  c.push_back({"group_body",
               grammar({parser("s", GrammarExpr::group(seq({lit("a"), lit("b")})))}, "s"),
               {"N2 -> T0", "N3 -> T1", "N1 -> N2 N3", "N0 -> N1"},
               0});
  // Terminal rules: one nonterminal each, deriving the terminal.
  c.push_back({"terminal_rule_referenced_by_parser_rule",
               grammar({parser("s", seq({ref("NUM"), ref("NUM")})),
                        terminal("NUM", GrammarExpr::repeat(GrammarExpr::char_class("0-9", false, false),
                                                            Quantifier::one_or_more()))},
                       "s"),
               {"N0 -> N1 N1", "N1 -> T0"},
               0});
  c.push_back({"internal_terminal_has_no_nonterminal",
               grammar({terminal("DIGIT", GrammarExpr::char_class("0-9", false, false), true),
                        terminal("NUM", GrammarExpr::repeat(ref("DIGIT"), Quantifier::one_or_more())),
                        parser("s", ref("NUM"))},
                       "s"),
               {"N0 -> T0", "N1 -> N0"},
               1});
  // Equal bodies of two terminal rules share one terminal.
  c.push_back({"equal_terminal_bodies_share_a_terminal",
               grammar({terminal("A", lit("k")), terminal("B", GrammarExpr::group(lit("k"))),
                        parser("s", seq({ref("A"), ref("B")}))},
                       "s"),
               {"N0 -> T0", "N1 -> T0", "N2 -> N0 N1"},
               2});
  // Two alternatives that lower to the same symbols appear once.
  c.push_back(
      {"duplicate_rules_removed",
       grammar({parser("s", alt({lit("a"), GrammarExpr::group(lit("a")), lit("b"), lit("a")}))},
               "s"),
       {"N0 -> T0", "N0 -> T1"},
       0});
  c.push_back({"start_may_name_a_terminal_rule",
               grammar({terminal("A", lit("k"))}, "A"), {"N0 -> T0"}, 0});
  // Subtraction of alternatives in parser context.
  c.push_back(
      {"exact_subtraction",
       grammar({parser("value", alt({ref("string"), ref("number"), ref("null")})),
                parser("string", lit("s")), parser("number", lit("1")), parser("null", lit("n")),
                parser("start", GrammarExpr::subtract(ref("value"), ref("string")))},
               "start"),
       {"N0 -> N1", "N0 -> N2", "N0 -> N3", "N1 -> T0", "N2 -> T1", "N3 -> T2", "N5 -> N2",
        "N5 -> N3", "N4 -> N5"},
       4});
  c.push_back({"exact_subtraction_of_everything",
               grammar({parser("value", alt({ref("string"), ref("number")})),
                        parser("string", lit("s")), parser("number", lit("1")),
                        parser("start", GrammarExpr::subtract(
                                            ref("value"), alt({ref("number"), ref("string")})))},
                       "start"),
               {"N0 -> N1", "N0 -> N2", "N1 -> T0", "N2 -> T1", "N3 -> N4"},
               3});
  // Former bugs. A looping alternative emitted into the choice's own
  // nonterminal (N1 -> N1 N3) let b be followed by a's ("ba").
  c.push_back(
      {"looping_alternative_gets_its_own_nonterminal",
       grammar({parser("s", seq({alt({GrammarExpr::repeat(lit("a"), Quantifier::zero_or_more()),
                                      lit("b")})}))},
               "s"),
       {"N3 -> T0", "N2 ->", "N2 -> N2 N3", "N1 -> N2", "N1 -> T1", "N0 -> N1"},
       0});
  c.push_back({"optional_alternative_shares_the_nonterminal",
               grammar({parser("s", seq({alt({GrammarExpr::repeat(lit("a"), Quantifier::optional()),
                                              lit("b")})}))},
                       "s"),
               {"N1 ->", "N1 -> T0", "N1 -> T1", "N0 -> N1"},
               0});
  return c;
}

TEST(GrammarAstLowerTest, RuleLists) {
  for (const RulesCase& c : rules_cases()) {
    SCOPED_TRACE(c.name);
    auto def = lower_named_grammar_ast(c.input);
    ASSERT_TRUE(def.has_value()) << def.error().message();
    EXPECT_EQ(rule_lines(*def), c.rules);
    EXPECT_EQ(def->start, c.start);
  }
}

TEST(GrammarAstLowerTest, NamesAndTerminals) {
  const NamedGrammar g =
      grammar({terminal("A", lit("k")), terminal("B", lit("k")), parser("s", seq({ref("A"), lit("if"), ref("B")})),
               parser("t", seq({lit("if"), GrammarExpr::any_byte()}))},
              "s");
  auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(def->nonterminal_names,
            (std::map<std::uint32_t, std::string>{{0, "A"}, {1, "B"}, {2, "s"}, {3, "t"}}));
  ASSERT_EQ(def->terminals.size(), 3u);
  EXPECT_EQ(def->terminals[0], Terminal::expr(0, lexer::Expr::bytes("k")));
  EXPECT_EQ(def->terminals[1], Terminal::literal(1, "if"));
  EXPECT_EQ(def->terminals[2], Terminal::pattern(2, ".", false));
  // The first name under which a terminal was created is kept.
  EXPECT_EQ(def->terminal_names,
            (std::map<std::uint32_t, std::string>{{0, "A"}, {1, "if"}, {2, "."}}));
  EXPECT_FALSE(def->ignore_terminal.has_value());
  EXPECT_TRUE(def->lexer_partitions.empty());
  EXPECT_TRUE(def->residual_isolation_classes.empty());
  EXPECT_FALSE(def->requires_global_terminal_observation);
  EXPECT_FALSE(def->direct_regular_automaton.has_value());
}

TEST(GrammarAstLowerTest, PreResolvedTerminalsAreUsedAsGiven) {
  const NamedGrammar g = grammar({terminal("WORD", lit("ignored")), parser("s", ref("WORD")),
                                  terminal("PAIR", seq({ref("WORD"), ref("WORD")}))},
                                 "s");
  PreResolvedTerminals pre;
  const auto given = std::make_shared<const lexer::Expr>(lexer::Expr::bytes("given"));
  pre.emplace("WORD", given);
  auto def = lower_named_grammar_ast_with_terminals(g, pre);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  ASSERT_EQ(def->terminals.size(), 2u);
  EXPECT_EQ(def->terminals[0], Terminal::expr(0, lexer::Expr::bytes("given")));
  // References from other terminal bodies share the given expression.
  const auto* pair = def->terminals[1].as<Terminal::Expr>();
  ASSERT_NE(pair, nullptr);
  const auto* items = pair->expr.as<lexer::Expr::Seq>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.size(), 2u);
  for (const lexer::Expr& item : items->items) {
    ASSERT_NE(item.as<lexer::Expr::Shared>(), nullptr);
    EXPECT_EQ(item.as<lexer::Expr::Shared>()->target.get(), given.get());
  }
}

TEST(GrammarAstLowerTest, ParallelThresholdSwitchesAreTrimmedCounts) {
  struct Case {
    const char* value;
    std::uint64_t candidates;
  };
  const Case cases[] = {{nullptr, 4}, {"7", 7}, {" +7 ", 7}, {"", 4}, {"+", 4},
                        {"-1", 4},    {"1x", 4}, {"99999999999999999999", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedEnv m("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", c.value);
    ScopedEnv w("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", c.value);
    EXPECT_EQ(base::switches::read_now::ast_lower_expr_dfa_parallel_min_candidates(), c.candidates);
    EXPECT_EQ(base::switches::read_now::ast_lower_expr_dfa_parallel_min_work(),
              c.candidates == 4 ? 512u : c.candidates);
  }
}

TEST(GrammarAstLowerTest, ComplexPatternTerminalsNeedGlobalObservation) {
  auto with = lower_named_grammar_ast(grammar(
      {parser("s", ref("json_string_complex_pattern_3")),
       terminal("json_string_complex_pattern_3", GrammarExpr::regex("a+"))},
      "s"));
  ASSERT_TRUE(with.has_value()) << with.error().message();
  EXPECT_TRUE(with->requires_global_terminal_observation);
  auto parser_named = lower_named_grammar_ast(grammar(
      {parser("json_string_complex_pattern_3", lit("a"))}, "json_string_complex_pattern_3"));
  ASSERT_TRUE(parser_named.has_value());
  EXPECT_FALSE(parser_named->requires_global_terminal_observation);
}

// ---------------------------------------------------------------------------
// Ignore and lexer partitions.

TEST(GrammarAstLowerTest, IgnoreTerminal) {
  NamedGrammar g = grammar({parser("s", ref("A")), terminal("A", lit("a")),
                            terminal("WS", GrammarExpr::regex("[ ]+")),
                            terminal("HIDDEN", lit("h"), true)},
                           "s");
  g.ignore = "WS";
  auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(def->ignore_terminal, std::optional<std::uint32_t>(1));
  // An internal terminal or a name without a terminal leaves it absent.
  g.ignore = "HIDDEN";
  EXPECT_FALSE(lower_named_grammar_ast(g)->ignore_terminal.has_value());
  g.ignore = "nothing";
  EXPECT_FALSE(lower_named_grammar_ast(g)->ignore_terminal.has_value());
}

TEST(GrammarAstLowerTest, LexerPartitions) {
  NamedGrammar g = grammar({terminal("A", lit("k")), terminal("B", lit("k")),
                            terminal("C", lit("c")), parser("s", seq({ref("A"), ref("C"), lit("if"), lit("x")}))},
                           "s");
  g.terminal_lexer_groups = {{"A", "g1"}, {"B", "g1"}};
  g.literal_lexer_groups = {{"if", "kw"}, {"absent", "none"}};
  g.default_lexer_group = "rest";
  auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  // Terminals: 0 = k (A, B), 1 = c, 2 = "if", 3 = "x".
  EXPECT_EQ(def->lexer_partitions, (std::map<std::uint32_t, std::string>{
                                       {0, "g1"}, {1, "rest"}, {2, "kw"}, {3, "rest"}}));
}

struct ErrorCase {
  std::string name;
  NamedGrammar input;
  std::string message;
};

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> c;
  {
    NamedGrammar g = grammar({parser("s", seq({ref("A"), ref("B")})), terminal("A", lit("k")),
                              terminal("B", lit("k"))},
                             "s");
    g.terminal_lexer_groups = {{"A", "g1"}, {"B", "g2"}};
    c.push_back({"one_terminal_two_groups", g,
                 "terminal 'B' is assigned to both lexer groups 'g1' and 'g2'"});
  }
  {
    NamedGrammar g = grammar({parser("s", ref("A")), terminal("D", lit("0"), true),
                              terminal("A", ref("D"))},
                             "s");
    g.terminal_lexer_groups = {{"D", "g"}};
    c.push_back({"group_names_internal_terminal", g,
                 "lexer group references unknown or non-emitting terminal 'D'"});
  }
  {
    // The literal "if" of s is interned under its display name, so the
    // terminal group reaches it by that name.
    NamedGrammar g = grammar({parser("s", seq({lit("if"), ref("IF")})), terminal("IF", lit("if"))}, "s");
    g.terminal_lexer_groups = {{"if", "g1"}};
    g.literal_lexer_groups = {{"if", "g2"}};
    c.push_back({"literal_in_two_groups", g,
                 "anonymous literal if is assigned to both lexer groups 'g1' and 'g2'"});
  }
  {
    NamedGrammar g = grammar({parser("s", lit("\xFF"))}, "s");
    g.terminal_lexer_groups = {{"\xEF\xBF\xBD", "g1"}};
    g.literal_lexer_groups = {{"\xFF", "g2"}};
    // The 0xFF literal is a pattern terminal, so the literal group does not
    // reach it: no conflict.
    c.push_back({"invalid_utf8_literal_is_not_a_literal_terminal", g, ""});
  }
  c.push_back({"undefined_start", grammar({parser("s", lit("a"))}, "nope"),
               "undefined start rule: nope"});
  c.push_back({"start_names_internal_terminal",
               grammar({terminal("D", lit("0"), true), parser("s", lit("a"))}, "D"),
               "undefined start rule: D"});
  c.push_back({"parser_rule_refers_to_internal_terminal",
               grammar({terminal("D", lit("0"), true), parser("s", seq({ref("D")}))}, "s"),
               "internal-only terminal D referenced from nonterminal context"});
  c.push_back({"internal_special_token",
               grammar({terminal("EOS", GrammarExpr::token(3), true), parser("s", lit("a"))}, "s"),
               "internal terminal EOS cannot be a special LLM token"});
  {
    NamedGrammar g = grammar({terminal("EOS", GrammarExpr::token(3)), parser("s", seq({lit("a"), ref("EOS")}))}, "s");
    g.ignore = "EOS";
    c.push_back({"special_token_ignore", g,
                 "a special LLM token terminal cannot be the ignore terminal"});
  }
  {
    ExprNFA a = ExprNFA::create();
    a.nfa.states[0].is_accepting = true;
    c.push_back({"expr_nfa_inside_group",
                 grammar({parser("s", lit("a")),
                          parser("r", GrammarExpr::group(GrammarExpr::expr_nfa(std::move(a).finish())))},
                         "s"),
                 "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested "
                 "in r"});
  }
  {
    ExprNFA a = ExprNFA::create();
    c.push_back({"expr_nfa_as_separator",
                 grammar({parser("s", GrammarExpr::separated_sequence(
                                          {{lit("a"), std::nullopt}},
                                          GrammarExpr::expr_nfa(std::move(a).finish()), true))},
                         "s"),
                 "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested "
                 "in s"});
  }
  c.push_back({"terminal_body_error_passes_through",
               grammar({parser("s", ref("T")), terminal("T", seq({lit("a"), ref("s")}))}, "s"),
               "unresolved Ref(s) in terminal body \xE2\x80\x94 not found in terminal rules"});
  c.push_back({"subtraction_of_terminal",
               grammar({parser("a", lit("x")), terminal("b", lit("y")),
                        parser("s", GrammarExpr::subtract(ref("a"), ref("b")))},
                       "s"),
               "a - b requires b to name a nonterminal rule"});
  {
    GrammarExpr deep = lit("x");
    for (int i = 0; i < 100000; ++i) {
      // Not seq({deep}): an initializer list would copy the whole chain.
      std::vector<GrammarExpr> items;
      items.push_back(std::move(deep));
      deep = GrammarExpr::sequence(std::move(items));
    }
    c.push_back({"deep_nesting", grammar({parser("s", std::move(deep))}, "s"),
                 "grammar nesting exceeds 1000 levels"});
  }
  return c;
}

TEST(GrammarAstLowerTest, Errors) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    auto def = lower_named_grammar_ast(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(def.has_value()) << def.error().message();
      continue;
    }
    ASSERT_FALSE(def.has_value());
    EXPECT_EQ(def.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(def.error().message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Sharing.

// A choice of `n` distinct literals plus one Empty alternative, inside a
// sequence so that it is lowered as a nested expression.
NamedGrammar literal_choice_grammar(int n, int copies) {
  std::vector<GrammarExpr> alts;
  for (int i = 0; i < n; ++i) {
    alts.push_back(i % 2 == 0 ? lit("w" + std::to_string(i))
                              : GrammarExpr::group(lit("w" + std::to_string(i))));
    if (i == 2) alts.push_back(GrammarExpr::empty());
  }
  std::vector<GrammarExpr> items;
  for (int k = 0; k < copies; ++k) items.push_back(alt(alts));
  return grammar({parser("s", seq(std::move(items)))}, "s");
}

TEST(GrammarAstLowerTest, FifteenLiteralsStayAlternativesOfTheirNonterminal) {
  auto def = lower_named_grammar_ast(literal_choice_grammar(15, 1));
  ASSERT_TRUE(def.has_value()) << def.error().message();
  std::vector<std::string> expected;
  for (int i = 0; i < 15; ++i) {
    expected.push_back("N1 -> T" + std::to_string(i));
    if (i == 2) expected.push_back("N1 ->");
  }
  expected.push_back("N0 -> N1");
  EXPECT_EQ(rule_lines(*def), expected);
}

TEST(GrammarAstLowerTest, SixteenLiteralsMoveToOneSharedNonterminal) {
  auto def = lower_named_grammar_ast(literal_choice_grammar(16, 2));
  ASSERT_TRUE(def.has_value()) << def.error().message();
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back("N2 -> T" + std::to_string(i));
  expected.push_back("N1 -> N2");
  expected.push_back("N1 ->");
  // The second equal choice reuses the literal nonterminal.
  expected.push_back("N3 -> N2");
  expected.push_back("N3 ->");
  expected.push_back("N0 -> N1 N3");
  EXPECT_EQ(rule_lines(*def), expected);
}

// Two equal nested repeats plus a padding rule of `pad` literal alternatives.
NamedGrammar memo_grammar(int pad) {
  auto nested = [] {
    return GrammarExpr::repeat(seq({lit("a"), lit("b")}), Quantifier::zero_or_more());
  };
  std::vector<GrammarExpr> alts;
  for (int i = 0; i < pad; ++i) alts.push_back(lit("p" + std::to_string(i)));
  return grammar({parser("s", seq({nested(), nested()})), parser("pad", alt(std::move(alts)))},
                 "s");
}

TEST(GrammarAstLowerTest, AnonymousMemoStartsAt2048Nodes) {
  // s has 9 nodes, pad 1 + its literals: 2037 literals make 2047 nodes.
  for (const auto& [pad, shared] : {std::pair{2037, false}, std::pair{2038, true}}) {
    SCOPED_TRACE(pad);
    const NamedGrammar g = memo_grammar(pad);
    std::uint64_t nodes = 0;
    for (const NamedRule& r : g.rules) nodes += r.expr.node_count();
    ASSERT_EQ(nodes, static_cast<std::uint64_t>(pad + 10));
    auto def = lower_named_grammar_ast(g);
    ASSERT_TRUE(def.has_value()) << def.error().message();
    const Rule* start_rule = nullptr;
    for (const Rule& r : def->rules) {
      if (r.lhs == 0) start_rule = &r;
    }
    ASSERT_NE(start_rule, nullptr);
    ASSERT_EQ(start_rule->rhs.size(), 2u);
    EXPECT_EQ(start_rule->rhs[0] == start_rule->rhs[1], shared);
  }
}

// ---------------------------------------------------------------------------
// Expression NFAs.

// An automaton over "a" and "b" with redundant nondeterminism: (a|b)* a
// (a|b){k}, whose determinization is not a copy.
GrammarExpr nondeterministic_nfa(int k) {
  ExprNFA a = ExprNFA::create();
  a.add_transition(0, lit("a"), 0);
  a.add_transition(0, lit("b"), 0);
  ExprNFA::StateId prev = a.add_state();
  a.add_transition(0, lit("a"), prev);
  for (int i = 0; i < k; ++i) {
    const ExprNFA::StateId next = a.add_state();
    a.add_transition(prev, lit("a"), next);
    a.add_transition(prev, lit("b"), next);
    prev = next;
  }
  a.nfa.states[prev].is_accepting = true;
  return GrammarExpr::expr_nfa(std::move(a).finish());
}

NamedGrammar nfa_grammar(int rules) {
  std::vector<NamedRule> named;
  std::vector<GrammarExpr> alts;
  for (int i = 0; i < rules; ++i) {
    named.push_back(parser("n" + std::to_string(i), nondeterministic_nfa(i % 4)));
    alts.push_back(ref("n" + std::to_string(i)));
  }
  named.insert(named.begin(), parser("s", alt(std::move(alts))));
  return grammar(std::move(named), "s");
}

TEST(GrammarAstLowerTest, SerialAndParallelDeterminizationAgree) {
  for (int rules : {1, 3, 6}) {
    SCOPED_TRACE(rules);
    const NamedGrammar g = nfa_grammar(rules);
    base::Result<GrammarDef> serial = base::GrammarParseError("unset");
    {
      ScopedEnv m("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", "1000000");
      ScopedEnv w("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", "1000000");
      serial = lower_named_grammar_ast(g);
    }
    base::Result<GrammarDef> one_thread = base::GrammarParseError("unset");
    {
      ScopedEnv m("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", " +1 ");
      tbb::task_arena arena(1);
      arena.execute([&] { one_thread = lower_named_grammar_ast(g); });
    }
    base::Result<GrammarDef> parallel = base::GrammarParseError("unset");
    {
      ScopedEnv m("QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", " +1 ");
      tbb::task_arena arena(4);
      arena.execute([&] { parallel = lower_named_grammar_ast(g); });
    }
    ASSERT_TRUE(serial.has_value()) << serial.error().message();
    ASSERT_TRUE(one_thread.has_value()) << one_thread.error().message();
    ASSERT_TRUE(parallel.has_value()) << parallel.error().message();
    EXPECT_EQ(*serial, *parallel);
    EXPECT_EQ(*serial, *one_thread);
    EXPECT_FALSE(serial->rules.empty());
  }
}

TEST(GrammarAstLowerTest, ProfileLineOnSuccessOnly) {
  ScopedEnv p("QUORVEL_PROFILE_COMPILE", "");
  ScopedEnv d("QUORVEL_PROFILE_AST_LOWER_DETAIL", nullptr);
  StderrCapture captured;
  auto def = lower_named_grammar_ast(
      grammar({parser("s", seq({ref("A"), lit("a")})), terminal("A", lit("k"))}, "s"));
  const std::string out = captured.take();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(out.rfind("[quorvel/profile][grammar_ast_lower] named_rules=2 terminals=1 "
                      "generated_rules=2 validate_ms=",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(" setup_ms="), std::string::npos);
  EXPECT_NE(out.find(" rule_lowering_ms="), std::string::npos);
  EXPECT_NE(out.find(" finish_ms="), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  StderrCapture failed_err;
  auto bad = lower_named_grammar_ast(grammar({parser("s", lit("a"))}, "nope"));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(failed_err.take(), "");
}

TEST(GrammarAstLowerTest, DetailLineNeedsOnlyItsOwnSwitch) {
  ScopedEnv p("QUORVEL_PROFILE_COMPILE", nullptr);
  ScopedEnv s("QUORVEL_PROFILE_COMPILE_SUMMARY", nullptr);
  ScopedEnv d("QUORVEL_PROFILE_AST_LOWER_DETAIL", "0");
  StderrCapture captured;
  auto def = lower_named_grammar_ast(nfa_grammar(2));
  const std::string out = captured.take();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(out.rfind("[quorvel/profile][grammar_ast_lower_detail] named_exprs_ms=", 0), 0u) << out;
  EXPECT_NE(out.find(" expr_nfa_rules=2 expr_nfa_states=5 expr_nfa_transitions=8\n"),
            std::string::npos)
      << out;
}

// ---------------------------------------------------------------------------
// Nullability and placement.

TEST(GrammarAstLowerTest, NullabilityOfEachForm) {
  AstLowering::FlagTable table;
  table.emplace("yes", true);
  table.emplace("no", false);
  ExprNFA accepting_start = ExprNFA::create();
  accepting_start.nfa.states[0].is_accepting = true;
  auto nfa_over = [](GrammarExpr label) {
    ExprNFA a = ExprNFA::create();
    const auto s = a.add_state();
    a.add_transition(0, std::move(label), s);
    a.nfa.states[s].is_accepting = true;
    return GrammarExpr::expr_nfa(std::move(a).finish());
  };
  struct Case {
    std::string name;
    GrammarExpr expr;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({"ref_true", ref("yes"), true});
  cases.push_back({"ref_false", ref("no"), false});
  cases.push_back({"ref_unknown", ref("gone"), false});
  cases.push_back({"empty_sequence", seq({}), true});
  cases.push_back({"empty_choice", alt({}), false});
  cases.push_back({"sequence", seq({ref("yes"), ref("no")}), false});
  cases.push_back({"choice", alt({ref("no"), ref("yes")}), true});
  cases.push_back({"empty", GrammarExpr::empty(), true});
  cases.push_back({"subtract", GrammarExpr::subtract(ref("yes"), ref("no")), true});
  cases.push_back({"subtract_nullable_right", GrammarExpr::subtract(ref("yes"), ref("yes")), false});
  cases.push_back({"intersect", GrammarExpr::intersect(ref("yes"), ref("no")), false});
  cases.push_back({"optional", GrammarExpr::repeat(lit("a"), Quantifier::optional()), true});
  cases.push_back({"star", GrammarExpr::repeat(lit("a"), Quantifier::zero_or_more()), true});
  cases.push_back({"plus", GrammarExpr::repeat(lit("a"), Quantifier::one_or_more()), false});
  cases.push_back({"plus_of_nullable", GrammarExpr::repeat(ref("yes"), Quantifier::one_or_more()), true});
  cases.push_back({"range_zero", GrammarExpr::repeat(lit("a"), Quantifier::range(0, 3)), true});
  cases.push_back({"range_two", GrammarExpr::repeat(lit("a"), Quantifier::range(2, 3)), false});
  cases.push_back({"empty_literal", lit(""), true});
  cases.push_back({"literal", lit("a"), false});
  cases.push_back({"token", GrammarExpr::token(1), false});
  cases.push_back({"any_byte", GrammarExpr::any_byte(), false});
  cases.push_back({"class", GrammarExpr::char_class("a-z", false, false), false});
  cases.push_back({"regex_star", GrammarExpr::regex("a*"), true});
  cases.push_back({"regex_plus", GrammarExpr::regex("a+"), false});
  cases.push_back({"separated_not_allow_empty",
                   GrammarExpr::separated_sequence({{lit("a"), Quantifier::optional()}}, lit(","), false),
                   false});
  cases.push_back({"separated_optional_items",
                   GrammarExpr::separated_sequence(
                       {{lit("a"), Quantifier::optional()}, {lit("b"), Quantifier::zero_or_more()}},
                       lit(","), true),
                   true});
  cases.push_back({"separated_required_item",
                   GrammarExpr::separated_sequence(
                       {{lit("a"), Quantifier::optional()}, {lit("b"), std::nullopt}}, lit(","), true),
                   false});
  cases.push_back({"separated_required_nullable_item",
                   GrammarExpr::separated_sequence({{ref("yes"), Quantifier::one_or_more()}}, lit(","),
                                                   true),
                   true});
  cases.push_back({"nfa_accepting_start", GrammarExpr::expr_nfa(std::move(accepting_start).finish()),
                   true});
  cases.push_back({"nfa_over_nullable_label", nfa_over(ref("yes")), true});
  cases.push_back({"nfa_over_solid_label", nfa_over(lit("a")), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = is_nullable(c.expr, table);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.nullable);
  }
}

TEST(GrammarAstLowerTest, PlacementOfExpressionNfas) {
  GrammarExpr top = GrammarExpr::expr_nfa(std::move(ExprNFA::create()).finish());
  EXPECT_TRUE(check_expr_nfa_placement(top, "r").has_value());
  auto nested = check_expr_nfa_placement(
      GrammarExpr::intersect(lit("a"), GrammarExpr::repeat(top, Quantifier::optional())), "r");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(),
            "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in r");
}

// ---------------------------------------------------------------------------
// Differential: a parser rule built only from regular forms over literals
// must derive exactly the byte strings that the same expression matches
// when read as a lexer expression. This checks the whole emission (fresh
// nonterminals, memo sharing, literal factoring, loops, repeat trees and
// their shapes) against the plain meaning of the expression.

GrammarExpr random_regular_expr(std::mt19937_64& rng, int depth, bool allow_ref) {
  const int pick = static_cast<int>(rng() % (depth <= 0 ? 4 : 11));
  switch (pick) {
    case 0:
      return lit(rng() % 2 ? "a" : "b");
    case 1:
      return lit(rng() % 2 ? "ab" : "ba");
    case 2:
      return rng() % 3 == 0 ? GrammarExpr::empty() : GrammarExpr::char_class("ab", false, false);
    case 3:
      return allow_ref ? ref("r") : lit("b");
    case 4:
    case 5: {
      std::vector<GrammarExpr> items;
      for (std::size_t n = rng() % 4; n > 0; --n) items.push_back(random_regular_expr(rng, depth - 1, allow_ref));
      return pick == 4 ? seq(std::move(items)) : alt(std::move(items));
    }
    case 6:
      return GrammarExpr::group(random_regular_expr(rng, depth - 1, allow_ref));
    case 7: {
      const Quantifier q[] = {Quantifier::optional(), Quantifier::zero_or_more(),
                              Quantifier::one_or_more()};
      return GrammarExpr::repeat(random_regular_expr(rng, depth - 1, allow_ref), q[rng() % 3]);
    }
    case 8: {
      const std::uint64_t min = rng() % 3;
      std::optional<std::uint64_t> max;
      if (rng() % 4 != 0) max = min + rng() % 4;
      return GrammarExpr::repeat(random_regular_expr(rng, depth - 1, allow_ref), Quantifier::range(min, max));
    }
    // Byte-level forms: their contents are lexical, so no rule references.
    case 9:
      return GrammarExpr::intersect(random_regular_expr(rng, depth - 1, false),
                                    GrammarExpr::repeat(GrammarExpr::char_class("ab", false, false),
                                                        Quantifier::range(0, 3)));
    default:
      // A byte-level difference (its left side is not a rule reference).
      return GrammarExpr::subtract(seq({random_regular_expr(rng, depth - 1, false)}), lit("ab"));
  }
}

TEST(GrammarAstLowerTest, LanguageMatchesTheByteReading) {
  std::mt19937_64 rng(20261218);
  std::vector<std::string> inputs{""};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() < 5) {
      inputs.push_back(inputs[i] + "a");
      inputs.push_back(inputs[i] + "b");
    }
  }
  std::uint64_t accepted = 0, rejected = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    GrammarExpr body = random_regular_expr(rng, 3, /*allow_ref=*/true);
    GrammarExpr helper = random_regular_expr(rng, 2, /*allow_ref=*/false);
    std::vector<NamedRule> rules{parser("s", body), parser("r", helper)};
    // Half the grammars are padded past the memo threshold, so equal
    // sub-expressions share nonterminals there.
    if (round % 2 == 1) {
      std::vector<GrammarExpr> pad;
      for (int i = 0; i < 2100; ++i) pad.push_back(GrammarExpr::empty());
      rules.push_back(parser("pad", GrammarExpr::sequence(std::move(pad))));
    }
    const NamedGrammar g = grammar(std::move(rules), "s");
    ShapeOptions shapes;
    shapes.repeat_tree_shape = static_cast<RepeatTreeShape>(round % 5);
    shapes.right_recursive = round % 3 == 0;
    auto def = grammar_ast_lower(g, nullptr, shapes);
    ASSERT_TRUE(def.has_value()) << def.error().message() << "\n" << body.debug_string();
    auto recognizer = testing::EarleyRecognizer::create(*def);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().message();

    TerminalRuleTable table;
    table.emplace("r", &g.rules[1].expr);
    TerminalExprCache cache;
    NamesUnderConversion path;
    auto reference = convert_terminal_expr(g.rules[0].expr, table, cache, path);
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    // The nullability test agrees with the byte reading too.
    AstLowering::FlagTable nullable;
    nullable.emplace("r", *is_nullable(g.rules[1].expr, nullable));
    EXPECT_EQ(*is_nullable(g.rules[0].expr, nullable), test_support::ref_matches(*reference, {}))
        << body.debug_string();
    for (const std::string& in : inputs) {
      const std::vector<std::uint8_t> bytes(in.begin(), in.end());
      const bool expected = test_support::ref_matches(*reference, bytes);
      (expected ? accepted : rejected) += 1;
      ASSERT_EQ(recognizer->accepts(in), expected)
          << "input \"" << in << "\" of " << body.debug_string() << " with r = "
          << g.rules[1].expr.debug_string();
    }
  }
  // The sample is only a check when both answers occur often.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(rejected, 1000u);
}

}  // namespace
}  // namespace quorvel::grammar
