// Tests of the quor lowering: sources without subgrammars pass through,
// scope flattening (names, emission order, entry rules, subgrammar and
// placeholder rules, scope-local visibility), uniform and per-scope ignore
// skipping, lexer atoms, and the nesting limit.
#include "quorvel/grammar/quor_lowering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/quor_scope.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/quor_test_support.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::find;
using testing::lit;
using testing::parse_ok;
using testing::parser;
using testing::ref;
using testing::repeat;
using testing::rule_names;
using testing::seq;
using testing::subtract;
using testing::terminal;
using testing::token;

using E = GrammarExpr;

QuorLoweringResult lower_ok(std::string_view source, const QuorPlaceholderMap& placeholders = {}) {
  QuorBlock block = parse_ok(source);
  auto lowered = lower_quor_block(block, placeholders);
  EXPECT_TRUE(lowered.has_value())
      << source << "\n  -> " << (lowered ? std::string() : lowered.error().message());
  return lowered ? std::move(*lowered) : QuorLoweringResult{};
}

std::string lower_error(std::string_view source, const QuorPlaceholderMap& placeholders = {}) {
  QuorBlock block = parse_ok(source);
  auto lowered = lower_quor_block(block, placeholders);
  if (lowered.has_value()) return "<no error>";
  EXPECT_EQ(lowered.error().kind(), base::ErrorKind::kGrammarParse);
  return lowered.error().message();
}

TEST(QuorLoweringTest, SourceWithoutSubgrammarsPassesThrough) {
  const char* source =
      "quor 1; start s; ignore WS; pragma quorvel { lexer group G = *; lexer group K = T, "
      "missing; lexer group L = 'x'; } nt s = 'x' T | s 'y'; t T = 'a'; t WS = ' ';";
  QuorBlock block = parse_ok(source);
  QuorLoweringResult r = lower_ok(source);
  // Rules, start, ignore and groups unchanged: literals stay inline, the
  // default group stays, and group members are not checked against kinds.
  EXPECT_EQ(r.grammar.rules, block.rules);
  EXPECT_EQ(r.grammar.start, "s");
  EXPECT_EQ(r.grammar.ignore, std::optional<std::string>("WS"));
  EXPECT_EQ(r.grammar.default_lexer_group, std::optional<std::string>("G"));
  EXPECT_EQ(r.grammar.terminal_lexer_groups,
            (std::map<std::string, std::string>{{"T", "K"}, {"missing", "K"}}));
  EXPECT_EQ(r.grammar.literal_lexer_groups, (std::map<std::string, std::string>{{"x", "L"}}));
  EXPECT_TRUE(r.placeholders_used.empty());
}

