// The languages of allOf and oneOf schemas, checked on the produced grammar:
// tables of schemas with instances that must be accepted and rejected, the
// draft-4 cases of the JSON Schema Test Suite (fixture file), and the exact
// error texts of the allOf and oneOf lowerings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/json_schema/testing/scoped_env.hpp"

namespace quorvel::json_schema {
namespace {

using testing::expect_schema_languages;
using testing::SchemaCase;
using testing::SchemaLanguage;
using testing::schema_import_error;
using testing::ScopedEnv;

// oneOf keywords reach the oneOf lowering only when the import does not
// rewrite them into anyOf first.
constexpr const char* kCoerceSwitch = "QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF";

TEST(AllOfLanguage, Merges) {
  expect_schema_languages({
      // string-like
      {R"({"allOf": [{"type": "string", "minLength": 2}, {"maxLength": 3}]})",
       {R"("ab")", R"("abc")"},
       {R"("a")", R"("abcd")", "1", "null"}},
      // contradicting lengths: nothing
      {R"({"allOf": [{"type": "string", "minLength": 5}, {"maxLength": 3}]})",
       {},
       {R"("abcd")", R"("abcdef")", R"("")"}},
      // finite string literals
      {R"({"allOf": [{"enum": ["a", "bb", "ccc"]}, {"minLength": 2}]})",
       {R"("bb")", R"("ccc")"},
       {R"("a")", R"("dd")", "2"}},
      {R"({"allOf": [{"pattern": "^red$"}, {"enum": ["red", "blue"]}]})",
       {R"("red")"},
       {R"("blue")", R"("redred")"}},
      {R"({"allOf": [{"enum": ["x", "yy"]}, {"pattern": "^y"}]})",
       {R"("yy")"},
       {R"("x")"}},
      // number-like
      {R"({"allOf": [{"type": "integer", "minimum": 2}, {"maximum": 5}]})",
       {"2", "5"},
       {"1", "6", "3.5", R"("3")"}},
      {R"({"allOf": [{"type": "number", "minimum": 2, "exclusiveMinimum": true}, {"minimum": 2}]})",
       {"2.5"},
       {"2"}},
      // object-like
      {R"({"allOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                     {"properties": {"b": {"type": "string"}}}]})",
       {R"({"a": 1})", R"({"a": 1, "b": "x"})"},
       {"{}", R"({"a": "x"})", R"({"a": 1, "b": 2})", R"({"b": "x"})", "1"}},
      // shared property: both schemas hold
      {R"({"allOf": [{"properties": {"p": {"type": "string", "minLength": 2}}, "required": ["p"]},
                     {"properties": {"p": {"maxLength": 3}}}]})",
       {R"({"p": "ab"})", R"({"p": "abc"})"},
       {R"({"p": "a"})", R"({"p": "abcd"})"}},
      // closed objects contradicting in a required name: nothing
      {R"({"allOf": [{"properties": {"a": {}}, "additionalProperties": false},
                     {"properties": {"b": {}}, "required": ["b"], "additionalProperties": false}]})",
       {},
       {R"({"a": 1})", R"({"b": 1})", "{}"}},
      // array-like
      {R"({"allOf": [{"type": "array", "items": {"type": "integer"}}, {"minItems": 1}, {"maxItems": 2}]})",
       {"[1]", "[1, 2]"},
       {"[]", "[1, 2, 3]", R"(["a"])"}},
      // empty type intersection: nothing
      {R"({"allOf": [{"type": "string"}, {"type": "number"}]})", {}, {R"("a")", "1"}},
      // true members constrain nothing, a false member admits nothing
      {R"({"allOf": [{"type": "integer"}, true, {"allOf": [true]}]})", {"1"}, {R"("a")", "1.5"}},
      {R"({"allOf": [{"type": "integer"}, false]})", {}, {"1"}},
      {R"({"allOf": [{"type": "object"}, true]})", {"{}"}, {"1"}},
      // plain object types only
      {R"({"allOf": [{"type": "object"}, {"type": "object"}, {"type": "object"}]})",
       {"{}", R"({"x": 1})"},
       {"1", "[]"}},
      // object type beside a constrained member
      {R"({"allOf": [{"type": "object"}, {"required": ["k"]}]})",
       {R"({"k": 1})"},
       {"{}", R"("k")"}},
  });
}

