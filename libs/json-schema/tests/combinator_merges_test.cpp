// Tables for the combinator predicates, the allOf branch rewrites and the
// allOf merges: schemas in, classification or merged schema out. Expected
// schemas are written as JSON and compared by structural equivalence
// (locations ignored), the result's own location separately.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/discriminated_objects.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_loader.hpp"

namespace quorvel::json_schema {
namespace {

SchemaNode load(std::string_view text) {
  auto json = base::parse_json_value(text);
  if (!json.has_value()) {
    ADD_FAILURE() << "bad JSON in table: " << text;
    return SchemaNode();
  }
  auto node = load_schema_node(*json, "#");
  if (!node.has_value()) {
    ADD_FAILURE() << "schema did not load: " << text << ": " << node.error().message();
    return SchemaNode();
  }
  return std::move(*node);
}

// A JSON array of schemas -> the branch list.
std::vector<SchemaNode> load_list(std::string_view text) {
  auto json = base::parse_json_value(text);
  std::vector<SchemaNode> out;
  if (!json.has_value() || !json->is_array()) {
    ADD_FAILURE() << "bad branch list: " << text;
    return out;
  }
  for (const base::JsonValue& v : *json->as_array()) {
    auto node = load_schema_node(v, "#/allOf");
    if (!node.has_value()) {
      ADD_FAILURE() << node.error().message();
      continue;
    }
    out.push_back(std::move(*node));
  }
  return out;
}

// Expected result of a merge: absent (""), a False node ("false@<location>"),
// or a schema (JSON text) at `location`.
struct MergeRow {
  std::string branches;
  std::string expected;
  std::string location;
};

void expect_merge(const std::optional<SchemaNode>& got, const MergeRow& row) {
  SCOPED_TRACE(row.branches);
  if (row.expected.empty()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->location, row.location);
  if (row.expected == "false") {
    EXPECT_TRUE(got->is_false());
    return;
  }
  SchemaNode want = load(row.expected);
  // The loader gives a record whose type names string (object) a default
  // string (object) group; a merged node built without one is the same
  // schema.
  if (want.is_object() && got->is_object()) {
    SchemaObject& w = want.mutable_object();
    if (!got->object().string && w.string && *w.string == StringKeywords{}) w.string.reset();
    static const ObjectKeywords kDefaultObject;
    if (!got->object().object && w.object && object_keywords_equal(&*w.object, &kDefaultObject)) {
      w.object.reset();
    }
  }
  EXPECT_TRUE(schema_nodes_equivalent(*got, want)) << "expected " << row.expected;
}

// ---- Predicates ----------------------------------------------------------------------------

TEST(CombinatorPredicates, ObjectShapeTests) {
  struct Row {
    std::string schema;
    bool pure_object, object_like, closed;
    std::optional<std::string> single_key, bare_single_key;
  };
  const std::vector<Row> rows = {
      {R"({"type": "object", "properties": {"a": {}}})", true, true, false, {}, {}},
      {R"({"type": "object", "properties": {"a": {}}, "not": {"required": ["b"]}})", false, true,
       false, {}, {}},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", true, true, true, {}, {}},
      {R"({"properties": {"a": {}}, "additionalProperties": false, "required": ["a"]})", true, true,
       false, {}, {}},
      {R"({"additionalProperties": false})", true, true, false, {}, {}},
      {R"({"required": ["a"]})", true, true, false, "a", "a"},
      {R"({"required": ["a"], "properties": {"a": {}}})", true, true, false, "a", {}},
      {R"({"required": ["a"], "additionalProperties": false})", true, true, false, {}, {}},
      {R"({"required": ["a", "b"]})", true, true, false, {}, {}},
      {R"({"required": ["a"], "not": {}})", false, true, false, {}, "a"},
      {R"({"type": ["object", "null"], "required": ["a"]})", false, false, false, {}, {}},
      {R"({"required": ["a"], "minLength": 2})", false, true, false, {}, {}},
      {R"({"required": ["a"], "const": 1})", false, false, false, {}, {}},
      {R"({"type": "string"})", false, false, false, {}, {}},
      {R"(true)", false, false, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.schema);
    SchemaNode n = load(row.schema);
    EXPECT_EQ(pure_object_schema(n) != nullptr, row.pure_object);
    EXPECT_EQ(object_like_keywords(n) != nullptr, row.object_like);
    EXPECT_EQ(closed_object_keywords(n) != nullptr, row.closed);
    EXPECT_EQ(single_required_key(n), row.single_key);
    EXPECT_EQ(bare_single_required_key(n), row.bare_single_key);
  }
}

TEST(CombinatorPredicates, StringTests) {
  struct Row {
    std::string schema;
    bool pure_string, unconstrained;
    std::optional<std::string> constant, pinned;
  };
  const std::vector<Row> rows = {
      {R"({"type": "string"})", true, true, {}, {}},
      {R"({"type": "string", "minLength": 0})", true, true, {}, {}},
      {R"({"type": "string", "minLength": 1})", true, false, {}, {}},
      {R"({})", false, false, {}, {}},
      {R"({"minLength": 1})", false, false, {}, {}},
      {R"({"type": []})", false, true, {}, {}},
      {R"({"const": "x"})", false, false, "x", "x"},
      {R"({"enum": ["x"]})", false, false, "x", "x"},
      {R"({"enum": ["x", "y"]})", false, false, {}, {}},
      {R"({"const": 1})", false, false, {}, {}},
      // The loader gives a record typed string a (default) string group.
      {R"({"type": "string", "const": "x"})", false, false, {}, "x"},
      {R"({"type": "string", "maxLength": 3, "const": "x"})", false, false, {}, {}},
      {R"({"type": "integer", "const": "x"})", false, false, {}, {}},
      {R"({"allOf": [{"type": "string"}, {"const": "x"}]})", false, false, {}, "x"},
      {R"({"allOf": [{"const": "x"}, {"const": "y"}]})", false, false, {}, {}},
      {R"({"allOf": [{"const": "x"}, {"enum": ["x"]}]})", false, false, {}, "x"},
      {R"({"allOf": [{"type": "string"}]})", false, false, {}, {}},
      {R"({"allOf": [{"const": "x"}, {"minLength": 1}]})", false, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.schema);
    SchemaNode n = load(row.schema);
    EXPECT_EQ(n.is_object() && pure_string_keywords(n.object()) != nullptr, row.pure_string);
    EXPECT_EQ(is_unconstrained_string_schema(n), row.unconstrained);
    EXPECT_EQ(string_constant(n), row.constant);
    EXPECT_EQ(pinned_string_constant(n), row.pinned);
  }
}

TEST(CombinatorPredicates, KindCodes) {
  const std::vector<std::pair<std::string, int>> rows = {
      {R"({"type": "integer"})", 6},
      {R"({"type": "integer", "minimum": 1})", 6},
      {R"({"type": "number"})", 5},
      {R"({"type": "string", "maxLength": 1})", 4},
      {R"({"type": "boolean"})", 1},
      {R"({"const": true})", 1},
      {R"({"const": 2})", 6},
      {R"({"const": 2.5})", 5},
      {R"({"const": "s"})", 4},
      {R"({"const": null})", 255},
      {R"({"type": ["string", "null"]})", 255},
      {R"({"type": []})", 8},
      {R"({"type": "object", "properties": {"a": {}}})", 8},
      {R"({"type": "array"})", 7},
      {R"({"type": "null"})", 9},
      {R"({"type": "integer", "anyOf": [{}]})", 255},
      {R"({})", 255},
      {R"(false)", 255},
  };
  for (const auto& [schema, code] : rows) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(schema_kind_code(load(schema)), code);
  }
  EXPECT_EQ(const_value_kind(base::JsonValue::null()), 255);
  EXPECT_EQ(const_value_kind(base::JsonValue::array()), 255);
  EXPECT_EQ(const_value_kind(base::JsonValue::i64(-3)), 6);
  EXPECT_EQ(const_value_kind(base::JsonValue::f64(0.5)), 5);
}

TEST(CombinatorPredicates, ContainsRefAndIdentity) {
  EXPECT_FALSE(contains_ref(load(R"({"properties": {"a": {"$ref": "#/x"}}})")));
  EXPECT_TRUE(contains_ref(load(R"({"not": {"anyOf": [{}, {"$ref": "#/x"}]}})")));
  EXPECT_TRUE(contains_ref(load(R"({"oneOf": [{"allOf": [{"$ref": "#"}]}]})")));
  EXPECT_FALSE(contains_ref(load(R"({"items": {"$ref": "#"}})")));
  EXPECT_TRUE(contains_ref(load(R"({"$ref": "#/a"})")));

  SchemaNode a = load(R"({"type": "string"})");
  SchemaNode b = load(R"({"type": "integer"})");
  EXPECT_EQ(*schema_identity_key(a), "loc:#");
  EXPECT_EQ(*schema_identity_key(a), *schema_identity_key(b));
  EXPECT_EQ(*schema_identity_key(SchemaNode::new_ref("#/p", "#/definitions/x")),
            "ref:#/definitions/x");
  auto bad = schema_identity_key(SchemaNode::new_ref("#/p", "other.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "only local JSON pointer $ref values are supported, got other.json");

  EXPECT_TRUE(all_distinct({"a", "b", "c"}));
  EXPECT_FALSE(all_distinct({"a", "b", "a"}));
  EXPECT_TRUE(all_distinct({}));
}

// ---- Siblings and rewrites --------------------------------------------------------------

TEST(CombinatorRewrites, SiblingsAndFlattening) {
  SchemaNode with = load(R"({"anyOf": [{}], "required": ["a"]})");
  std::optional<SchemaNode> s = combinator_siblings_node(with.object());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->location, "<combinator-siblings>");
  EXPECT_TRUE(schema_nodes_equivalent(*s, load(R"({"required": ["a"]})")));
  EXPECT_FALSE(combinator_siblings_node(load(R"({"anyOf": [{}]})").object()).has_value());

  std::vector<SchemaNode> flat = flatten_all_of_branches(
      load_list(R"([{"const": 1}, {"allOf": [{"const": 2}, {"allOf": [{"const": 3}]}]},
                    {"allOf": [{"const": 4}], "minLength": 1},
                    {"allOf": [{"const": 5}], "anyOf": [{"const": 5}]}])"));
  ASSERT_EQ(flat.size(), 5u);
  EXPECT_TRUE(schema_nodes_equivalent(flat[0], load(R"({"const": 1})")));
  EXPECT_TRUE(schema_nodes_equivalent(flat[1], load(R"({"const": 2})")));
  EXPECT_TRUE(schema_nodes_equivalent(flat[2], load(R"({"const": 3})")));
  // Wrappers with other keywords (here minLength, or an anyOf) stay whole.
  EXPECT_TRUE(schema_nodes_equivalent(flat[3], load(R"({"allOf": [{"const": 4}], "minLength": 1})")));
  EXPECT_TRUE(flat[4].object().any_of.size() == 1);
}

TEST(CombinatorRewrites, TypeNarrowing) {
  auto narrowed = narrow_all_of_types(
      load_list(R"([{"type": ["string", "null"]}, {"type": ["string", "integer"]}])"));
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(narrowed->size(), 2u);
  EXPECT_FALSE(narrow_all_of_types(load_list(R"([{"type": "string"}, {"type": "integer"}])")));
  auto dropped = narrow_all_of_types(load_list(R"([{"type": "string"}, {"minimum": 1}])"));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->size(), 1u);
  auto kept = narrow_all_of_types(load_list(R"([{"type": "integer"}, {"minimum": 1}])"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);

  SchemaNode n = load(R"({"type": "integer", "minimum": 1, "minLength": 2, "properties": {}})");
  prune_groups_excluded_by_type(n.mutable_object());
  EXPECT_TRUE(n.object().number.has_value());
  EXPECT_FALSE(n.object().string.has_value());
  EXPECT_FALSE(n.object().object.has_value());
  SchemaNode untyped = load(R"({"minimum": 1, "minLength": 2})");
  prune_groups_excluded_by_type(untyped.mutable_object());
  EXPECT_TRUE(untyped.object().number && untyped.object().string);

  auto strings = drop_redundant_plain_strings(
      load_list(R"([{"type": "string"}, {"type": "string", "pattern": "^a"}])"));
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_TRUE(strings[0].object().string->pattern.has_value());
  EXPECT_EQ(drop_redundant_plain_strings(load_list(R"([{"type": "string"}, {"type": "integer"}])"))
                .size(),
            2u);
}

TEST(CombinatorRewrites, LexicalExpressions) {
  using grammar::GrammarExpr;
  std::vector<grammar::NamedRule> rules;
  rules.push_back({"term_a", GrammarExpr::literal("a"), /*terminal=*/true, false});
  rules.push_back({"self", GrammarExpr::ref("self"), true, false});
  rules.push_back({"value_rule", GrammarExpr::literal("b"), /*terminal=*/false, false});
  rules.push_back({"to_value", GrammarExpr::ref("value_rule"), true, false});
  EXPECT_TRUE(is_lexical_expression(GrammarExpr::ref("JSON_STRING"), rules));
  EXPECT_TRUE(is_lexical_expression(GrammarExpr::ref("term_a"), rules));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::ref("self"), rules));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::ref("value_rule"), rules));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::ref("to_value"), rules));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::ref("nowhere"), rules));
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::literal("\""));
  items.push_back(GrammarExpr::ref("term_a"));
  EXPECT_TRUE(is_lexical_expression(GrammarExpr::sequence(items), rules));
  items.push_back(GrammarExpr::ref("json_object"));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::choice(items), rules));
  EXPECT_TRUE(is_lexical_expression(
      GrammarExpr::intersect(GrammarExpr::regex("a+"), GrammarExpr::ref("JSON_STRING")), rules));
  EXPECT_FALSE(is_lexical_expression(GrammarExpr::token(3), rules));
}

// ---- Object-like merge -----------------------------------------------------------------------

TEST(AllOfMerge, ObjectLike) {
  const std::vector<MergeRow> rows = {
      {R"([{"type": "object", "properties": {"a": {}}, "required": ["a"]},
           {"properties": {"b": {}}}])",
       R"({"type": "object", "properties": {"a": {}, "b": {}}, "required": ["a"]})",
       "<merged-allOf-object-like>"},
      {R"([{"properties": {"a": {}}}, {"properties": {"b": {}}}])",
       R"({"properties": {"a": {}, "b": {}}})", "<merged-allOf-object-like>"},
      {R"([{"type": "object"}])", R"({"type": "object", "properties": {}})",
       "<merged-allOf-object-like>"},
      {R"([{"properties": {"a": {}}, "additionalProperties": false},
           {"properties": {"b": {}}, "required": ["b"], "additionalProperties": false}])",
       "false", "<merged-allOf-object-like:closed-required-conflict>"},
      {R"([{"properties": {"a": {}}, "additionalProperties": false},
           {"properties": {"b": {}}, "required": ["b"]}])",
       R"({"properties": {"a": {}, "b": {}}, "required": ["b"], "additionalProperties": false})",
       "<merged-allOf-object-like>"},
      {R"([true, {"properties": {"a": {}}}])", "", ""},
      {R"([{"$ref": "#/x"}, {"properties": {"a": {}}}])", "", ""},
      {R"([{"type": "string"}, {"properties": {"a": {}}}])", "", ""},
      // String keywords beside the object keywords are dropped by the object form.
      {R"([{"properties": {"a": {}}, "minLength": 3}])", R"({"properties": {"a": {}}})",
       "<merged-allOf-object-like>"},
      // A nested allOf merges first; its node takes part in the outer merge.
      {R"([{"allOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]},
           {"properties": {"c": {}}}])",
       R"({"properties": {"a": {}, "b": {}, "c": {}}})", "<merged-allOf-object-like>"},
      // A nested contradiction declines the outer merge.
      {R"([{"allOf": [{"properties": {"a": {}}, "additionalProperties": false},
                      {"required": ["z"], "properties": {}, "additionalProperties": false}]},
           {"properties": {"c": {}}}])",
       "", ""},
      // A `not` cannot be kept by the object form: no merge.
      {R"([{"properties": {"a": {}}, "not": {"required": ["a"]}}, {"properties": {"b": {}}}])", "",
       ""},
      {R"([])", "", ""},
  };
  for (const MergeRow& row : rows) expect_merge(merge_all_of(load_list(row.branches)), row);

  // An empty type list is a bare object branch without an object group:
  // the result names object and has no group either.
  std::optional<SchemaNode> bare = merge_all_of(load_list(R"([{"type": []}])"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->location, "<merged-allOf-object-like>");
  EXPECT_EQ(bare->object().type, std::vector<JsonType>{JsonType::kObject});
  EXPECT_FALSE(bare->object().object.has_value());
  EXPECT_TRUE(bare->object().combinator_siblings().string == std::nullopt);
}