TEST(QuorLoweringTest, OneInlineSubgrammar) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start doc; nt doc = '[' json ']'; g json = { start value; nt value = 'null' | "
      "'true'; };");
  const std::vector<NamedRule> expected = {
      parser("__quor_subgrammar_1_value", alt({lit("null"), lit("true")})),
      parser("__quor_subgrammar_1___quor_scope_entry", ref("__quor_subgrammar_1_value")),
      parser("json", ref("__quor_subgrammar_1___quor_scope_entry")),
      parser("doc", seq({lit("["), ref("json"), lit("]")})),
      parser("__quor_scope_entry", ref("doc")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
  EXPECT_EQ(r.grammar.start, "__quor_scope_entry");
  EXPECT_FALSE(r.grammar.ignore.has_value());
  EXPECT_FALSE(r.grammar.default_lexer_group.has_value());
  EXPECT_TRUE(r.grammar.terminal_lexer_groups.empty());
  EXPECT_TRUE(r.grammar.literal_lexer_groups.empty());
}

TEST(QuorLoweringTest, NestedNamesStayDistinctAndTopNamesWin) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; nt s = a b __quor_subgrammar_2_value; nt __quor_subgrammar_2_value = 'z';"
      "g a = { start value; nt value = 'x'; };"
      "g b = { start value; nt value = 'y'; };");
  const std::vector<NamedRule> expected = {
      parser("__quor_subgrammar_1_value", lit("x")),
      parser("__quor_subgrammar_1___quor_scope_entry", ref("__quor_subgrammar_1_value")),
      parser("a", ref("__quor_subgrammar_1___quor_scope_entry")),
      parser("__quor_subgrammar_2_value_1", lit("y")),
      parser("__quor_subgrammar_2___quor_scope_entry", ref("__quor_subgrammar_2_value_1")),
      parser("b", ref("__quor_subgrammar_2___quor_scope_entry")),
      parser("s", seq({ref("a"), ref("b"), ref("__quor_subgrammar_2_value")})),
      parser("__quor_subgrammar_2_value", lit("z")),
      parser("__quor_scope_entry", ref("s")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
}

TEST(QuorLoweringTest, ScopesAreNumberedInPreOrder) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; nt s = a b;"
      "g a = { start p; nt p = c; g c = { start q; nt q = 'c'; }; };"
      "g b = { start r; nt r = 'b'; };");
  const std::vector<std::string> expected = {"__quor_subgrammar_2_q",
                                             "__quor_subgrammar_2___quor_scope_entry",
                                             "__quor_subgrammar_1_c",
                                             "__quor_subgrammar_1_p",
                                             "__quor_subgrammar_1___quor_scope_entry",
                                             "a",
                                             "__quor_subgrammar_3_r",
                                             "__quor_subgrammar_3___quor_scope_entry",
                                             "b",
                                             "s",
                                             "__quor_scope_entry"};
  EXPECT_EQ(rule_names(r.grammar.rules), expected);
  const NamedRule* c = find(r.grammar.rules, "__quor_subgrammar_1_c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->expr, ref("__quor_subgrammar_2___quor_scope_entry"));
  const NamedRule* p = find(r.grammar.rules, "__quor_subgrammar_1_p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expr, ref("__quor_subgrammar_1_c"));
}

TEST(QuorLoweringTest, DefinitionsAreScopeLocal) {
  EXPECT_EQ(lower_error("quor 1; start s; nt s = inner; nt shared = 'x'; "
                        "g inner = { start b; nt b = shared; };"),
            "definition 'shared' is not visible in grammar::inner; definitions are scope-local");
  EXPECT_EQ(lower_error("quor 1; start s; nt s = b; g inner = { start b; nt b = 'x'; };"),
            "definition 'b' is not visible in grammar; definitions are scope-local");
  // Inside an FA body and a terminal body too.
  EXPECT_EQ(lower_error("quor 1; start s; nt s = fa { start 0; accept 1; 0 -> 1 : zz; }; "
                        "g inner = { start b; nt b = 'x'; };"),
            "definition 'zz' is not visible in grammar; definitions are scope-local");
  EXPECT_EQ(lower_error("quor 1; start s; nt s = inner; t T = 'x'; "
                        "g inner = { start b; nt b = U; t U = T 'y'; };"),
            "definition 'T' is not visible in grammar::inner; definitions are scope-local");
}

TEST(QuorLoweringTest, ExternalSubgrammarsBecomePlaceholderTerminals) {
  const char* nested =
      "quor 1; start s; nt s = outer; g outer = { start t; nt t = 'x' inner; extern grammar "
      "inner; };";
  QuorLoweringResult r = lower_ok(nested, {{"outer::inner", 900}, {"unused", 7}});
  const std::vector<NamedRule> expected = {
      terminal("__quor_subgrammar_1_inner", token(900)),
      parser("__quor_subgrammar_1_t", seq({lit("x"), ref("__quor_subgrammar_1_inner")})),
      parser("__quor_subgrammar_1___quor_scope_entry", ref("__quor_subgrammar_1_t")),
      parser("outer", ref("__quor_subgrammar_1___quor_scope_entry")),
      parser("s", ref("outer")),
      parser("__quor_scope_entry", ref("s")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
  EXPECT_EQ(r.placeholders_used,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"outer::inner", 900}}));
  EXPECT_EQ(lower_error(nested, {{"inner", 900}}),
            "external subgrammar 'outer::inner' has no allocated placeholder token");

  QuorLoweringResult top =
      lower_ok("quor 1; start s; nt s = 'a' x y; extern grammar x; extern grammar y;",
               {{"x", 77}, {"y", 5}});
  const std::vector<NamedRule> top_expected = {terminal("x", token(77)), terminal("y", token(5)),
                                               parser("s", seq({lit("a"), ref("x"), ref("y")})),
                                               parser("__quor_scope_entry", ref("s"))};
  EXPECT_EQ(top.grammar.rules, top_expected);
  EXPECT_EQ(top.placeholders_used,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"x", 77}, {"y", 5}}));
}

