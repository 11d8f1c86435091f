// Tests of the per-scope checks and views of quor blocks: definition kinds,
// the flat grammar of a block, the ignore checks, the uniform-ignore test,
// and the small walks (mentions, token ids, extern subgrammars, fresh names).
#include "quorvel/grammar/quor_scope.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quorvel/grammar/quor_import.hpp"
#include "quorvel/grammar/quor_lowering.hpp"
#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/quor_test_support.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::parse_ok;
using testing::parser;
using testing::ref;
using testing::seq;
using testing::token;

struct CheckCase {
  const char* source;
  const char* error;  // empty: the tree validates
};

// Definition kinds, in every scope of the tree. The error cases also go
// through the whole lowering, which must report the same text.
const CheckCase kKindCases[] = {
    {"quor 1; start a; nt a = 'x'; nt a = 'y';", ""},
    {"quor 1; start a; nt a = 'x'; t a = 'y';", "definition 'a' has conflicting kinds in grammar"},
    {"quor 1; start a; t a = 'x'; internal t a = 'y';",
     "definition 'a' has conflicting kinds in grammar"},
    {"quor 1; start a; nt a = e; extern token e; extern token e;",
     "duplicate definition 'e' in grammar"},
    {"quor 1; start a; nt a = 'x'; extern token a;", "duplicate definition 'a' in grammar"},
    {"quor 1; start a; nt a = 'x'; extern token e; extern grammar e;",
     "subgrammar 'e' conflicts with another definition in grammar"},
    {"quor 1; start a; nt a = 'x'; g a = { start b; nt b = 'y'; };",
     "subgrammar 'a' conflicts with another definition in grammar"},
    {"quor 1; start a; nt a = T; extern token e; t T = 'x' e;",
     "external terminal 'e' cannot be referenced from terminal body 'T' in grammar"},
    {"quor 1; start a; nt a = T; extern token e; internal t I = e*; t T = I;",
     "external terminal 'e' cannot be referenced from terminal body 'I' in grammar"},
    // A parser rule may reference an extern token.
    {"quor 1; start a; nt a = e 'x'; extern token e;", ""},
    {"quor 1; start b; nt a = 'x';",
     "start 'b' is not defined in grammar; definitions are scope-local"},
    {"quor 1; start I; internal t I = 'x';", "start 'I' in grammar is an internal terminal"},
    {"quor 1; start e; extern token e;", ""},
    {"quor 1; start sub; g sub = { start b; nt b = 'y'; };", ""},
    {"quor 1; start T; t T = 'x';", ""},
    // The first failing step wins: kinds before the start.
    {"quor 1; start zz; nt a = 'x'; t a = 'y';", "definition 'a' has conflicting kinds in grammar"},
    // Nested scopes report their own labels.
    {"quor 1; start a; nt a = inner; g inner = { start b; nt b = 'y'; t b = 'z'; };",
     "definition 'b' has conflicting kinds in grammar::inner"},
    {"quor 1; start a; nt a = outer; g outer = { start s; nt s = inner; "
     "g inner = { start missing; nt b = 'y'; }; };",
     "start 'missing' is not defined in grammar::outer::inner; definitions are scope-local"},
    // A start of the parent is not visible in a child.
    {"quor 1; start a; nt a = inner; g inner = { start a; nt b = 'y'; };",
     "start 'a' is not defined in grammar::inner; definitions are scope-local"},
};

TEST(QuorScopeTest, DefinitionKindsInEveryScope) {
  for (const CheckCase& c : kKindCases) {
    SCOPED_TRACE(c.source);
    QuorBlock block = parse_ok(c.source);
    auto valid = validate_quor_block_tree(block, "grammar");
    if (*c.error == '\0') {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message(), c.error);
    EXPECT_EQ(valid.error().kind(), base::ErrorKind::kGrammarParse);
    auto lowered = lower_quor_block(block, {{"e", 1}});
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message(), c.error);
  }
}

TEST(QuorScopeTest, KindMapHoldsEveryDeclaredName) {
  QuorBlock block = parse_ok(
      "quor 1; start s; nt s = 'x'; nt s = 'y'; t T = 'a'; internal t I = 'b'; extern token E; "
      "extern grammar X; g G = { start q; nt q = 'z'; };");
  auto kinds = check_quor_definition_kinds(block, "grammar");
  ASSERT_TRUE(kinds.has_value());
  const QuorKindMap expected = {
      {"E", QuorDefinitionKind::ExternToken},      {"G", QuorDefinitionKind::Subgrammar},
      {"I", QuorDefinitionKind::InternalTerminal}, {"T", QuorDefinitionKind::Terminal},
      {"X", QuorDefinitionKind::Subgrammar},       {"s", QuorDefinitionKind::Nonterminal}};
  EXPECT_EQ(*kinds, expected);
  EXPECT_EQ(static_cast<int>(QuorDefinitionKind::Subgrammar), 4);
}

