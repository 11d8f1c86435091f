// Structural equality (location-sensitive) and equivalence (location- and
// required-order-insensitive) of schema nodes, the keyword-group
// comparisons, JSON value equality and the order of string keyword records.
#include "quorvel/json_schema/schema_equality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/schema_copies.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/structural_memo_key.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::load_test_schema;
using testing::parse_test_json;

struct PairCase {
  const char* a;
  const char* b;
  bool structural;  // expected operator== with both at "#"
  bool equivalent;  // expected schema_nodes_equivalent
};

const PairCase kPairs[] = {
    {R"(true)", R"(true)", true, true},
    {R"(true)", R"(false)", false, false},
    {R"(true)", R"({})", false, false},
    {R"({})", R"({"title": "x"})", true, true},
    {R"({"$ref": "#/a"})", R"({"$ref": "#/a"})", true, true},
    {R"({"$ref": "#/a"})", R"({"$ref": "#/b"})", false, false},
    {R"({"$ref": "#/a"})", R"({"allOf": [{"$ref": "#/a"}]})", true, true},
    {R"({"type": "string"})", R"({"type": "string", "description": "d"})", true, true},
    {R"({"type": ["string", "null"]})", R"({"type": ["null", "string"]})", false, false},
    {R"({"type": []})", R"({})", false, false},
    {R"({"type": "string"})", R"({"type": "string", "minLength": 0})", true, true},
    {R"({})", R"({"minLength": 0})", false, false},
    {R"({"type": "number"})", R"({"type": "integer"})", false, false},
    // required: the sets agree, the document orders differ.
    {R"({"required": ["a", "b"]})", R"({"required": ["b", "a"]})", false, true},
    {R"({"required": ["a", "a"]})", R"({"required": ["a"]})", false, true},
    {R"({"required": ["a"]})", R"({"required": ["b"]})", false, false},
    // properties: order matters, and their locations differ only by name.
    {R"({"properties": {"a": true, "b": false}})", R"({"properties": {"b": false, "a": true}})",
     false, false},
    {R"({"properties": {"a": {"type": "string"}}})", R"({"properties": {"a": {"type": "number"}}})",
     false, false},
    {R"({"properties": {"a": {}}})", R"({"properties": {"b": {}}})", false, false},
    {R"({"patternProperties": {"x": true}})", R"({"patternProperties": {"y": true}})", false, false},
    {R"({"additionalProperties": false})", R"({"additionalProperties": true})", false, false},
    {R"({"additionalProperties": true})", R"({"minProperties": 0})", true, true},
    {R"({"additionalProperties": {}})", R"({"additionalProperties": {"type": "null"}})", false,
     false},
    {R"({"propertyNames": {"maxLength": 2}})", R"({"propertyNames": {"maxLength": 3}})", false,
     false},
    {R"({"type": "object", "dependentRequired": {"a": ["b", "c"]}})",
     R"({"type": "object", "dependentRequired": {"a": ["c", "b"]}})", true, true},
    {R"({"type": "object", "dependentRequired": {"a": ["b"]}})",
     R"({"type": "object", "dependentRequired": {"a": ["c"]}})", false, false},
    {R"({"type": "object", "maxProperties": 1})", R"({"type": "object"})", false, false},
    // const / enum
    {R"({"const": {"a": 1, "b": 2}})", R"({"const": {"b": 2, "a": 1}})", true, true},
    {R"({"const": 1})", R"({"const": 1.0})", false, false},
    {R"({"const": -1})", R"({"const": -1.0})", false, false},
    {R"({"const": 1.0})", R"({"const": 1e0})", true, true},
    {R"({"const": 0.0})", R"({"const": -0.0})", true, true},
    {R"({"const": null})", R"({"const": false})", false, false},
    {R"({"const": [1, 2]})", R"({"const": [2, 1]})", false, false},
    {R"({"const": "a"})", R"({"const": "a "})", false, false},
    {R"({"const": {"a": 1}})", R"({"const": {"a": 1, "b": 1}})", false, false},
    {R"({"enum": [1, "x"]})", R"({"enum": ["x", 1]})", false, false},
    {R"({"enum": []})", R"({})", false, false},
    // Array records: items and prefixItems.
    {R"({"type": "array"})", R"({"type": "array", "items": true})", false, true},
    {R"({"items": [true]})", R"({"prefixItems": [true]})", false, true},
    {R"({"items": [true]})", R"({"prefixItems": [false]})", false, false},
    {R"({"items": {"type": "string"}, "maxItems": 2})",
     R"({"items": {"type": "string"}, "maxItems": 2})", true, true},
    {R"({"minItems": 1})", R"({"minItems": 2})", false, false},
    // Number records, format included.
    {R"({"minimum": 0})", R"({"minimum": -0.0})", true, true},
    {R"({"minimum": 1, "exclusiveMinimum": true})", R"({"exclusiveMinimum": 1})", true, true},
    {R"({"type": "integer", "format": "int32"})", R"({"type": "integer", "format": "int64"})",
     false, false},
    {R"({"multipleOf": 2})", R"({"multipleOf": 2.0})", true, true},
    // Branch lists: pairwise in order; locations differ by position.
    {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})",
     R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", false, false},
    {R"({"anyOf": [true]})", R"({"oneOf": [true]})", false, false},
    {R"({"not": {"type": "string"}})", R"({"not": {"type": "string"}})", true, true},
    {R"({"not": {"type": "string"}})", R"({})", false, false},
    {R"({"not": {"not": {"not": {"minimum": 1}}}})", R"({"not": {"not": {"not": {"minimum": 2}}}})",
     false, false},
};

TEST(SchemaEquality, PairTable) {
  for (const PairCase& c : kPairs) {
    const SchemaNode a = load_test_schema(c.a);
    const SchemaNode b = load_test_schema(c.b);
    EXPECT_EQ(a == b, c.structural) << c.a << " vs " << c.b;
    EXPECT_EQ(b == a, c.structural) << c.b << " vs " << c.a;
    EXPECT_EQ(schema_nodes_equivalent(a, b), c.equivalent) << c.a << " vs " << c.b;
    EXPECT_EQ(schema_nodes_equivalent(b, a), c.equivalent) << c.b << " vs " << c.a;
    // Every node equals itself and its copy, both ways.
    EXPECT_TRUE(a == a) << c.a;
    EXPECT_TRUE(a == SchemaNode(a)) << c.a;
    EXPECT_TRUE(schema_nodes_equivalent(b, SchemaNode(b))) << c.b;
  }
}

// The same content at different places: unequal structurally, equivalent.
TEST(SchemaEquality, LocationsTakePartOnlyInStructuralEquality) {
  const char* const kSchemas[] = {
      R"(true)",
      R"({"$ref": "#/x"})",
      R"({"type": "object", "properties": {"a": {"items": [{"type": "string"}]}},
          "additionalProperties": {"not": {}}, "patternProperties": {"p": {}},
          "propertyNames": {"minLength": 1}})",
      R"({"anyOf": [{"allOf": [{"oneOf": [{"const": 1}, {"const": 2}]}]}]})",
  };
  for (const char* s : kSchemas) {
    const SchemaNode a = load_test_schema(s, "#/properties/a");
    const SchemaNode b = load_test_schema(s, "#/$defs/b");
    EXPECT_FALSE(a == b) << s;
    EXPECT_TRUE(schema_nodes_equivalent(a, b)) << s;
    EXPECT_TRUE(schema_nodes_equal(a, b, SchemaComparison::kEquivalent)) << s;
    EXPECT_TRUE(a == load_test_schema(s, "#/properties/a")) << s;
  }
  // A nested location alone differs: the implicit items node against an
  // explicit true.
  SchemaNode x = load_test_schema(R"({"type": "array"})");
  SchemaNode y = load_test_schema(R"({"type": "array"})");
  y.mutable_object().array->items->location = "#/items";
  EXPECT_FALSE(x == y);
  EXPECT_TRUE(schema_nodes_equivalent(x, y));
}

