#include "quorvel/json_schema/lower_document.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using test_support::ScopedEnv;

TEST(LowerDocumentTest, OpenObjectNamesAndPatterns) {
  auto fx = testing::lowering_fixture(R"({
    "properties": {
      "open": {"properties": {"a": {}}, "required": ["r"]},
      "closed": {"properties": {"c": {"properties": {"deep": {}}}}, "additionalProperties": false},
      "pat": {"patternProperties": {"^x": {}, "^a": {}}, "additionalProperties": false},
      "n": {"not": {"properties": {"hidden": {}}}}
    },
    "additionalProperties": false,
    "$defs": {"d": {"properties": {"fromdef": {}}}}
  })");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  const JsonSchemaLowering& s = *fx->state;
  EXPECT_EQ(s.open_object_property_names, (std::set<std::string>{"a", "deep", "fromdef", "r"}));
  EXPECT_EQ(s.pattern_property_patterns, (std::vector<std::string>{"^a", "^x"}));
}

TEST(LowerDocumentTest, ReferenceTargets) {
  auto plain = testing::lowering_fixture(R"({"type": "string"})");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->state->ref_targets.size(), 1u);
  EXPECT_EQ(plain->state->ref_targets.at("#"), &plain->document->root);
  auto defs = testing::lowering_fixture(R"({"$defs": {"a": {"type": "string"}}, "$ref": "#/$defs/a"})");
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  for (const KeyedSchema& d : defs->document->definitions) {
    EXPECT_EQ(defs->state->ref_targets.at(d.key), &d.node) << d.key;
  }
}

TEST(LowerDocumentTest, SharedPropertyStringShapes) {
  auto fx = testing::lowering_fixture(R"({
    "$defs": {"d": {"properties": {"x": {"type": "string", "pattern": "^a"},
                                    "y": {"type": "string", "pattern": "^a"}}}},
    "properties": {"z": {"type": "string", "pattern": "^b"}}
  })");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  ASSERT_EQ(fx->state->shared_property_string_shapes.size(), 1u);
  EXPECT_EQ(fx->state->shared_property_string_shapes.begin()->pattern, "^a");
}

TEST(LowerDocumentTest, StructuralMemoSwitch) {
  struct Row {
    const char* value;
    bool memo_on;
  };
  for (const Row& row : std::vector<Row>{{" TRUE ", false}, {"1", false}, {"on", false},
                                         {"enable", true}, {"2", true}, {"", true}, {nullptr, true}}) {
    ScopedEnv env("QUORVEL_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", row.value);
    auto fx = testing::lowering_fixture("true");
    ASSERT_TRUE(fx.has_value());
    EXPECT_EQ(fx->state->structural_memo_enabled, row.memo_on) << (row.value ? row.value : "unset");
  }
}

TEST(LowerDocumentTest, PruneFollowsReferencesFromStart) {
  grammar::NamedGrammar g;
  g.rules.push_back({"a", grammar::GrammarExpr::ref("b"), false, false});
  g.rules.push_back({"start", grammar::GrammarExpr::ref("a"), false, false});
  g.rules.push_back({"b", grammar::GrammarExpr::ref("missing"), true, false});
  g.rules.push_back({"c", grammar::GrammarExpr::ref("a"), false, false});
  prune_rules_unreachable_from_start(g);
  ASSERT_EQ(g.rules.size(), 3u);
  EXPECT_EQ(g.rules[0].name, "a");
  EXPECT_EQ(g.rules[1].name, "start");
  EXPECT_EQ(g.rules[2].name, "b");
}