TEST(AllOfMerge, ObjectKeywordGroups) {
  auto group_of = [](std::string_view text) {
    SchemaNode n = load(text);
    if (!n.is_object() || !n.object().object) {
      ADD_FAILURE() << "no object group: " << text;
      return ObjectKeywords{};
    }
    return *n.object().object;
  };
  auto merge = [&](std::string_view a, std::string_view b) {
    return merge_object_keywords(group_of(a), group_of(b));
  };
  auto same = [](const ObjectKeywords& got, const ObjectKeywords& want) {
    return object_keywords_equal(&got, &want);
  };
  EXPECT_TRUE(same(merge(R"({"minProperties": 2, "maxProperties": 5})",
                         R"({"minProperties": 3, "maxProperties": 4})"),
                   group_of(R"({"minProperties": 3, "maxProperties": 4})")));
  EXPECT_EQ(merge(R"({"minProperties": 1})", R"({"type": "object", "maxProperties": 4})").max_properties, 4u);
  ObjectKeywords req = merge(R"({"required": ["a", "b"]})", R"({"required": ["b", "c"]})");
  EXPECT_EQ(req.required_order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(req.required, (std::set<std::string>{"a", "b", "c"}));
  ObjectKeywords dep = merge(R"({"type": "object", "dependentRequired": {"a": ["b"]}})",
                             R"({"type": "object", "dependentRequired": {"a": ["c"], "d": ["e"]}})");
  EXPECT_EQ(dep.dependent_required,
            (std::map<std::string, std::set<std::string>>{{"a", {"b", "c"}}, {"d", {"e"}}}));

  // Shared property names.
  EXPECT_TRUE(same(merge(R"({"properties": {"p": true}})",
                         R"({"properties": {"p": {"type": "string"}}})"),
                   group_of(R"({"properties": {"p": {"type": "string"}}})")));
  EXPECT_TRUE(same(merge(R"({"properties": {"p": {"type": "object"}}})",
                         R"({"properties": {"p": {"type": "string"}}})"),
                   group_of(R"({"properties": {"p": {"type": "string"}}})")));
  EXPECT_TRUE(same(merge(R"({"properties": {"p": {"type": "string"}}})",
                         R"({"properties": {"p": true}})"),
                   group_of(R"({"properties": {"p": {"type": "string"}}})")));
  ObjectKeywords both = merge(R"({"properties": {"p": {}, "q": {}}})",
                              R"({"properties": {"r": {}, "p": {"type": "string"}}})");
  ASSERT_EQ(both.properties.size(), 3u);
  EXPECT_EQ(both.properties[0].name, "p");
  EXPECT_EQ(both.properties[0].schema.location, "<merged-allOf-property>");
  EXPECT_TRUE(schema_nodes_equivalent(both.properties[0].schema,
                                      load(R"({"allOf": [{}, {"type": "string"}]})")));
  EXPECT_EQ(both.properties[1].name, "q");
  EXPECT_EQ(both.properties[2].name, "r");

  ObjectKeywords pat = merge(R"({"patternProperties": {"^a": {}}})",
                             R"({"patternProperties": {"^a": {"type": "string"}}})");
  ASSERT_EQ(pat.pattern_properties.size(), 2u);
  EXPECT_TRUE(schema_nodes_equivalent(pat.pattern_properties[0].schema, load("{}")));

  // additionalProperties.
  EXPECT_TRUE(merge(R"({"additionalProperties": false})", R"({"additionalProperties": {}})")
                  .additional_properties.is_forbidden());
  EXPECT_TRUE(merge(R"({"properties": {}})", R"({"additionalProperties": false})")
                  .additional_properties.is_forbidden());
  ObjectKeywords two = merge(R"({"additionalProperties": {"type": "string"}})",
                             R"({"additionalProperties": {"minLength": 1}})");
  ASSERT_TRUE(two.additional_properties.is_schema());
  EXPECT_TRUE(schema_nodes_equivalent(
      *two.additional_properties.schema_if(),
      load(R"({"allOf": [{"type": "string"}, {"minLength": 1}]})")));
  EXPECT_TRUE(merge(R"({"additionalProperties": {"type": "string"}})", R"({"properties": {}})")
                  .additional_properties.is_schema());

  // propertyNames of both groups hold together.
  ObjectKeywords names = merge(R"({"propertyNames": {"maxLength": 3}})",
                               R"({"propertyNames": {"pattern": "^a"}})");
  ASSERT_TRUE(names.property_names.has_value());
  EXPECT_TRUE(schema_nodes_equivalent(*names.property_names,
                                      load(R"({"allOf": [{"maxLength": 3}, {"pattern": "^a"}]})")));
  EXPECT_TRUE(merge(R"({"properties": {}})", R"({"propertyNames": {"maxLength": 3}})")
                  .property_names.has_value());
}

TEST(AllOfMerge, PropertyNodeHelpers) {
  EXPECT_TRUE(is_bare_object_schema(load(R"({"type": "object"})")));
  EXPECT_TRUE(is_bare_object_schema(load(R"({"type": []})")));
  EXPECT_FALSE(is_bare_object_schema(load(R"({})")));
  EXPECT_FALSE(is_bare_object_schema(load(R"({"type": "object", "minProperties": 1})")));
  EXPECT_FALSE(is_bare_object_schema(load(R"({"type": "object", "not": {}})")));
  EXPECT_TRUE(is_unconstrained_schema(load("true")));
  EXPECT_FALSE(is_unconstrained_schema(load("{}")));
  EXPECT_FALSE(is_unconstrained_schema(load("false")));

  SchemaNode restricted = intersect_with_optional_schema(load(R"({"properties": {"a": {}}})"),
                                                         load(R"({"type": "object"})"));
  EXPECT_TRUE(schema_nodes_equivalent(restricted,
                                      load(R"({"type": "object", "properties": {"a": {}}})")));
  SchemaNode paired = intersect_with_optional_schema(load(R"({"properties": {"a": {}}})"),
                                                     load(R"({"minLength": 1})"));
  EXPECT_EQ(paired.location, "<merged-allOf-property>");
  EXPECT_TRUE(schema_nodes_equivalent(
      paired, load(R"({"allOf": [{"minLength": 1}, {"properties": {"a": {}}}]})")));
  EXPECT_FALSE(restrict_to_object_type(load(R"({"type": "string", "properties": {}})")));
  auto r = restrict_to_object_type(load(R"({"allOf": [{}]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->object().type, std::vector<JsonType>{JsonType::kObject});
  EXPECT_EQ(r->object().all_of.size(), 1u);
  EXPECT_FALSE(r->object().object.has_value());
}

TEST(AllOfMerge, FixedObjectKeywords) {
  EXPECT_FALSE(fixed_object_keywords(load(R"({"properties": {"a": {}}, "required": ["a", "b"]})")));
  auto merged = fixed_object_keywords(
      load(R"({"allOf": [{"properties": {"a": {}}}, {"required": ["a"], "properties": {}}]})"));
  ASSERT_TRUE(merged.has_value());
  ObjectKeywords want = *load(R"({"properties": {"a": {}}, "required": ["a"]})").object().object;
  EXPECT_TRUE(object_keywords_equal(&*merged, &want));
  EXPECT_FALSE(fixed_object_keywords(load(R"({"properties": {"a": {}}, "minProperties": 1})")));
  EXPECT_FALSE(fixed_object_keywords(load(R"({"properties": {"a": {}}, "anyOf": [{}]})")));
  EXPECT_TRUE(fixed_object_keywords(load(R"({"properties": {"a": {}}, "additionalProperties": false})")));
}

// ---- String literal, string-like and array-like merges ------------------------------------

TEST(AllOfMerge, FiniteStringLiterals) {
  const std::vector<MergeRow> rows = {
      {R"([{"enum": ["a", "bb", "ccc"]}, {"minLength": 2}])",
       R"({"type": "string", "enum": ["bb", "ccc"]})", "<merged-allOf-finite-string-literals>"},
      {R"([{"enum": ["a", "b"]}, {"pattern": "^b$"}])", R"({"type": "string", "enum": ["b"]})",
       "<merged-allOf-finite-string-literals:singleton>"},
      {R"([{"enum": ["a", "b", "c"]}, {"pattern": "^[ab]$"}, {"maxLength": 5}])",
       R"({"type": "string", "enum": ["a", "b"]})", "<merged-allOf-finite-string-literals>"},
      {R"([{"enum": ["a", "b"]}, {"maxLength": 0}])", "false",
       "<merged-allOf-finite-string-literals:empty>"},
      {R"([{"const": "x"}, {"enum": ["x", "y"]}])", "", ""},
      {R"([{"enum": ["a", 1]}, {"minLength": 1}])", "", ""},
      // {"type": "string"} carries the loader's default string group.
      {R"([{"enum": ["a"]}, {"type": "string"}])", R"({"type": "string", "enum": ["a"]})",
       "<merged-allOf-finite-string-literals>"},
      {R"([{"anyOf": [{"const": "a"}, {"enum": ["b", "c"]}]}, {"maxLength": 1}])",
       R"({"type": "string", "enum": ["a", "b", "c"]})", "<merged-allOf-finite-string-literals>"},
      {R"([{"pattern": "^red$"}, {"enum": ["red", "blue"]}])",
       R"({"type": "string", "enum": ["red"]})", "<merged-allOf-finite-string-literals:singleton>"},
      {R"([{"enum": ["red", "blue"]}, {"pattern": "^red$"}])",
       R"({"type": "string", "enum": ["red"]})", "<merged-allOf-finite-string-literals:singleton>"},
      {R"([{"pattern": "^red$"}, {"enum": ["blue"]}])", "false",
       "<merged-allOf-finite-string-literals:empty-singleton>"},
      {R"([{"pattern": "^red$", "minLength": 1}, {"enum": ["red"]}])", "", ""},
      {R"([{"enum": ["a", "a", "b"]}, {"maxLength": 1}])",
       R"({"type": "string", "enum": ["a", "a", "b"]})", "<merged-allOf-finite-string-literals>"},
      // The literal branch's own string keywords filter too.
      {R"([{"enum": ["a", "bb"], "minLength": 2}, {"maxLength": 9}])",
       R"({"type": "string", "enum": ["bb"]})", "<merged-allOf-finite-string-literals>"},
  };
  for (const MergeRow& row : rows) {
    auto got = merge_all_of_finite_string_literals(load_list(row.branches));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expect_merge(*got, row);
  }
  auto bad = merge_all_of_finite_string_literals(load_list(R"([{"enum": ["a"]}, {"pattern": "("}])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("invalid string pattern", 0), 0u) << bad.error().message();

  EXPECT_FALSE(merge_literal_pattern_pair(load_list(R"([{"pattern": "^a$"}])")));
  EXPECT_FALSE(merge_literal_pattern_pair(
      load_list(R"([{"pattern": "^a$"}, {"enum": ["a"]}, {"enum": ["a"]}])")));
  auto wrapped = merge_wrapped_literal_pattern_pair(
      load(R"({"allOf": [{"pattern": "^a$"}, {"const": "a"}]})"));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->location, "<merged-allOf-finite-string-literals:singleton>");
  EXPECT_FALSE(merge_wrapped_literal_pattern_pair(
      load(R"({"type": "string", "allOf": [{"pattern": "^a$"}, {"const": "a"}]})")));
}

TEST(AllOfMerge, StringLike) {
  const std::vector<MergeRow> rows = {
      {R"([{"type": "string", "minLength": 2}, {"maxLength": 5}])",
       R"({"type": "string", "minLength": 2, "maxLength": 5})", "<merged-allOf-string-like>"},
      {R"([{"minLength": 5}, {"maxLength": 3}])", "false", "<merged-allOf-string-like:empty-length>"},
      {R"([{"pattern": "^a"}, {"pattern": "^a", "maxLength": 4}])",
       R"({"type": "string", "pattern": "^a", "maxLength": 4})", "<merged-allOf-string-like>"},
      {R"([{"pattern": "^a"}, {"pattern": "^b"}])", "", ""},
      {R"([{"format": "date"}, {"format": "email"}])", "", ""},
      {R"([{"type": ["string", "null"]}, {"maxLength": 3}, {"maxLength": 2}])",
       R"({"type": "string", "maxLength": 2})", "<merged-allOf-string-like>"},
      {R"([{"type": "integer"}, {"maxLength": 3}])", "", ""},
      {R"([{}, {"maxLength": 3}])", "", ""},
      {R"([{"enum": ["a"]}, {"maxLength": 3}])", "", ""},
      {R"([{"maxLength": 3, "not": {"const": "a"}}])", "", ""},
      {R"([])", "", ""},
  };
  for (const MergeRow& row : rows) expect_merge(merge_all_of_string_like(load_list(row.branches)), row);
}

TEST(AllOfMerge, ArrayLike) {
  const std::vector<MergeRow> rows = {
      {R"([{"type": "array", "items": {"type": "string"}}, {"minItems": 1}, {"maxItems": 3}])",
       R"({"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 3})",
       "<merged-allOf-array-like>"},
      {R"([{"minItems": 1}, {"maxItems": 3}])", "", ""},
      {R"([{"items": {"type": "string"}}, {"minItems": 1}])", "", ""},
      {R"([{"type": "array", "items": {}}, {"type": "array", "items": {"type": "string"}}])", "", ""},
      {R"([{"type": "array", "items": {}}, {"items": true, "minItems": 2}])",
       R"({"type": "array", "items": {}, "minItems": 2})", "<merged-allOf-array-like>"},
      {R"([{"type": "array", "items": {}, "maxItems": 1}, {"minItems": 2}])",
       R"({"type": "array", "items": {}, "minItems": 2, "maxItems": 1})", "<merged-allOf-array-like>"},
      {R"([{"type": "array", "items": {}}, {"minItems": 2, "not": {"maxItems": 3}}])", "", ""},
  };
  for (const MergeRow& row : rows) expect_merge(merge_all_of_array_like(load_list(row.branches)), row);
}

// ---- Discriminated object unions -----------------------------------------------------------

TEST(DiscriminatedObjects, SingleLevelMerge) {
  const std::string circle =
      R"({"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "number"}},
          "required": ["kind", "r"]})";
  const std::string square =
      R"({"type": "object", "properties": {"kind": {"const": "square"}, "r": {"type": "number"}},
          "required": ["kind", "r"]})";
  auto merged = merge_discriminated_objects(load_list("[" + circle + ", " + square + "]"));
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->properties.size(), 2u);
  EXPECT_EQ(merged->properties[0].name, "kind");
  const SchemaObject& tag = merged->properties[0].schema.object();
  EXPECT_EQ(tag.type, std::vector<JsonType>{JsonType::kString});
  ASSERT_TRUE(tag.enum_values.has_value());
  ASSERT_EQ(tag.enum_values->size(), 2u);
  EXPECT_EQ(*(*tag.enum_values)[0].as_string(), "circle");
  EXPECT_EQ(*(*tag.enum_values)[1].as_string(), "square");
  EXPECT_TRUE(schema_nodes_equivalent(merged->properties[1].schema, load(R"({"type": "number"})")));
  EXPECT_EQ(merged->required, (std::set<std::string>{"kind", "r"}));
  EXPECT_TRUE(branches_share_discriminator(load_list("[" + circle + ", " + square + "]")));
  EXPECT_FALSE(branches_share_discriminator(load_list("[" + circle + ", " + circle + "]")));

  // Optional tag: no discriminator.
  EXPECT_FALSE(merge_discriminated_objects(load_list(
      R"([{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}])")));
  // Two tag candidates.
  const std::string two_a = R"({"properties": {"k": {"const": "a"}, "m": {"const": "x"}}, "required": ["k", "m"]})";
  const std::string two_b = R"({"properties": {"k": {"const": "b"}, "m": {"const": "y"}}, "required": ["k", "m"]})";
  EXPECT_FALSE(merge_discriminated_objects(load_list("[" + two_a + ", " + two_b + "]")));
  EXPECT_FALSE(discriminator_property(*load(two_a).object().object).has_value());
  // Property order differs: not the same shape.
  EXPECT_FALSE(merge_discriminated_objects(load_list(
      R"([{"properties": {"k": {"const": "a"}, "r": {}}, "required": ["k"]},
          {"properties": {"r": {}, "k": {"const": "b"}}, "required": ["k"]}])")));
  auto d = discriminator_property(*load(circle).object().object);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, "kind");
  EXPECT_EQ(d->second, "circle");
}