TEST(SchemaEquality, NanBoundsEqualNothing) {
  SchemaObject o;
  o.number = NumberKeywords{};
  o.number->minimum = std::numeric_limits<double>::quiet_NaN();
  const SchemaNode a = SchemaNode::new_object("#", o);
  const SchemaNode b = SchemaNode::new_object("#", o);
  EXPECT_FALSE(schema_nodes_equivalent(a, b));
  EXPECT_FALSE(a == b);
}

TEST(SchemaEquality, GroupComparisons) {
  const ObjectKeywords def_object;
  const StringKeywords def_string;
  const ArrayKeywords def_array;
  const NumberKeywords def_number;
  EXPECT_TRUE(object_keywords_equal(nullptr, nullptr));
  EXPECT_FALSE(object_keywords_equal(&def_object, nullptr));
  EXPECT_FALSE(object_keywords_equal(nullptr, &def_object));
  EXPECT_TRUE(object_keywords_equal(&def_object, &def_object));
  EXPECT_TRUE(string_keywords_equal(nullptr, nullptr));
  EXPECT_FALSE(string_keywords_equal(&def_string, nullptr));
  EXPECT_TRUE(string_keywords_equal(&def_string, &def_string));
  EXPECT_FALSE(array_keywords_equal(nullptr, def_array));
  EXPECT_FALSE(number_keywords_equal(nullptr, def_number));
  EXPECT_TRUE(array_keywords_equal(&def_array, def_array));
  EXPECT_TRUE(number_keywords_equal(&def_number, def_number));

  // The loader's default records equal the default-constructed ones; the
  // implicit items node is equivalent to an explicit true anywhere.
  const SchemaNode arr = load_test_schema(R"({"type": "array", "items": true})", "#/p");
  EXPECT_TRUE(array_keywords_equal(arr.object().array, def_array));
  const SchemaNode obj = load_test_schema(R"({"type": "object", "required": ["b", "a"]})");
  ObjectKeywords ab;
  ab.required = {"a", "b"};
  ab.required_order = {"a", "b"};
  EXPECT_TRUE(object_keywords_equal(obj.object().object, std::optional<ObjectKeywords>(ab)));
  const SchemaNode str = load_test_schema(R"({"type": "string", "format": "date"})");
  EXPECT_FALSE(string_keywords_equal(str.object().string, std::optional<StringKeywords>()));
  EXPECT_FALSE(
      string_keywords_equal(str.object().string, std::optional<StringKeywords>(def_string)));
  const SchemaNode num = load_test_schema(R"({"minimum": 1})");
  EXPECT_FALSE(number_keywords_equal(num.object().number, def_number));
}