TEST(LowerDocumentTest, ProvenanceGivesTheFirstFamilies) {
  // Equal resolved expressions, one literal and one other: both literal.
  auto fx = testing::lowering_fixture("true");
  ASSERT_TRUE(fx.has_value());
  JsonSchemaLowering& s = *fx->state;
  s.provenance = 1;
  s.push_rule("lit_x", grammar::GrammarExpr::literal("x"));
  s.provenance = 0;
  s.push_rule("other_x", grammar::GrammarExpr::literal("x"));
  s.provenance = 2;
  s.push_rule("pat_a", grammar::GrammarExpr::regex("[a-c]+"));
  s.push_rule("pat_b", grammar::GrammarExpr::regex("[a-c]+"));
  s.push_rule("pat_c", grammar::GrammarExpr::regex("[d-f]+"));
  s.push_rule("pat_plain", grammar::GrammarExpr::regex("[g-h]+"));
  s.provenance = 0;
  // Keyword records 0 < 1 < ... < 10 in their sort order: two records whose
  // terminals resolve equally take the family whose name is smaller
  // byte-wise ("json_pattern_family_10" < "json_pattern_family_2").
  std::vector<StringKeywords> records;
  for (int i = 0; i < 11; ++i) records.push_back(StringKeywords{.min_length = static_cast<std::uint64_t>(i)});
  s.pattern_terminal_keys["pat_a"] = records[2];
  s.pattern_terminal_keys["pat_b"] = records[10];
  for (int i = 0; i < 11; ++i) {
    if (i != 2 && i != 10) s.pattern_terminal_keys["unused_" + std::to_string(i)] = records[i];
  }
  s.pattern_terminal_keys["pat_c"] = records[3];
  std::vector<grammar::GrammarExpr> uses;
  for (const char* n : {"lit_x", "other_x", "pat_a", "pat_b", "pat_c", "pat_plain"}) uses.push_back(grammar::GrammarExpr::ref(n));
  s.push_value_rule("uses", grammar::GrammarExpr::sequence(std::move(uses)));
  // Root "true" lowers to json_value; keep the extra rules reachable anyway
  // (no early prune).
  auto g = lower_schema_root(std::move(s), /*early_prune=*/false);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->terminal_lexer_groups.at("lit_x"), "json_literals");
  EXPECT_EQ(g->terminal_lexer_groups.at("other_x"), "json_literals");
  EXPECT_EQ(g->terminal_lexer_groups.at("pat_a"), "json_pattern_family_10");
  EXPECT_EQ(g->terminal_lexer_groups.at("pat_b"), "json_pattern_family_10");
  EXPECT_EQ(g->terminal_lexer_groups.at("pat_c"), "json_pattern_family_3");
  EXPECT_EQ(g->terminal_lexer_groups.at("pat_plain"), "json_patterns");
  EXPECT_EQ(g->rules.back().name, "start");
  EXPECT_EQ(g->rules[g->rules.size() - 2].name, "schema_root_0");
}

TEST(LowerDocumentTest, EarlyPruneRemovesUnusedVocabulary) {
  auto keep = testing::lowering_fixture(R"({"const": "x"})");
  auto prune = testing::lowering_fixture(R"({"const": "x"})");
  ASSERT_TRUE(keep.has_value() && prune.has_value());
  auto all = lower_schema_root(std::move(*keep->state), false);
  auto pruned = lower_schema_root(std::move(*prune->state), true);
  ASSERT_TRUE(all.has_value() && pruned.has_value());
  EXPECT_NE(all->find_rule("json_object"), nullptr);
  EXPECT_EQ(pruned->find_rule("json_object"), nullptr);
  EXPECT_NE(pruned->find_rule("start"), nullptr);
}

TEST(LowerDocumentTest, StatisticsLines) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "1");
  ScopedEnv memo("QUORVEL_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", nullptr);
  auto fx = testing::lowering_fixture("true");
  ASSERT_TRUE(fx.has_value());
  JsonSchemaLowering& s = *fx->state;
  ASSERT_TRUE(s.fixed_object_stats.has_value());
  s.fixed_object_stats->calls = 2;
  s.fixed_object_stats->total_items = 5;
  s.fixed_object_stats->template_hits = 1;
  s.fixed_object_stats->template_misses = 1;
  s.fixed_object_stats->shapes[{4, 0}].calls = 1;
  auto& shape = s.fixed_object_stats->shapes[{3, 1}];
  shape.calls = 2;
  shape.symbols_ms = 1.5;
  shape.detmin_ms = 0.25;
  shape.total_ms = 2.0;
  ::testing::internal::CaptureStderr();
  auto g = lower_schema_root(std::move(s), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(err.find("[quorvel/profile][fixed_object_lower] calls=2 total_items=5 template_hits=1 "
                     "template_misses=1 shapes=[3p/1r:calls=2 symbols_ms=1.500 graph_ms=0.000 "
                     "detmin_ms=0.250 total_ms=2.000; 4p/0r:calls=1 symbols_ms=0.000 graph_ms=0.000 "
                     "detmin_ms=0.000 total_ms=0.000]\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][json_schema_structural_memo] hits="), std::string::npos) << err;
  EXPECT_NE(err.find(" entries="), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvel::json_schema