TEST(QuorLoweringTest, EntryNameAvoidsDeclaredNames) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; nt s = sub __quor_scope_entry; nt __quor_scope_entry = 'x'; "
      "g sub = { start b; nt b = 'y'; };");
  EXPECT_EQ(r.grammar.start, "__quor_scope_entry_1");
  const NamedRule* entry = find(r.grammar.rules, "__quor_scope_entry_1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->expr, ref("s"));
  EXPECT_EQ(r.grammar.rules.back().name, "__quor_scope_entry_1");
}

TEST(QuorLoweringTest, UniformIgnoreKeepsOneIgnoreTerminal) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; ignore WS; t WS = /[ ]+/; nt s = 'a' sub; "
      "g sub = { start b; ignore SP; t SP = /[ ]+/; nt b = 'x'; };");
  EXPECT_EQ(r.grammar.ignore, std::optional<std::string>("WS"));
  for (const NamedRule& rule : r.grammar.rules) {
    EXPECT_EQ(rule.name.find("__quor_ignore"), std::string::npos) << rule.name;
  }
  const NamedRule* entry = find(r.grammar.rules, "__quor_subgrammar_1___quor_scope_entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->expr, ref("__quor_subgrammar_1_b"));
}

TEST(QuorLoweringTest, NonUniformIgnoreSpellsSkippingOut) {
  // The subgrammar has no ignore, so the top scope skips explicitly.
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; ignore WS; t WS = ' '+; nt s = 'a' T sub; t T = 'b';"
      "g sub = { start b; nt b = 'x'; };");
  const std::string skip = "__quor_ignore_skip";
  const std::vector<NamedRule> expected = {
      parser("__quor_subgrammar_1_b", lit("x")),
      parser("__quor_subgrammar_1___quor_scope_entry", ref("__quor_subgrammar_1_b")),
      parser("sub", ref("__quor_subgrammar_1___quor_scope_entry")),
      terminal("WS", repeat(lit(" "), Quantifier::one_or_more())),
      parser("s", seq({ref("__quor_ignored_atom"), ref("__quor_ignored_atom_1"),
                       ref("__quor_ignored_atom_2")})),
      terminal("T", lit("b")),
      parser(skip, alt({E::empty(), seq({ref(skip), ref("WS")})})),
      parser("__quor_ignored_atom", seq({ref(skip), lit("a")})),
      parser("__quor_ignored_atom_1", seq({ref(skip), ref("T")})),
      parser("__quor_ignored_atom_2", seq({ref(skip), ref("sub")})),
      parser("__quor_scope_entry", seq({ref("s"), ref(skip)})),
  };
  EXPECT_EQ(r.grammar.rules, expected);
  EXPECT_FALSE(r.grammar.ignore.has_value());

  // Equal strings but different expressions: both scopes skip explicitly.
  QuorLoweringResult both = lower_ok(
      "quor 1; start s; ignore WS; t WS = /[ ]+/; nt s = 'a' sub; "
      "g sub = { start b; ignore SP; t SP = ' '+; nt b = 'x'; };");
  EXPECT_FALSE(both.grammar.ignore.has_value());
  EXPECT_NE(find(both.grammar.rules, "__quor_ignore_skip"), nullptr);
  const NamedRule* inner_skip = find(both.grammar.rules, "__quor_subgrammar_1___quor_ignore_skip");
  ASSERT_NE(inner_skip, nullptr);
  EXPECT_EQ(inner_skip->expr, alt({E::empty(), seq({ref("__quor_subgrammar_1___quor_ignore_skip"),
                                                    ref("__quor_subgrammar_1_SP")})}));
}