TEST(SchemaEquality, JsonValues) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case kCases[] = {
      {"null", "null", true},       {"null", "false", false},     {"true", "true", true},
      {"true", "false", false},     {"1", "1", true},             {"1", "1.0", false},
      {"-1", "-1", true},           {"-1", "-1.0", false},        {"0.5", "5e-1", true},
      {"0", "-0", false},           {"0.0", "-0.0", true},        {"\"\"", "[]", false},
      {"[]", "{}", false},          {"[1,[2]]", "[1,[2]]", true}, {"[1,[2]]", "[1,[2.0]]", false},
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551616", "18446744073709551616.0", true},
  };
  for (const Case& c : kCases) {
    const base::JsonValue a = parse_test_json(c.a);
    const base::JsonValue b = parse_test_json(c.b);
    EXPECT_EQ(json_values_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

// The total order of string keyword records: field by field, absent before
// present, strings by unsigned bytes with a proper prefix first.
TEST(SchemaEquality, StringKeywordsOrder) {
  auto rec = [](std::uint64_t min, std::optional<std::uint64_t> max,
                std::optional<std::string> pattern, std::optional<std::string> format) {
    StringKeywords k;
    k.min_length = min;
    k.max_length = max;
    k.pattern = std::move(pattern);
    k.format = std::move(format);
    return k;
  };
  // Ascending, each strictly before the next.
  const std::vector<StringKeywords> kAscending = {
      rec(0, std::nullopt, std::nullopt, std::nullopt),
      rec(0, std::nullopt, std::nullopt, ""),
      rec(0, std::nullopt, std::nullopt, "date"),
      rec(0, std::nullopt, "", std::nullopt),
      rec(0, std::nullopt, "a", "z"),
      rec(0, std::nullopt, "ab", std::nullopt),
      rec(0, std::nullopt, "b", std::nullopt),
      rec(0, std::nullopt, "\x7f", std::nullopt),
      rec(0, std::nullopt, "\xc3\xa9", std::nullopt),  // bytes >= 0x80 after ASCII
      rec(0, 0, std::nullopt, std::nullopt),
      rec(0, 5, std::nullopt, std::nullopt),
      rec(1, std::nullopt, std::nullopt, std::nullopt),
      rec(1, 0, "a", std::nullopt),
  };
  for (std::size_t i = 0; i < kAscending.size(); ++i) {
    for (std::size_t j = 0; j < kAscending.size(); ++j) {
      EXPECT_EQ(kAscending[i] < kAscending[j], i < j) << i << " " << j;
      EXPECT_EQ(kAscending[i] == kAscending[j], i == j) << i << " " << j;
      EXPECT_EQ(string_keywords_equal(&kAscending[i], &kAscending[j]), i == j);
    }
  }
  // An ordered set built from a shuffled list collapses equal records and
  // iterates in this order.
  std::vector<StringKeywords> shuffled(kAscending.rbegin(), kAscending.rend());
  shuffled.push_back(kAscending[3]);
  const std::set<StringKeywords> set(shuffled.begin(), shuffled.end());
  ASSERT_EQ(set.size(), kAscending.size());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), kAscending.begin()));
}