// Ignore checks, on sources without subgrammars (then the lowering is just
// the flat grammar and its checks) and inside a subgrammar.
const CheckCase kIgnoreCases[] = {
    {"quor 1; start a; ignore WS; nt a = 'x';",
     "ignore terminal 'WS' is not defined in grammar; definitions are scope-local"},
    {"quor 1; start a; ignore b; nt a = 'x'; nt b = 'y';",
     "ignore 'b' in grammar must name a local emitting terminal"},
    {"quor 1; start a; ignore WS; nt a = 'x'; internal t WS = ' ';",
     "ignore 'WS' in grammar must name a local emitting terminal"},
    {"quor 1; start a; ignore e; nt a = 'x'; extern token e;",
     "ignore 'e' in grammar must name a local emitting terminal"},
    {"start a; ignore WS; nt a ::= 'x'; t WS ::= @token(7);",
     "a special LLM token terminal cannot be the ignore terminal"},
    {"quor 1; start a; ignore WS; nt a = 'x'; t WS = W2; t W2 = WS;",
     "cycle detected in terminal rule references: WS"},
    {"quor 1; start a; ignore WS; nt a = 'x'; t WS = ' '*;",
     "ignore terminal 'WS' in grammar must consume at least one byte"},
    {"quor 1; start a; ignore WS; nt a = 'x'; t WS = ' ' | eps;",
     "ignore terminal 'WS' in grammar must consume at least one byte"},
    {"quor 1; start a; ignore WS; nt a = 'x' WS; t WS = ' ';",
     "ignore terminal 'WS' is referenced explicitly by parser rule 'a' in grammar; ignored "
     "terminals are implicit at grammar boundaries and between lexical atoms"},
    {"quor 1; start a; ignore WS; nt a = 'x'; nt b = WS ~ ('x' 'y'); t WS = ' ';",
     "ignore terminal 'WS' is referenced explicitly by parser rule 'b' in grammar; ignored "
     "terminals are implicit at grammar boundaries and between lexical atoms"},
    {"quor 1; start a; ignore WS; nt a = 'x'; t WS = /[ \\t]+/; t T = WS 'x';", ""},
    {"quor 1; start a; nt a = s; g s = { start b; ignore WS; nt b = 'x'; t WS = ' '*; };",
     "ignore terminal 'WS' in grammar::s must consume at least one byte"},
};