TEST(QuorLoweringTest, TerminalStartGetsIgnoredAtomEntry) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; nt s = sub; g sub = { start T; ignore WS; t T = 'x'; t WS = ' '; };");
  const std::string p = "__quor_subgrammar_1_";
  const std::vector<NamedRule> expected = {
      terminal(p + "T", lit("x")),
      terminal(p + "WS", lit(" ")),
      parser(p + "__quor_ignore_skip",
             alt({E::empty(), seq({ref(p + "__quor_ignore_skip"), ref(p + "WS")})})),
      parser(p + "__quor_ignored_atom", seq({ref(p + "__quor_ignore_skip"), ref(p + "T")})),
      parser(p + "__quor_scope_entry",
             seq({ref(p + "__quor_ignored_atom"), ref(p + "__quor_ignore_skip")})),
      parser("sub", ref(p + "__quor_scope_entry")),
      parser("s", ref("sub")),
      parser("__quor_scope_entry", ref("s")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
}

TEST(QuorLoweringTest, IgnoredAtomsOfTokensAndSeparatedSequences) {
  // Special tokens and special-token terminals are read after a skip too.
  QuorLoweringResult tokens = lower_ok(
      "start s; nt s ::= sub; g sub ::= { start b; ignore WS; nt b ::= @token(5) K; "
      "t K ::= @token(6); t WS ::= ' '; };");
  const std::string p = "__quor_subgrammar_1_";
  const std::string skip = p + "__quor_ignore_skip";
  const NamedRule* b = find(tokens.grammar.rules, p + "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->expr, seq({ref(p + "__quor_ignored_atom"), ref(p + "__quor_ignored_atom_1")}));
  const NamedRule* first = find(tokens.grammar.rules, p + "__quor_ignored_atom");
  const NamedRule* second = find(tokens.grammar.rules, p + "__quor_ignored_atom_1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->expr, seq({ref(skip), token(5)}));
  EXPECT_EQ(second->expr, seq({ref(skip), ref(p + "K")}));

  // Separated sequences: the items first, then the separator.
  QuorLoweringResult sep = lower_ok(
      "quor 1; start s; nt s = sub; g sub = { start b; ignore WS; nt b = ',' ~ (c 'x'?); "
      "nt c = 'y'; t WS = ' '; };");
  const NamedRule* sb = find(sep.grammar.rules, p + "b");
  ASSERT_NE(sb, nullptr);
  std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items;
  items.emplace_back(ref(p + "c"), std::nullopt);
  items.emplace_back(ref(p + "__quor_ignored_atom"), Quantifier::optional());
  EXPECT_EQ(sb->expr,
            E::separated_sequence(std::move(items), ref(p + "__quor_ignored_atom_1"), true));
  const NamedRule* c = find(sep.grammar.rules, p + "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->expr, ref(p + "__quor_ignored_atom_2"));
  const NamedRule* atom = find(sep.grammar.rules, p + "__quor_ignored_atom_1");
  ASSERT_NE(atom, nullptr);
  EXPECT_EQ(atom->expr, seq({ref(skip), lit(",")}));
}

TEST(QuorLoweringTest, LexerAtomsThenIgnoredAtoms) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; nt s = sub; g sub = { start b; ignore WS; "
      "pragma quorvel { lexer group D = *; } nt b = ',' c ',' | ','; nt c = 'y'; t WS = ' '; };");
  const std::string p = "__quor_subgrammar_1_";
  const std::string skip = p + "__quor_ignore_skip";
  const std::vector<NamedRule> expected = {
      parser(
          p + "b",
          alt({seq({ref(p + "__quor_ignored_atom"), ref(p + "c"), ref(p + "__quor_ignored_atom")}),
               ref(p + "__quor_ignored_atom")})),
      parser(p + "c", ref(p + "__quor_ignored_atom_1")),
      terminal(p + "WS", lit(" ")),
      terminal(p + "__quor_lexer_atom", lit(",")),
      terminal(p + "__quor_lexer_atom_1", lit("y")),
      parser(skip, alt({E::empty(), seq({ref(skip), ref(p + "WS")})})),
      parser(p + "__quor_ignored_atom", seq({ref(skip), ref(p + "__quor_lexer_atom")})),
      parser(p + "__quor_ignored_atom_1", seq({ref(skip), ref(p + "__quor_lexer_atom_1")})),
      parser(p + "__quor_scope_entry", seq({ref(p + "b"), ref(skip)})),
      parser("sub", ref(p + "__quor_scope_entry")),
      parser("s", ref("sub")),
      parser("__quor_scope_entry", ref("s")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
  // The catch-all group holds the ignore terminal and both atoms.
  const std::string d = "__quor_subgrammar_1_lexer_D";
  EXPECT_EQ(r.grammar.terminal_lexer_groups,
            (std::map<std::string, std::string>{
                {p + "WS", d}, {p + "__quor_lexer_atom", d}, {p + "__quor_lexer_atom_1", d}}));
  EXPECT_TRUE(r.grammar.literal_lexer_groups.empty());
}

TEST(QuorLoweringTest, LexerAtomsAreSharedWithinAScopeOnly) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; pragma quorvel { lexer group D = *; } nt s = ',' sub ',' t; "
      "nt t = ','; g sub = { start b; pragma quorvel { lexer group E = *; } nt b = ','; };");
  const std::vector<NamedRule> expected = {
      parser("__quor_subgrammar_1_b", ref("__quor_subgrammar_1___quor_lexer_atom")),
      terminal("__quor_subgrammar_1___quor_lexer_atom", lit(",")),
      parser("__quor_subgrammar_1___quor_scope_entry", ref("__quor_subgrammar_1_b")),
      parser("sub", ref("__quor_subgrammar_1___quor_scope_entry")),
      parser("s", seq({ref("__quor_lexer_atom"), ref("sub"), ref("__quor_lexer_atom"), ref("t")})),
      parser("t", ref("__quor_lexer_atom")),
      terminal("__quor_lexer_atom", lit(",")),
      parser("__quor_scope_entry", ref("s")),
  };
  EXPECT_EQ(r.grammar.rules, expected);
  // Both atoms match the same bytes, so their partitions merge into the
  // smaller name.
  EXPECT_EQ(r.grammar.terminal_lexer_groups,
            (std::map<std::string, std::string>{{"__quor_lexer_atom", "D"},
                                                {"__quor_subgrammar_1___quor_lexer_atom", "D"}}));
}

TEST(QuorLoweringTest, LexerAtomsOfSubtractionsAndIntersections) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; pragma quorvel { lexer group D = *; lexer group K = 'x'; } "
      "nt s = ('a' - 'b') (p - 'c') (I - 'd') (T - 'e') ('m' & 'n') sub . 'x';"
      "nt p = 'x'; internal t I = 'i'; t T = 't'; g sub = { start q; nt q = 'z'; };");
  const std::vector<NamedRule> atoms = {
      terminal("__quor_lexer_atom", subtract(lit("a"), lit("b"))),
      terminal("__quor_lexer_atom_1", lit("c")),
      terminal("__quor_lexer_atom_2", lit("d")),
      terminal("__quor_lexer_atom_3", subtract(ref("T"), lit("e"))),
      terminal("__quor_lexer_atom_4", E::intersect(lit("m"), lit("n"))),
      terminal("__quor_lexer_atom_5", E::any_byte()),
      terminal("__quor_lexer_atom_6", lit("x")),
  };
  for (const NamedRule& atom : atoms) {
    const NamedRule* got = find(r.grammar.rules, atom.name);
    ASSERT_NE(got, nullptr) << atom.name;
    EXPECT_EQ(*got, atom);
  }
  EXPECT_EQ(find(r.grammar.rules, "__quor_lexer_atom_7"), nullptr);
  const NamedRule* s = find(r.grammar.rules, "s");
  ASSERT_NE(s, nullptr);
  // p is a parser rule and I an internal terminal: those subtractions stay
  // structural and only their lexical sides become atoms.
  EXPECT_EQ(s->expr, seq({ref("__quor_lexer_atom"), subtract(ref("p"), ref("__quor_lexer_atom_1")),
                          subtract(ref("I"), ref("__quor_lexer_atom_2")),
                          ref("__quor_lexer_atom_3"), ref("__quor_lexer_atom_4"), ref("sub"),
                          ref("__quor_lexer_atom_5"), ref("__quor_lexer_atom_6")}));
  const NamedRule* p = find(r.grammar.rules, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expr, ref("__quor_lexer_atom_6"));
  // The literal 'x' is grouped explicitly; every other atom (and T) falls to
  // the default group.
  EXPECT_EQ(r.grammar.terminal_lexer_groups,
            (std::map<std::string, std::string>{{"T", "D"},
                                                {"__quor_lexer_atom", "D"},
                                                {"__quor_lexer_atom_1", "D"},
                                                {"__quor_lexer_atom_2", "D"},
                                                {"__quor_lexer_atom_3", "D"},
                                                {"__quor_lexer_atom_4", "D"},
                                                {"__quor_lexer_atom_5", "D"},
                                                {"__quor_lexer_atom_6", "K"}}));
}

TEST(QuorLoweringTest, ExprNfaSymbolsAreRewritten) {
  QuorLoweringResult r = lower_ok(
      "quor 1; start s; pragma quorvel { lexer group D = *; } nt s = fa { start 0; accept 2; "
      "0 -> 1 : 'a'; 1 -> 2 : sub; 1 -> 2 : 'a'; }; g sub = { start q; nt q = 'z'; };");
  const NamedRule* s = find(r.grammar.rules, "s");
  ASSERT_NE(s, nullptr);
  const auto* nfa = s->expr.as<GrammarExpr::ExprNFA>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_EQ(nfa->automaton->symbols,
            (std::vector<GrammarExpr>{ref("__quor_lexer_atom"), ref("sub")}));
  EXPECT_FALSE(nfa->automaton->state_names.has_value());
  EXPECT_EQ(nfa->automaton->nfa.states.size(), 3u);
}

TEST(QuorLoweringTest, RenameKeepsAutomatonAndFlags) {
  ExprNFA nfa = ExprNFA::create();
  const auto s1 = nfa.add_state();
  nfa.add_transition(0, ref("a"), s1);
  nfa.add_transition(s1, seq({lit("x"), ref("b")}), 0);
  nfa.nfa.states[s1].is_accepting = true;
  ExprNFA stored = std::move(nfa).finish().with_state_names({"p", "q"});
  stored.minimized = true;
  stored.right_linear = true;
  stored.direct_regular_parser = true;
  const GrammarExpr body = E::expr_nfa(stored);

  base::FxHashMap<std::string, std::string> rename;
  rename.emplace(std::string("a"), std::string("A"));
  rename.emplace(std::string("b"), std::string("B"));
  auto renamed = rename_quor_references(body, rename, "grammar::g");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  const ExprNFA& out = *renamed->as<GrammarExpr::ExprNFA>()->automaton;
  EXPECT_EQ(out.nfa, stored.nfa);
  EXPECT_EQ(out.symbols, (std::vector<GrammarExpr>{ref("A"), seq({lit("x"), ref("B")})}));
  EXPECT_FALSE(out.state_names.has_value());
  EXPECT_FALSE(out.dfa.has_value());
  EXPECT_TRUE(out.minimized);
  EXPECT_TRUE(out.right_linear);
  EXPECT_FALSE(out.direct_regular_parser);

  rename.erase(std::string("b"));
  auto missing = rename_quor_references(body, rename, "grammar::g");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "definition 'b' is not visible in grammar::g; definitions are scope-local");
}