// Random schema texts (fixed seed) over most keywords.
class SchemaGen {
 public:
  explicit SchemaGen(std::uint32_t seed) : rng_(seed) {}

  std::string schema(int depth) {
    const int r = pick(depth <= 0 ? 3 : 12);
    switch (r) {
      case 0:
        return pick(2) ? "true" : "false";
      case 1:
        return R"({"$ref": "#/$defs/d)" + std::to_string(pick(3)) + "\"}";
      case 2:
        return R"({"type": ")" + type_name() + "\"}";
      default:
        break;
    }
    std::vector<std::string> members;
    if (pick(3) == 0) members.push_back(R"("type": [")" + type_name() + R"(", ")" + type_name() + "\"]");
    if (pick(5) == 0) members.push_back(R"("const": )" + json_value());
    if (pick(5) == 0) members.push_back(R"("enum": [)" + json_value() + ", " + json_value() + "]");
    if (pick(4) == 0) {
      members.push_back(R"("properties": {"a": )" + schema(depth - 1) + R"(, "b~/": )" +
                        schema(depth - 1) + "}");
    }
    if (pick(4) == 0) members.push_back(R"("required": ["b~/", "a"])");
    if (pick(5) == 0) members.push_back(R"("additionalProperties": )" + schema(depth - 1));
    if (pick(6) == 0) members.push_back(R"("patternProperties": {"^x": )" + schema(depth - 1) + "}");
    if (pick(6) == 0) members.push_back(R"("propertyNames": {"maxLength": 4})");
    if (pick(4) == 0) members.push_back(R"("items": )" + schema(depth - 1));
    if (pick(6) == 0) members.push_back(R"("prefixItems": [)" + schema(depth - 1) + "]");
    if (pick(4) == 0) members.push_back(R"("minLength": )" + std::to_string(pick(4)));
    if (pick(5) == 0) members.push_back(R"("pattern": "^a)" + std::to_string(pick(3)) + "\"");
    if (pick(4) == 0) members.push_back(R"("minimum": )" + std::to_string(pick(5)) + ".5");
    if (pick(6) == 0) members.push_back(R"("exclusiveMaximum": 9)");
    if (pick(4) == 0) {
      members.push_back(R"("anyOf": [)" + schema(depth - 1) + ", " + schema(depth - 1) + "]");
    }
    if (pick(5) == 0) members.push_back(R"("allOf": [)" + schema(depth - 1) + "]");
    if (pick(6) == 0) members.push_back(R"("not": )" + schema(depth - 1));
    if (pick(4) == 0) members.push_back(R"("title": "ignored")");
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
    return out + "}";
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::string type_name() {
    static const char* const kNames[] = {"null", "boolean", "object", "array",
                                         "string", "number", "integer"};
    return kNames[pick(7)];
  }
  std::string json_value() {
    static const char* const kValues[] = {"null", "1", "1.0", "-2", "\"s\"", "[1, {\"k\": []}]",
                                          R"({"b": 1, "a": 2})", "true"};
    return kValues[pick(8)];
  }
  std::mt19937 rng_;
};