TEST(AllOfLanguage, SiblingsAndReferences) {
  expect_schema_languages({
      // the node's own keywords are one more member
      {R"({"type": "string", "maxLength": 2, "allOf": [{"minLength": 1}]})",
       {R"("a")", R"("ab")"},
       {R"("")", R"("abc")", "1"}},
      // a single reference with type object beside it
      {R"({"definitions": {"o": {"properties": {"a": {"type": "integer"}}}},
           "type": "object", "allOf": [{"$ref": "#/definitions/o"}]})",
       {R"({"a": 1})", "{}"},
       {R"({"a": "x"})"}},
      // object keywords beside a single reference are kept (no shortcut)
      {R"({"definitions": {"o": {"properties": {"a": {"type": "integer"}}}},
           "required": ["a"], "allOf": [{"$ref": "#/definitions/o"}]})",
       {R"({"a": 1})"},
       {"{}", R"({"a": "x"})"}},
      // one reference merged with object members
      {R"({"definitions": {"o": {"properties": {"a": {"type": "integer"}}, "required": ["a"]}},
           "allOf": [{"$ref": "#/definitions/o"}, {"properties": {"b": {"type": "boolean"}}}]})",
       {R"({"a": 1})", R"({"a": 1, "b": true})"},
       {R"({"b": true})", R"({"a": 1, "b": 1})", "{}"}},
      // at least one of two declared properties
      {R"({"allOf": [{"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}},
                     {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]})",
       {R"({"a": 1})", R"({"b": 2})", R"({"a": 1, "b": 2})"},
       {"{}", R"({"a": "x"})"}},
      // nested allOf lists flatten
      {R"({"allOf": [{"allOf": [{"type": "string"}, {"minLength": 2}]}, {"allOf": [{"maxLength": 2}]}]})",
       {R"("ab")"},
       {R"("a")", R"("abc")"}},
  });
}

TEST(AllOfLanguage, TerminalLikeMembersIntersect) {
  // Two patterns: no merge; both members lower to string terminals, which
  // are intersected.
  expect_schema_languages({
      {R"({"allOf": [{"type": "string", "pattern": "^a"}, {"type": "string", "pattern": "^[a-c]*$"}]})",
       {R"("a")", R"("abcab")"},
       {R"("b")", R"("ad")", R"("")", "1"}},
  });
}

TEST(AllOfLanguage, AnyOfBesideAllOfIsKept) {
  // The anyOf of a node that also has allOf still constrains it.
  expect_schema_languages({
      {R"({"allOf": [{"type": "integer"}], "anyOf": [{"minimum": 5}, {"maximum": 1}]})",
       {"7", "0"},
       {"3", R"("a")"}},
  });
}

TEST(AllOfLanguage, NotBesideCombinatorsIsNotDropped) {
  // A `not` beside allOf (or oneOf) is a constraint of its own: it reaches
  // the lowering, which refuses it, instead of being ignored.
  EXPECT_EQ(schema_import_error(R"({"allOf": [{"type": "string"}], "not": {"const": "a"}})"),
            "<allOf-siblings>: not is only supported for mutually exclusive object-property anyOf "
            "branches");
  ScopedEnv no_coercion(kCoerceSwitch, "0");
  EXPECT_EQ(schema_import_error(
                R"({"type": "string", "not": {"const": "a"}, "oneOf": [{"minLength": 1}, {"maxLength": 0}]})"),
            "<combinator-siblings>: not is only supported for mutually exclusive object-property "
            "anyOf branches");
}

TEST(AllOfLanguage, BudgetErrors) {
  // 11 members with two alternatives each: 2048 alternatives > 1024.
  std::string schema = R"({"allOf": [)";
  for (int i = 0; i < 11; ++i) {
    if (i > 0) schema += ", ";
    schema += R"({"anyOf": [{"required": ["a)" + std::to_string(i) + R"("]}, {"required": ["b)" +
              std::to_string(i) + R"("]}]})";
  }
  schema += "]}";
  EXPECT_EQ(schema_import_error(schema),
            "allOf distribution over anyOf/oneOf would produce more than 1024 alternatives");
  EXPECT_EQ(kAllOfDistributionBudgetMessage,
            "allOf distribution over anyOf/oneOf would produce more than 1024 alternatives");

  std::string wide = R"({"allOf": [)";
  for (int i = 0; i < 4097; ++i) {
    if (i > 0) wide += ", ";
    wide += R"({"allOf": [{"minLength": 1}]})";
  }
  wide += "]}";
  EXPECT_EQ(schema_import_error(wide),
            "allOf has more than 4096 members after flattening nested allOf");
}