TEST(DiscriminatedObjects, RecursiveMergeAndCompatibility) {
  auto groups = [](std::string_view list) {
    std::vector<ObjectKeywords> out;
    for (const SchemaNode& n : load_list(list)) out.push_back(*n.object().object);
    return out;
  };
  auto nested = merge_same_shape_objects(
      groups(R"([{"properties": {"shape": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}},
                  "required": ["shape"]},
                 {"properties": {"shape": {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}},
                  "required": ["shape"]}])"),
      /*by_constant=*/true);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->second, 1u);
  const SchemaNode& shape = nested->first.properties.at(0).schema;
  ASSERT_TRUE(shape.is_object() && shape.object().object);
  const SchemaObject& kind = shape.object().object->properties.at(0).schema.object();
  ASSERT_TRUE(kind.enum_values.has_value());
  ASSERT_EQ(kind.enum_values->size(), 2u);
  EXPECT_EQ(*(*kind.enum_values)[0].as_string(), "a");
  EXPECT_EQ(*(*kind.enum_values)[1].as_string(), "b");
  EXPECT_EQ(shape.object().type, std::vector<JsonType>{JsonType::kObject});
  // shape optional: the nested tag is not an enumeration.
  EXPECT_FALSE(merge_same_shape_objects(
      groups(R"([{"properties": {"shape": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}}},
                 {"properties": {"shape": {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}}}])"),
      true));
  // Two differing properties.
  EXPECT_FALSE(merge_same_shape_objects(
      groups(R"([{"properties": {"k": {"const": "a"}, "m": {"const": "x"}}, "required": ["k", "m"]},
                 {"properties": {"k": {"const": "b"}, "m": {"const": "y"}}, "required": ["k", "m"]}])"),
      true));

  EXPECT_FALSE(object_branches_compatible(
      load_list(R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"type": "integer"}}}])")));
  EXPECT_FALSE(object_branches_compatible(
      load_list(R"([{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"b": {}}}])")));
  EXPECT_TRUE(object_branches_compatible(
      load_list(R"([{"properties": {"a": {}}}, {"properties": {"a": {}, "b": {}}}, {"type": "object"}])")));
  EXPECT_TRUE(object_branches_compatible({}));
}