// Properties that tie the relations together, over random schemas: a copy is
// structurally equal; the same text at two places is equivalent but not
// structurally equal, and its relative copies and memo keys agree; a schema
// with one more kept keyword is neither.
TEST(SchemaEquality, RandomSchemasAgreeAcrossRelations) {
  SchemaGen gen(20250101);
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = gen.schema(3);
    const base::JsonValue value = parse_test_json(text);
    auto at_a = load_schema_node(value, "#/properties/a");
    ASSERT_TRUE(at_a) << text;
    auto at_b = load_schema_node(value, "#/$defs/b");
    ASSERT_TRUE(at_b) << text;
    ++checked;
    const SchemaNode copy = *at_a;
    EXPECT_TRUE(copy == *at_a) << text;
    EXPECT_FALSE(*at_a == *at_b) << text;
    EXPECT_TRUE(schema_nodes_equivalent(*at_a, *at_b)) << text;
    EXPECT_TRUE(relative_schema_copy(*at_a) == relative_schema_copy(*at_b)) << text;
    const StructuralMemoKey ka = make_structural_memo_key(*at_a, 1, {});
    const StructuralMemoKey kb = make_structural_memo_key(*at_b, 1, {});
    EXPECT_TRUE(ka == kb) << text;
    EXPECT_EQ(*encode_structural_memo_key(ka), *encode_structural_memo_key(kb)) << text;

    // One more kept keyword at the top, which no generated schema uses.
    if (text.front() == '{') {
      std::string more = text;
      more.insert(1, R"("multipleOf": 0.125)" + std::string(text.size() > 2 ? ", " : ""));
      const base::JsonValue v2 = parse_test_json(more);
      auto changed = load_schema_node(v2, "#/properties/a");
      ASSERT_TRUE(changed) << more;
      EXPECT_FALSE(*changed == *at_a) << more;
      EXPECT_FALSE(schema_nodes_equivalent(*changed, *at_a)) << more;
      EXPECT_FALSE(make_structural_memo_key(*changed, 1, {}) == ka) << more;
    }
  }
  EXPECT_EQ(checked, 400);
}

// Equality of deep trees walks a work list: no stack depth per level.
TEST(SchemaEquality, DeepTrees) {
  auto chain = [](std::size_t levels, double leaf_minimum) {
    SchemaObject leaf;
    leaf.number = NumberKeywords{};
    leaf.number->minimum = leaf_minimum;
    SchemaNode n = SchemaNode::new_object("#", std::move(leaf));
    for (std::size_t i = 0; i < levels; ++i) {
      SchemaObject o;
      o.not_schema.emplace(std::move(n));
      n = SchemaNode::new_object("#", std::move(o));
    }
    return n;
  };
  const SchemaNode a = chain(100000, 1);
  const SchemaNode b = chain(100000, 1);
  const SchemaNode c = chain(100000, 2);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(schema_nodes_equivalent(a, b));
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(schema_nodes_equivalent(a, c));
}

}  // namespace
}  // namespace quorvel::json_schema