// Expressions of any depth are rewritten without recursion; a block tree
// deeper than the nesting limit fails with the shared nesting message
// instead of exhausting the stack.
TEST(QuorLoweringTest, DeepExpressionsAndNestingLimit) {
  QuorBlock deep_expr = parse_ok(
      "quor 1; start s; nt s = sub; g sub = { start b; pragma quorvel { lexer group D = *; } "
      "ignore WS; t WS = ' '; nt b = deep; };");
  GrammarExpr e = lit("x");
  for (int i = 0; i < 100000; ++i) e = E::group(std::move(e));
  GrammarExpr expected = ref("__quor_subgrammar_1___quor_ignored_atom");
  for (int i = 0; i < 100000; ++i) expected = E::group(std::move(expected));
  deep_expr.subgrammars[0].body->get()->rules.push_back(parser("deep", std::move(e)));
  auto lowered = lower_quor_block(deep_expr, {});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  const NamedRule* deep = find(lowered->grammar.rules, "__quor_subgrammar_1_deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_TRUE(deep->expr == expected);

  // 2000 nested inline subgrammars.
  QuorBlock top = parse_ok("quor 1; start s; nt s = 'x';");
  QuorBlock* at = &top;
  for (int i = 0; i < 2000; ++i) {
    QuorBlock child;
    child.start = "s";
    child.rules.push_back(parser("s", lit("x")));
    at->subgrammars.push_back(QuorSubgrammar{"g", Box<QuorBlock>(std::move(child))});
    at = at->subgrammars.back().body->get();
  }
  auto valid = validate_quor_block_tree(top, "grammar");
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().message(), kGrammarNestingMessage);
  auto flattened = lower_quor_block(top, {});
  ASSERT_FALSE(flattened.has_value());
  EXPECT_EQ(flattened.error().message(), kGrammarNestingMessage);
}

}  // namespace
}  // namespace quorvel::grammar