TEST(OneOfLanguage, ChoicesAndSiblings) {
  ScopedEnv no_coercion(kCoerceSwitch, "0");
  expect_schema_languages({
      {R"({"oneOf": [{"type": "string"}, {"type": "boolean"}]})",
       {R"("x")", "true"},
       {"1", "null"}},
      {R"({"type": "string", "oneOf": [{"minLength": 3}, {"const": "a"}]})",
       {R"("abc")", R"("a")"},
       {R"("ab")", "1"}},
      {R"({"definitions": {"o": {"type": "object", "properties": {"k": {"type": "integer"}}}},
           "oneOf": [{"$ref": "#/definitions/o"}, {"type": "string"}]})",
       {R"({"k": 1})", R"("s")"},
       {R"({"k": "x"})", "1"}},
  });
}

TEST(OneOfLanguage, TaggedObjects) {
  ScopedEnv no_coercion(kCoerceSwitch, "0");
  expect_schema_languages({
      // one object with an enumerated tag
      {R"({"oneOf": [
            {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "number"}},
             "required": ["kind", "r"]},
            {"type": "object", "properties": {"kind": {"const": "square"}, "r": {"type": "number"}},
             "required": ["kind", "r"]}]})",
       {R"({"kind": "circle", "r": 1})", R"({"kind": "square", "r": 2.5})"},
       {R"({"kind": "oval", "r": 1})", R"({"kind": "circle"})", R"({"kind": "square", "r": "x"})"}},
      // the same tags behind allOf with a shared base
      {R"({"definitions": {"base": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]}},
           "oneOf": [
            {"allOf": [{"$ref": "#/definitions/base"},
                       {"type": "object", "properties": {"t": {"const": "a"}}, "required": ["t"]}]},
            {"allOf": [{"$ref": "#/definitions/base"},
                       {"type": "object", "properties": {"t": {"const": "b"}}, "required": ["t"]}]}]})",
       {R"({"id": 1, "t": "a"})", R"({"id": 2, "t": "b"})"},
       {R"({"id": 1, "t": "c"})", R"({"t": "a"})", R"({"id": "x", "t": "a"})"}},
      // equal tags: the choice of the branches
      {R"({"oneOf": [
            {"properties": {"t": {"const": "a"}, "x": {"type": "integer"}}, "required": ["t", "x"]},
            {"properties": {"t": {"const": "a"}, "x": {"type": "string"}}, "required": ["t", "x"]}]})",
       {R"({"t": "a", "x": 1})", R"({"t": "a", "x": "s"})"},
       {R"({"t": "b", "x": 1})", R"({"t": "a", "x": true})"}},
  });
}

TEST(OneOfLowering, TaggedBranchesMergeIntoOneObject) {
  auto fx = testing::lowering_fixture(R"({"definitions": {
      "a": {"properties": {"t": {"const": "a"}, "v": {"type": "integer"}}, "required": ["t"]},
      "b": {"properties": {"t": {"const": "b"}, "v": {"type": "integer"}}, "required": ["t"]}}})");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  std::vector<SchemaNode> branches;
  branches.push_back(SchemaNode::new_ref("#/oneOf/0", "#/definitions/a"));
  branches.push_back(SchemaNode::new_ref("#/oneOf/1", "#/definitions/b"));
  auto merged = merge_one_of_object_variants(*fx->state, branches);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  ASSERT_TRUE(merged->has_value());
  const ObjectKeywords& k = **merged;
  ASSERT_EQ(k.properties.size(), 2u);
  ASSERT_TRUE(k.properties[0].schema.object().enum_values.has_value());
  EXPECT_EQ(k.properties[0].schema.object().enum_values->size(), 2u);
  // A reference that cannot be resolved is an error, not a silent "no".
  branches.push_back(SchemaNode::new_ref("#/oneOf/2", "#/definitions/missing"));
  auto missing = merge_one_of_object_variants(*fx->state, branches);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("#/definitions/missing"), std::string::npos)
      << missing.error().message();
  // A chain of references that returns to itself ends with "no merge".
  auto cyclic = testing::lowering_fixture(R"({"definitions": {"x": {"$ref": "#/definitions/y"},
                                                                "y": {"$ref": "#/definitions/x"}}})");
  ASSERT_TRUE(cyclic.has_value()) << cyclic.error().message();
  std::vector<SchemaNode> loop;
  loop.push_back(SchemaNode::new_ref("#/oneOf/0", "#/definitions/x"));
  loop.push_back(SchemaNode::new_ref("#/oneOf/1", "#/definitions/y"));
  auto none = merge_one_of_object_variants(*cyclic->state, loop);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

