// Tests of the quor import entries: exact-token bindings of extern tokens
// (every error text), the refusal of external grammars in a plain import,
// and whole quor sources lowered through the grammar lowering driver to a
// GrammarDef (start, ignore terminal, lexer partitions).
#include "quorvel/grammar/quor_import.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/quor_test_support.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::find;
using testing::parse_ok;
using testing::parser;
using testing::token;

const char* const kExternSource =
    "quor 1; start s; extern token A; nt s = A B sub; extern token B; "
    "g sub = { start b; extern token C; nt b = C; };";

struct BindingCase {
  std::vector<ExactTokenBinding> bindings;
  const char* error;  // empty: success
};

TEST(QuorImportTest, ExactTokenBindings) {
  const BindingCase cases[] = {
      {{}, "QUOR declares external terminal A, but no exact-token binding was supplied"},
      {{{"A", {1}}, {"B", {2}}},
       "QUOR declares external terminal sub::C, but no exact-token binding was supplied"},
      {{{"A", {1}}, {"A", {2}}}, "external terminal binding A was supplied more than once"},
      {{{"A", {}}}, "external terminal binding A must contain at least one token ID"},
      {{{"A", {4, 2, 4}}}, "external terminal binding A contains a duplicate token ID"},
      {{{"A", {1}}, {"B", {2}}, {"sub::C", {3}}, {"Z", {9}}, {"D", {1}}},
       "exact-token binding was supplied for unknown external terminal D"},
      // Unknown keys are reported before missing ones.
      {{{"C", {3}}}, "exact-token binding was supplied for unknown external terminal C"},
      {{{"sub::C", {3}}, {"B", {9, 3}}, {"A", {1}}}, ""},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.error);
    auto imported = import_quor_with_token_bindings(kExternSource, c.bindings);
    if (*c.error != '\0') {
      ASSERT_FALSE(imported.has_value());
      EXPECT_EQ(imported.error().message(), c.error);
      EXPECT_EQ(imported.error().kind(), base::ErrorKind::kGrammarParse);
      continue;
    }
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // Ids sorted ascending; a token below the top block is found by its key.
    const NamedRule* a = find(imported->rules, "A");
    const NamedRule* b = find(imported->rules, "B");
    const NamedRule* sub_c = find(imported->rules, "__quor_subgrammar_1_C");
    ASSERT_TRUE(a && b && sub_c);
    EXPECT_EQ(*a, parser("A", token(1)));
    EXPECT_EQ(*b, parser("B", alt({token(3), token(9)})));
    EXPECT_EQ(*sub_c, parser("__quor_subgrammar_1_C", token(3)));
  }
}

TEST(QuorImportTest, BindingErrorsLeaveTheTreeUnchanged) {
  QuorBlock block = parse_ok(kExternSource);
  const QuorBlock before = block;
  auto applied = apply_exact_token_bindings(block, {{"A", {1}}});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(block, before);

  std::vector<std::string> keys;
  ASSERT_TRUE(collect_extern_token_names(block, "", keys).has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "sub::C"}));
}

TEST(QuorImportTest, RepeatedExternTokenKey) {
  auto imported = import_quor_with_token_bindings(
      "quor 1; start s; nt s = sub1; g sub1 = { start b; extern token C; extern token C; "
      "nt b = C; };",
      {{"sub1::C", {1}}});
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().message(), "external terminal sub1::C is declared more than once");
}

TEST(QuorImportTest, PlainImportRefusesExternalGrammars) {
  for (const char* source :
       {"quor 1; start s; nt s = x; extern grammar x;",
        "quor 1; start s; nt s = g1; g g1 = { start b; nt b = x; extern grammar x; };"}) {
    SCOPED_TRACE(source);
    auto imported = import_quor(source);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().message(),
              "external subgrammars require from_quor_with_external_subgrammars and explicit "
              "bindings");
  }
  // Parser messages pass through unchanged.
  auto legacy = import_quor("start s; extern token E; nt s ::= 'x';");
  ASSERT_FALSE(legacy.has_value());
  EXPECT_EQ(legacy.error().message(),
            "extern token declarations require a leading 'quor 1;' header");
}

// ---- Through the grammar lowering driver ------------------------------------

GrammarDef to_def(std::string_view source) {
  auto named = import_quor(source);
  EXPECT_TRUE(named.has_value()) << (named ? std::string() : named.error().message());
  if (!named) return GrammarDef{};
  auto def = lower_named_grammar_ast(*named);
  EXPECT_TRUE(def.has_value()) << (def ? std::string() : def.error().message());
  return def ? std::move(*def) : GrammarDef{};
}

// Display name of each terminal -> its partition.
std::map<std::string, std::string> partitions_by_name(const GrammarDef& def) {
  std::map<std::string, std::string> out;
  for (const auto& [id, partition] : def.lexer_partitions) {
    out[def.terminal_display_name(id)] = partition;
  }
  return out;
}

TEST(QuorImportTest, FlattenedGrammarLowersToGrammarDef) {
  GrammarDef def = to_def(
      "quor 1; start s; ignore WS; t WS = /[ ]+/; nt s = 'a' sub; "
      "g sub = { start b; ignore SP; t SP = /[ ]+/; nt b = 'x' b | 'x'; };");
  ASSERT_TRUE(def.nonterminal_names.contains(def.start));
  EXPECT_EQ(def.nonterminal_names.at(def.start), "__quor_scope_entry");
  // WS and SP have equal expressions and so share one terminal, named after
  // the rule that created it first: the subgrammar's rules come first.
  ASSERT_TRUE(def.ignore_terminal.has_value());
  EXPECT_EQ(def.terminal_display_name(*def.ignore_terminal), "__quor_subgrammar_1_SP");

  GrammarDef skipping = to_def(
      "quor 1; start s; ignore WS; t WS = ' '+; nt s = 'a' sub; "
      "g sub = { start b; nt b = 'x'; };");
  EXPECT_FALSE(skipping.ignore_terminal.has_value());
  EXPECT_FALSE(skipping.is_nullable());
}

TEST(QuorImportTest, PartitionsReachTheGrammarDef) {
  GrammarDef def = to_def(
      "quor 1; start s; pragma quorvel { lexer group G = ','; lexer group H = T; } "
      "nt s = ',' T sub; t T = 'a'; g sub = { start b; pragma quorvel { lexer group K = ','; "
      "lexer group M = U; } nt b = ',' U; t U = 'b'; };");
  const std::map<std::string, std::string> by_name = partitions_by_name(def);
  EXPECT_EQ(by_name.at("T"), "H");
  EXPECT_EQ(by_name.at("__quor_subgrammar_1_U"), "__quor_subgrammar_1_lexer_M");
  EXPECT_EQ(by_name.at(","), "G");
}

}  // namespace
}  // namespace quorvel::grammar
