#include "quorvel/json_schema/terminal_families.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/named_preparation.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::testing::lit;
using grammar::testing::parser;
using grammar::testing::ref;
using grammar::testing::seq;
using grammar::testing::terminal;

GrammarExpr pat(const char* p) { return GrammarExpr::regex(p); }

NamedGrammar with_families(std::vector<grammar::NamedRule> rules,
                           std::map<std::string, std::string> families) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = "s";
  g.terminal_lexer_groups = std::move(families);
  g.default_lexer_group = "leftover";
  return g;
}

TEST(TerminalFamiliesTest, FamilyClassOfNames) {
  const std::string literals = "json_literals", patterns = "json_patterns", bare = "json_pattern_",
                    short_name = "json_pattern", other = "whatever";
  EXPECT_EQ(family_class(nullptr).value, 0);
  EXPECT_EQ(family_class(&literals).value, 1);
  EXPECT_EQ(family_class(&patterns).value, 2);
  EXPECT_TRUE(family_class(&bare).pattern_mark);
  EXPECT_EQ(family_class(&short_name).value, 0);
  EXPECT_EQ(family_class(&other).value, 0);
}

TEST(TerminalFamiliesTest, EqualExpressionsMergeTheirClasses) {
  NamedGrammar g = with_families(
      {parser("s", seq({ref("A"), ref("B"), ref("C"), ref("D"), ref("E"), lit("{")})),
       terminal("A", lit("x")), terminal("B", lit("x")), terminal("C", pat("[0-9]+")),
       terminal("D", pat("[0-9]+")), terminal("E", lit("q")), terminal("F", lit("frag"), true)},
      {{"A", "json_literals"}, {"B", "json_other"}, {"C", "json_patterns"}, {"D", "json_literals"},
       {"F", "json_other"}, {"gone", "json_other"}});
  auto resolved = emit_json_terminal_families(g, /*singletons=*/false);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  const std::map<std::string, std::string> expected = {
      {"A", "json_literals"}, {"B", "json_literals"}, {"C", "json_patterns"},
      {"D", "json_patterns"}, {"E", "json_other"}};
  EXPECT_EQ(g.terminal_lexer_groups, expected);
  EXPECT_FALSE(g.default_lexer_group.has_value());
  EXPECT_EQ(g.literal_lexer_groups, (std::map<std::string, std::string>{{"{", "json_literals"}}));
  EXPECT_EQ(resolved->size(), 5u);
}

TEST(TerminalFamiliesTest, SingletonsAndKeptFamilies) {
  NamedGrammar g = with_families(
      {parser("s", seq({ref("p1"), ref("p2"), ref("p3"), ref("k1"), ref("k2")})),
       terminal("p1", pat("[a-c]+")), terminal("p2", pat("[d-f]+")), terminal("p3", pat("[a-c]+")),
       terminal("k1", pat("z+")), terminal("k2", pat("z+"))},
      {{"p1", "json_patterns"}, {"p2", "json_patterns"}, {"p3", "json_other"},
       {"k1", "json_pattern_family_7"}, {"k2", "json_pattern_family_12"}});
  ASSERT_TRUE(emit_json_terminal_families(g, /*singletons=*/true).has_value());
  const std::map<std::string, std::string> expected = {
      {"p1", "json_pattern_p1"}, {"p2", "json_pattern_p2"}, {"p3", "json_pattern_p1"},
      {"k1", "json_pattern_family_12"}, {"k2", "json_pattern_family_12"}};
  EXPECT_EQ(g.terminal_lexer_groups, expected);
  // Singletons off: the kept families go to the common pattern family.
  g.terminal_lexer_groups = {{"k1", "json_pattern_family_7"}};
  ASSERT_TRUE(emit_json_terminal_families(g, false).has_value());
  EXPECT_EQ(g.terminal_lexer_groups.at("k1"), "json_patterns");
  EXPECT_EQ(g.terminal_lexer_groups.at("k2"), "json_patterns");
}

TEST(TerminalFamiliesTest, ResolverFailureLeavesNoFamilies) {
  NamedGrammar g = with_families({parser("s", ref("A")), terminal("A", ref("B")), terminal("B", ref("A"))},
                                 {{"A", "json_other"}});
  auto r = emit_json_terminal_families(g, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("cycle detected in terminal rule references: "));
  EXPECT_TRUE(g.terminal_lexer_groups.empty());
}

using test_support::ScopedEnv;

