#include "quorvel/json_schema/value_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

base::JsonValue json(std::string_view text) {
  auto v = base::parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.has_value() ? *v : base::JsonValue();
}

struct Row {
  const char* schema;
  const char* value;
  bool expected;
};

void check_rows(const std::vector<Row>& rows, bool ignoring_enum = false) {
  for (const Row& row : rows) {
    auto fx = testing::lowering_fixture(row.schema);
    ASSERT_TRUE(fx.has_value()) << row.schema << ": " << fx.error().message();
    const SchemaObject* obj = fx->document->root.object_if();
    ASSERT_NE(obj, nullptr) << row.schema;
    auto got = ignoring_enum ? value_satisfies_schema_ignoring_enum(*fx->state, json(row.value), *obj)
                             : value_satisfies_schema(*fx->state, json(row.value), *obj);
    ASSERT_TRUE(got.has_value()) << row.schema << " " << row.value << ": " << got.error().message();
    EXPECT_EQ(*got, row.expected) << row.schema << " against " << row.value;
  }
}

TEST(ValueValidationTest, KeywordTable) {
  check_rows({
      {R"({"type": "integer"})", "3.0", true},
      {R"({"type": "integer"})", "3.5", false},
      {R"({"type": "number"})", "3.5", true},
      {R"({"type": ["string", "null"]})", "null", true},
      {R"({"type": ["string", "null"]})", "1", false},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "5", false},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "-5", true},
      {R"({"anyOf": [{"type": "string"}, {"minimum": 0}]})", "-1", false},
      {R"({"not": {"type": "string"}})", "\"x\"", false},
      {R"({"const": {"a": [1, 2]}})", "{\"a\": [1, 2]}", true},
      {R"({"const": 1})", "1.0", false},
      {R"({"enum": [1, "a"]})", "\"a\"", true},
      {R"({"enum": [1, "a"]})", "2", false},
      {R"({"multipleOf": 0.1})", "0.3", true},
      {R"({"multipleOf": 0.1})", "0.35", false},
      {R"({"maximum": 10, "exclusiveMaximum": true})", "10", false},
      {R"({"maximum": 10, "exclusiveMaximum": true})", "9.999", true},
      {R"({"minimum": 2})", "\"short\"", true},
      {R"({"maxLength": 2})", "\"\xc3\xa9\xc3\xa9\"", true},
      {R"({"maxLength": 2})", "\"abc\"", false},
      {R"({"pattern": "^a+$"})", "\"aaa\"", true},
      {R"({"pattern": "^a+$"})", "\"ab\"", false},
      {R"({"properties": {"ab": {"type": "integer"}}, "patternProperties": {"^a": {"minimum": 5}}})",
       "{\"ab\": 3}", false},
      {R"({"properties": {"ab": {"type": "integer"}}, "patternProperties": {"^a": {"minimum": 5}}})",
       "{\"ab\": 7}", true},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", "{\"a\": 1}", true},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", "{\"a\": 1, \"b\": 2}", false},
      {R"({"additionalProperties": {"type": "string"}})", "{\"b\": 2}", false},
      {R"({"required": ["a"], "minProperties": 1})", "{}", false},
      {R"({"type": "object", "dependentRequired": {"a": ["b"]}})", "{\"a\": 1}", false},
      {R"({"type": "object", "dependentRequired": {"a": ["b"]}})", "{\"c\": 1}", true},
      {R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}})", "[\"x\", 1, 2]", true},
      {R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}})", "[\"x\", \"y\"]", false},
      {R"({"minItems": 2})", "[1]", false},
      {R"({"minItems": 2})", "\"not an array\"", true},
  });
}

TEST(ValueValidationTest, ReferencesAndRecursion) {
  check_rows({
      {R"({"$defs": {"s": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/s"}}})",
       "{\"a\": 1}", false},
      {R"({"$defs": {"s": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/s"}}})",
       "{\"a\": \"x\"}", true},
      // The inner reference back to the root is assumed to hold.
      {R"({"allOf": [{"$ref": "#"}], "type": "object"})", "{}", true},
      // A reference met again while it is being checked counts as satisfied,
      // so only the first level of a recursive schema is checked.
      {R"({"properties": {"next": {"$ref": "#"}}, "type": "object"})", "{\"next\": 1}", false},
      {R"({"properties": {"next": {"$ref": "#"}}, "type": "object"})", "{\"next\": {\"next\": 1}}", true},
  });
}

TEST(ValueValidationTest, IgnoringTheTopLevelEnum) {
  check_rows({{R"({"enum": [1], "type": "integer"})", "2", true},
              {R"({"enum": [1], "properties": {"a": {"enum": [3]}}})", "{\"a\": 4}", false}},
             /*ignoring_enum=*/true);
}

TEST(ValueValidationTest, NumberKeywordsOnTheirOwn) {
  NumberKeywords k;
  k.integer = true;
  EXPECT_TRUE(number_satisfies_keywords(json("4.0"), k));
  EXPECT_FALSE(number_satisfies_keywords(json("4.5"), k));
  EXPECT_TRUE(number_satisfies_keywords(json("\"x\""), k));
  k.minimum = 5;
  k.exclusive_minimum = true;
  EXPECT_FALSE(number_satisfies_keywords(json("5"), k));
  EXPECT_TRUE(number_satisfies_keywords(json("6"), k));
}

TEST(ValueValidationTest, BadReferencesAndPatternsFail) {
  auto fx = testing::lowering_fixture(R"({"properties": {"a": {"$ref": "#/$defs/none"}}})");
  if (!fx.has_value()) GTEST_SKIP() << "the loader refuses unresolved references: " << fx.error().message();
  auto got = value_satisfies_schema(*fx->state, json("{\"a\": 1}"), fx->document->root.object());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported or unresolved local $ref #/$defs/none");
}

}  // namespace
}  // namespace quorvel::json_schema