TEST(OneOfLanguage, DisjointnessErrors) {
  ScopedEnv no_coercion(kCoerceSwitch, "0");
  EXPECT_EQ(schema_import_error(
                R"({"definitions": {"s": {"type": "string"}},
                    "oneOf": [{"$ref": "#/definitions/s"}, {"type": "string"}]})"),
            "#/oneOf/0: oneOf primitive/ref support requires $ref targets to be disjoint from "
            "primitive inline branches");
  EXPECT_EQ(schema_import_error(
                R"({"definitions": {"o": {"type": "object"}},
                    "oneOf": [{"$ref": "#/definitions/o"}, {"type": "number"}, {"type": "integer"}]})"),
            "#/oneOf/2: oneOf primitive/ref support requires primitive inline branches to be "
            "pairwise disjoint");
  // boolean next to string is disjoint
  EXPECT_EQ(schema_import_error(
                R"({"definitions": {"o": {"type": "object"}},
                    "oneOf": [{"$ref": "#/definitions/o"}, {"type": "boolean"}, {"type": "string"}]})"),
            "");
  // a target typed integer excludes neither number nor integer; const 1.5
  // excludes integer only
  EXPECT_NE(schema_import_error(
                R"({"definitions": {"i": {"type": "integer"}},
                    "oneOf": [{"$ref": "#/definitions/i"}, {"type": "number"}]})"),
            "");
  EXPECT_EQ(schema_import_error(
                R"({"definitions": {"f": {"const": 1.5}},
                    "oneOf": [{"$ref": "#/definitions/f"}, {"type": "integer"}]})"),
            "");
  EXPECT_NE(schema_import_error(
                R"({"definitions": {"f": {"const": 1.5}},
                    "oneOf": [{"$ref": "#/definitions/f"}, {"type": "number"}]})"),
            "");
}

// ---- JSON Schema Test Suite cases ---------------------------------------------------------

std::string read_fixture(const char* name) {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_JSON_SCHEMA_TEST_FIXTURES) / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> instances(const base::JsonObject& c, const char* field) {
  std::vector<std::string> out;
  if (const base::JsonValue* list = c.find(field)) {
    for (const base::JsonValue& v : *list->as_array()) out.push_back(testing::canonical_json(v));
  }
  return out;
}

TEST(CombinatorSuite, Draft4AllOfOneOfNot) {
  ScopedEnv no_coercion(kCoerceSwitch, "0");
  const std::string text = read_fixture("combinator_suite_draft4.json");
  ASSERT_FALSE(text.empty());
  auto doc = base::parse_json_value(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const base::JsonValue* cases = doc->as_object()->find("cases");
  ASSERT_NE(cases, nullptr);
  std::size_t checked = 0;
  for (const base::JsonValue& entry : *cases->as_array()) {
    const base::JsonObject& c = *entry.as_object();
    const std::string schema = testing::canonical_json(*c.find("schema"));
    SCOPED_TRACE(*c.find("file")->as_string() + ": " + *c.find("description")->as_string());
    if (const base::JsonValue* error = c.find("import_error")) {
      EXPECT_EQ(schema_import_error(schema), *error->as_string());
      ++checked;
      continue;
    }
    auto lang = SchemaLanguage::compile(schema);
    ASSERT_TRUE(lang.has_value()) << lang.error().message();
    for (const char* field : {"valid", "valid_in_grammar_order", "over_accepted"}) {
      for (const std::string& v : instances(c, field)) {
        EXPECT_TRUE(lang->accepts(v)) << field << ": " << v;
        ++checked;
      }
    }
    for (const char* field : {"invalid", "outside_member_order"}) {
      for (const std::string& v : instances(c, field)) {
        EXPECT_FALSE(lang->accepts(v)) << field << ": " << v;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 25u);  // every instance of the fixture
}

TEST(AllOfLowering, DeepSyntheticAllOfChains) {
  auto fx = testing::lowering_fixture("true");
  ASSERT_TRUE(fx.has_value()) << fx.error().message();
  SchemaNode n = SchemaNode::new_object("#", SchemaObject{});
  n.mutable_object().type = std::vector<JsonType>{JsonType::kInteger};
  for (int i = 0; i < 2000; ++i) {
    SchemaObject o;
    o.all_of.push_back(std::move(n));
    o.all_of.push_back(SchemaNode::new_true("#"));
    n = SchemaNode::new_object("#", std::move(o));
  }
  // Flattening stops at the nesting limit; the rest is lowered level by
  // level, each within the lowering's own depth limit.
  auto e = fx->state->lower_expr(n);
  ASSERT_TRUE(e.has_value()) << e.error().message();
}

}  // namespace
}  // namespace quorvel::json_schema