TEST(QuorScopeTest, IgnoreChecks) {
  for (const CheckCase& c : kIgnoreCases) {
    SCOPED_TRACE(c.source);
    QuorBlock block = parse_ok(c.source);
    auto lowered = lower_quor_block(block, {});
    if (*c.error == '\0') {
      ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
      EXPECT_EQ(lowered->grammar.ignore, block.ignore);
      continue;
    }
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message(), c.error);
    if (block.subgrammars.empty()) {
      auto checked = check_quor_ignore(quor_block_named_grammar(block), "grammar");
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(QuorScopeTest, FlatGrammarSpreadsLiteralsGroup) {
  QuorBlock block = parse_ok(
      "quor 1; start a; pragma quorvel { lexer group L = @literals; lexer group K = 'y', T; "
      "lexer group D = *; } nt a = 'x' 'y' ('z' - 'w') | b; nt b = 'q' ~ ('r'*); "
      "t T = 'tt';");
  NamedGrammar g = quor_block_named_grammar(block);
  // x, q and r are parser-rule literals; y is assigned explicitly; z and w sit
  // inside a subtraction; tt only in a terminal rule.
  const std::map<std::string, std::string> literal_groups = {
      {"q", "L"}, {"r", "L"}, {"x", "L"}, {"y", "K"}};
  EXPECT_EQ(g.literal_lexer_groups, literal_groups);
  EXPECT_EQ(g.terminal_lexer_groups, (std::map<std::string, std::string>{{"T", "K"}}));
  EXPECT_EQ(g.default_lexer_group, std::optional<std::string>("D"));
  EXPECT_EQ(g.start, "a");
  EXPECT_EQ(g.rules, block.rules);
}

TEST(QuorScopeTest, FlatGrammarAddsExternTokenRules) {
  QuorBlock block = parse_ok("quor 1; start a; extern token E; extern token F; nt a = E F;");
  ASSERT_TRUE(apply_exact_token_bindings(block, {{"E", {5}}, {"F", {9, 3}}}).has_value());
  NamedGrammar g = quor_block_named_grammar(block);
  const std::vector<NamedRule> expected = {parser("a", seq({ref("E"), ref("F")})),
                                           parser("E", token(5)),
                                           parser("F", alt({token(3), token(9)}))};
  EXPECT_EQ(g.rules, expected);
  EXPECT_FALSE(g.ignore.has_value());
  EXPECT_FALSE(g.default_lexer_group.has_value());
}

TEST(QuorScopeTest, UniformIgnore) {
  struct Case {
    const char* source;
    bool uniform;
  };
  const Case cases[] = {
      {"quor 1; start a; ignore WS; t WS = /[ ]+/; nt a = s; "
       "g s = { start b; ignore SP; t SP = /[ ]+/; nt b = 'x'; };",
       true},
      // An inline subgrammar without ignore.
      {"quor 1; start a; ignore WS; t WS = /[ ]+/; nt a = s; g s = { start b; nt b = 'x'; };",
       false},
      // Same strings, different expressions.
      {"quor 1; start a; ignore WS; t WS = /[ ]+/; nt a = s; "
       "g s = { start b; ignore SP; t SP = ' '+; nt b = 'x'; };",
       false},
      // External subgrammars are skipped.
      {"quor 1; start a; ignore WS; t WS = ' '; nt a = s x; extern grammar x; "
       "g s = { start b; ignore SP; t SP = ' '; nt b = 'x'; };",
       true},
      // A deeper scope that differs.
      {"quor 1; start a; ignore WS; t WS = ' '; nt a = s; "
       "g s = { start b; ignore SP; t SP = ' '; nt b = u; g u = { start c; ignore Q; "
       "t Q = '\\t'; nt c = 'y'; }; };",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    QuorBlock block = parse_ok(c.source);
    auto resolved = resolve_terminal_rules(quor_block_named_grammar(block));
    ASSERT_TRUE(resolved.has_value());
    auto same = quor_scope_ignore_matches(block, resolved->at(*block.ignore), "grammar");
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_EQ(*same, c.uniform);
  }
  // The walk reports the errors of the scopes it reaches.
  QuorBlock bad = parse_ok(
      "quor 1; start a; ignore WS; t WS = ' '; nt a = s; "
      "g s = { start b; ignore SP; nt b = 'x'; };");
  auto resolved = resolve_terminal_rules(quor_block_named_grammar(bad));
  ASSERT_TRUE(resolved.has_value());
  auto same = quor_scope_ignore_matches(bad, resolved->at("WS"), "grammar");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message(),
            "ignore terminal 'SP' is not defined in grammar::s; definitions are scope-local");
}

TEST(QuorScopeTest, ExpressionWalks) {
  // mentions: through separators, subtractions and FA symbols; not inside
  // literals or other names.
  QuorBlock block = parse_ok(
      "quor 1; start a; nt a = 'x' (b - c) d ~ (e f?); nt g = fa { start 0; accept 1; "
      "0 -> 1 : h; };");
  const GrammarExpr& a = block.rules[0].expr;
  for (const char* name : {"b", "c", "d", "e", "f"}) {
    EXPECT_TRUE(grammar_expr_mentions(a, name)) << name;
  }
  EXPECT_FALSE(grammar_expr_mentions(a, "x"));
  EXPECT_FALSE(grammar_expr_mentions(a, "h"));
  EXPECT_TRUE(grammar_expr_mentions(block.rules[1].expr, "h"));

  QuorBlock tokens = parse_ok(
      "start a; nt a ::= @token(9) (@token(3) - x) y ~ (@token(4)); "
      "fa f ::= { start 0; accept 1; 0 -- @token(12) --> 1; };");
  std::set<std::uint32_t> ids;
  for (const NamedRule& r : tokens.rules) collect_token_ids(r.expr, ids);
  EXPECT_EQ(ids, (std::set<std::uint32_t>{3, 4, 9, 12}));
}

TEST(QuorScopeTest, ExternSubgrammarDetection) {
  QuorBlock block = parse_ok(
      "quor 1; start a; nt a = p q r; extern grammar p; g q = { start b; nt b = 'x'; }; "
      "g r = { start c; nt c = d; g d = { start e; nt e = z; extern grammar z; }; };");
  ASSERT_EQ(block.subgrammars.size(), 3u);
  EXPECT_TRUE(has_extern_subgrammar(block.subgrammars[0]));
  EXPECT_FALSE(has_extern_subgrammar(block.subgrammars[1]));
  EXPECT_TRUE(has_extern_subgrammar(block.subgrammars[2]));
}

TEST(QuorScopeTest, FreshNames) {
  // std::string keys: the set's hash is transparent, so a const char* key
  // would hash its pointer.
  QuorNameSet used;
  for (std::string name : {"a", "a_1", "b_1"}) used.insert(name);
  EXPECT_EQ(fresh_quor_name(used, "a"), "a_2");
  EXPECT_EQ(fresh_quor_name(used, "b"), "b");
  EXPECT_EQ(fresh_quor_name(used, "b"), "b_2");
  EXPECT_EQ(fresh_quor_name(used, "a"), "a_3");
  EXPECT_EQ(fresh_quor_name(used, "c"), "c");
  for (std::string name : {"a_2", "a_3", "b", "b_2", "c"}) EXPECT_TRUE(used.contains(name)) << name;
  EXPECT_EQ(quor_child_label("grammar", "x"), "grammar::x");
  EXPECT_EQ(quor_child_key("", "x"), "x");
  EXPECT_EQ(quor_child_key("outer", "x"), "outer::x");
}

}  // namespace
}  // namespace quorvel::grammar