TEST(NamedPreparationTest, SwitchReaders) {
  {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", nullptr);
    EXPECT_TRUE(reuse_imported_partitions_enabled());
  }
  for (const char* v : {"Yes ", "1", " TRUE"}) {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", v);
    EXPECT_TRUE(reuse_imported_partitions_enabled()) << v;
  }
  for (const char* v : {"y", "enabled", ""}) {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", v);
    EXPECT_FALSE(reuse_imported_partitions_enabled()) << v;
  }
  {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_SHARE_AP_ADDBACK", "");
    EXPECT_FALSE(share_ap_addback_enabled());
  }
  {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_SHARE_AP_ADDBACK", nullptr);
    EXPECT_TRUE(share_ap_addback_enabled());
  }
  for (const char* v : {"0", "off", ""}) {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", v);
    EXPECT_FALSE(lower_exact_subtractions_enabled()) << v;
  }
  {
    ScopedEnv e("QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "1");
    EXPECT_TRUE(lower_exact_subtractions_enabled());
  }
  {
    ScopedEnv e("QUORVEL_JSON_PATTERN_SINGLETONS", " Off ");
    EXPECT_FALSE(json_pattern_singletons_enabled());
  }
}

TEST(NamedPreparationTest, InvalidSingletonValueIsFatal) {
  struct Row {
    const char* value;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"Maybe",
       "invalid QUORVEL_JSON_PATTERN_SINGLETONS=maybe; expected one of 1/0, true/false, yes/no, or on/off"},
      {"  ", "invalid QUORVEL_JSON_PATTERN_SINGLETONS=; expected one of 1/0, true/false, yes/no, or on/off"}};
  for (const Row& row : rows) {
    ScopedEnv e("QUORVEL_JSON_PATTERN_SINGLETONS", row.value);
    try {
      (void)json_pattern_singletons_enabled();
      ADD_FAILURE() << "no fatal error for " << row.value;
    } catch (const base::FatalError& err) {
      EXPECT_EQ(std::string(err.what()), row.message);
    }
  }
}

NamedGrammar lowered_like_grammar(const char* pattern_family) {
  return with_families(
      {parser("s", seq({lit("["), ref("P"), ref("L")})), terminal("P", pat("[a-z]+")),
       terminal("L", lit("null"))},
      {{"P", pattern_family}, {"L", "json_literals"}});
}

TEST(NamedPreparationTest, ReusePathKeepsFamiliesAndRebuildsLiterals) {
  ScopedEnv a("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", nullptr);
  ScopedEnv b("QUORVEL_JSON_PATTERN_SINGLETONS", nullptr);
  ScopedEnv c("QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", nullptr);
  NamedGrammar g = lowered_like_grammar("json_pattern_family_0");
  g.literal_lexer_groups = {{"old", "json_other"}};
  ASSERT_TRUE(reuse_imported_partitions(g).has_value());
  EXPECT_EQ(g.terminal_lexer_groups.at("P"), "json_pattern_family_0");
  EXPECT_EQ(g.literal_lexer_groups, (std::map<std::string, std::string>{{"[", "json_literals"}}));
  EXPECT_EQ(g.default_lexer_group, "leftover");  // untouched: nothing was regrouped
}

TEST(NamedPreparationTest, PatternsFamilyForcesTheFullPreparation) {
  ScopedEnv a("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", nullptr);
  ScopedEnv b("QUORVEL_JSON_PATTERN_SINGLETONS", nullptr);
  NamedGrammar g = lowered_like_grammar("json_patterns");
  ASSERT_TRUE(reuse_imported_partitions(g).has_value());
  EXPECT_EQ(g.terminal_lexer_groups.at("P"), "json_pattern_P");
  EXPECT_FALSE(g.default_lexer_group.has_value());
  {
    ScopedEnv off("QUORVEL_JSON_PATTERN_SINGLETONS", "off");
    NamedGrammar h = lowered_like_grammar("json_pattern_family_0");
    ASSERT_TRUE(reuse_imported_partitions(h).has_value());
    EXPECT_EQ(h.terminal_lexer_groups.at("P"), "json_patterns");
  }
  {
    ScopedEnv no_reuse("QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", "y");
    NamedGrammar h = lowered_like_grammar("json_pattern_family_0");
    ASSERT_TRUE(reuse_imported_partitions(h).has_value());
    EXPECT_FALSE(h.default_lexer_group.has_value());
    EXPECT_EQ(h.terminal_lexer_groups.at("P"), "json_pattern_family_0");
  }
}

TEST(NamedPreparationTest, ExactSubtractionsRunWhenSwitchedOn) {
  ScopedEnv a("QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "1");
  NamedGrammar g = with_families(
      {parser("s", GrammarExpr::subtract(ref("X"), lit("a"))),
       parser("X", grammar::testing::alt({lit("a"), lit("b")}))},
      {});
  ASSERT_TRUE(reuse_imported_partitions(g).has_value());
  EXPECT_EQ(g.rules[0].expr, ref("__exact_sub_X_result"));
}

}  // namespace
}  // namespace quorvel::json_schema
