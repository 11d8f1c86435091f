#include "quorvel/json_schema/property_member.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/property_member_terminals.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

// Two fresh states over the same schema: one lowers the member, the other
// replays the builder calls the member is made of, in the same order, so
// that generated names agree.
struct Pair {
  testing::LoweringFixture lowered;
  testing::LoweringFixture replay;
};

Pair fixtures(std::string_view schema) {
  auto a = testing::lowering_fixture(schema);
  auto b = testing::lowering_fixture(schema);
  EXPECT_TRUE(a.has_value() && b.has_value()) << schema;
  return Pair{std::move(*a), std::move(*b)};
}

const SchemaNode& property_schema(const testing::LoweringFixture& fx, std::size_t i = 0) {
  return fx.document->root.object().object->properties[i].schema;
}

PropertyMember lower(testing::LoweringFixture& fx, std::size_t i = 0) {
  const auto& props = fx.document->root.object().object->properties;
  auto m = lower_property_member(*fx.state, props[i].name, props[i].schema,
                                 fx.document->root.object().object->pattern_properties, true, false, true);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m.has_value() ? std::move(*m) : PropertyMember{};
}

TEST(PropertyMemberTest, PlainStringUsesTheStringMemberBuilder) {
  Pair p = fixtures(R"({"properties": {"a": {"type": "string"}}})");
  PropertyMember m = lower(p.lowered);
  EXPECT_EQ(m.name, "a");
  EXPECT_TRUE(m.required);
  EXPECT_FALSE(m.in_at_least_one_group);
  EXPECT_TRUE(m.in_at_most_one_group);
  auto f = property_string_value_expr(*p.replay.state, "", "a", StringKeywords{});
  auto l = property_string_value_expr(*p.replay.state, ", ", "a", StringKeywords{});
  ASSERT_TRUE(f.has_value() && l.has_value());
  EXPECT_EQ(m.first, *f);
  EXPECT_EQ(m.later, *l);
}

TEST(PropertyMemberTest, PatternStringSharesOneTerminal) {
  Pair p = fixtures(R"({"properties": {"a": {"type": "string", "pattern": "^x+$"}}})");
  PropertyMember m = lower(p.lowered);
  EXPECT_EQ(m.later, sequence_pair(symbol_expr("JSON_ITEM_SEPARATOR"), m.first.clone()));
}

TEST(PropertyMemberTest, BooleanTakesTheLastRow) {
  Pair p = fixtures(R"({"properties": {"flag": {"type": "boolean"}}})");
  PropertyMember m = lower(p.lowered);
  JsonSchemaLowering& r = *p.replay.state;
  GrammarExpr k1 = property_key_expr(r, "", "flag");
  GrammarExpr k2 = property_key_expr(r, ", ", "flag");
  auto v = r.lower_expr(property_schema(p.replay));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(m.first, sequence_pair(std::move(k1), v->clone()));
  EXPECT_EQ(m.later, sequence_pair(std::move(k2), std::move(*v)));
}

TEST(PropertyMemberTest, UntypedMinimumMergesStringAndNull) {
  Pair p = fixtures(R"({"properties": {"n": {"minimum": 2}}})");
  PropertyMember m = lower(p.lowered);
  // first = Sequence(Choice(key+string, key+null, Sequence(K1, rest)), Empty)
  const auto* seq = m.first.as<GrammarExpr::Sequence>();
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(seq->items.size(), 2u);
  EXPECT_TRUE(seq->items[1].is<GrammarExpr::Empty>());
  const auto* choice = seq->items[0].as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr) << m.first.debug_string();
  ASSERT_EQ(choice->alternatives.size(), 3u);
  JsonSchemaLowering& r = *p.replay.state;
  GrammarExpr k1 = property_key_expr(r, "", "n");
  (void)property_key_expr(r, ", ", "n");
  EXPECT_EQ(choice->alternatives[0], key_colon_any_string(r, "", "n"));
  EXPECT_EQ(choice->alternatives[1], key_colon_literal_value(r, "", "n", "null"));
  const auto* rest = choice->alternatives[2].as<GrammarExpr::Sequence>();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->items[0], k1);
}

TEST(PropertyMemberTest, StringAndNullTypeListWithPatternTakesTheFastPath) {
  Pair p = fixtures(R"({"properties": {"s": {"type": ["string", "null"], "pattern": "^a"}}})");
  PropertyMember m = lower(p.lowered);
  JsonSchemaLowering& r = *p.replay.state;
  StringKeywords k;
  k.pattern = "^a";
  auto f = property_string_value_expr(r, "", "s", k);
  ASSERT_TRUE(f.has_value());
  std::vector<GrammarExpr> alts;
  alts.push_back(std::move(*f));
  alts.push_back(key_colon_literal_value(r, "", "s", "null"));
  EXPECT_EQ(m.first, choice_expr(std::move(alts)));
}

TEST(PropertyMemberTest, KeywordTypeCodes) {
  SchemaObject o;
  EXPECT_TRUE(keyword_type_codes(o).empty());
  o.number = NumberKeywords{};
  o.object = ObjectKeywords{};
  o.string = StringKeywords{};
  EXPECT_EQ(keyword_type_codes(o),
            (std::vector<JsonType>{JsonType::kObject, JsonType::kString, JsonType::kNumber}));
}

TEST(PropertyMemberTest, MembersInObjects) {
  testing::expect_schema_languages({
      {R"({"type": "object", "properties": {"a": {"type": ["string", "null"]},
            "b": {"type": "array", "items": {"type": "integer"}}, "c": {"type": "object"},
            "d": {"minimum": 2}}})",
       {"{\"a\": null, \"b\": [1], \"c\": {}, \"d\": 3}", "{\"a\": \"x\"}", "{\"d\": \"str\"}",
        "{\"d\": null}", "{\"b\": []}", "{\"c\": {\"k\": [1]}, \"d\": [true]}"},
       {"{\"a\": 1}", "{\"d\": 1}", "{\"b\": [\"x\"]}", "{\"c\": []}"}},
      {R"({"type": "object", "properties": {"s": {"minLength": 2}}})",
       {"{\"s\": \"ab\"}", "{\"s\": 1}", "{\"s\": null}", "{\"s\": {}}"},
       {"{\"s\": \"a\"}"}},
      {R"({"type": "object", "properties": {"t": {"type": "string", "format": "date"}},
            "required": ["t"]})",
       {"{\"t\": \"2024-02-29\"}"}, {"{\"t\": \"2024-13-01\"}", "{}"}},
  });
}

}  // namespace
}  // namespace quorvel::json_schema