// ---- Depth ----------------------------------------------------------------------------------

// Nodes built by merges can nest deeper than any loaded document; every walk
// is bounded and declines instead of recursing without limit.
TEST(CombinatorDepth, DeepAllOfChainsDecline) {
  SchemaNode n = load(R"({"const": "x"})");
  for (int i = 0; i < 3000; ++i) {
    SchemaObject o;
    o.all_of.push_back(std::move(n));
    n = SchemaNode::new_object("#", std::move(o));
  }
  EXPECT_FALSE(pinned_string_constant(n).has_value());
  std::vector<SchemaNode> list;
  list.push_back(n);
  EXPECT_FALSE(merge_all_of(list).has_value());
  EXPECT_FALSE(contains_ref(n));
  std::vector<SchemaNode> flat = flatten_all_of_branches(list);
  EXPECT_EQ(flat.size(), 1u);
  EXPECT_FALSE(flat[0].object().all_of.empty());  // stopped at the nesting limit
  EXPECT_FALSE(merge_all_of_string_like(list).has_value());

  SchemaNode objects = load(R"({"properties": {"a": {}}})");
  for (int i = 0; i < 3000; ++i) {
    SchemaObject o;
    o.all_of.push_back(std::move(objects));
    objects = SchemaNode::new_object("#", std::move(o));
  }
  std::vector<SchemaNode> deep_objects;
  deep_objects.push_back(std::move(objects));
  EXPECT_FALSE(merge_all_of(deep_objects).has_value());
  EXPECT_FALSE(object_branches_compatible(deep_objects));
}

}  // namespace
}  // namespace quorvel::json_schema
