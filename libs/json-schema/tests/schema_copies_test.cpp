// Deep copies, combinator siblings, the location rewrite and relative copies.
#include "quorvel/json_schema/schema_copies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/testing/schema_dump.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::dump_schema;
using testing::load_test_schema;

// Every location of a tree, in visiting order.
void collect_locations(const SchemaNode& n, std::vector<std::string>& out) {
  out.push_back(n.location);
  if (const SchemaObject* o = n.object_if()) {
    for_each_child_node(*o, [&](const SchemaNode& c) { collect_locations(c, out); });
  }
}

const char* const kSchemas[] = {
    R"(true)",
    R"({"$ref": "#/properties/a/items"})",
    R"({"type": ["object", "null"], "const": {"z": 1, "a": [1.0, 1]}, "enum": [1, "x", null],
        "properties": {"a": {"type": "array"}, "b": {"items": [{"not": false}], "additionalItems": {}}},
        "required": ["b", "a"], "dependentRequired": {"a": ["b"]}, "maxProperties": 4,
        "patternProperties": {"^p": {"minLength": 1}}, "propertyNames": {"pattern": "^[a-z]+$"},
        "additionalProperties": {"anyOf": [{"type": "string"}, {"multipleOf": 0.5}]},
        "anyOf": [true], "oneOf": [{"type": "null"}, {"const": 1}], "allOf": [{"maxLength": 3}],
        "not": {"format": "date"}})",
};

TEST(SchemaCopies, CopiesAreDeepAndEqual) {
  for (const char* s : kSchemas) {
    const SchemaNode source = load_test_schema(s, "#/defs/x");
    const std::string before = dump_schema(source);
    SchemaNode copy = source.clone();
    EXPECT_TRUE(copy == source) << s;
    EXPECT_EQ(dump_schema(copy), before);
    // Changing the copy leaves the source alone.
    if (SchemaObject* o = copy.mutable_object_if()) {
      if (o->object) o->object->properties[0].schema.location = "changed";
      o->any_of.clear();
    }
    copy.location = "#/elsewhere";
    EXPECT_EQ(dump_schema(source), before);
    // Releasing the source leaves a copy intact.
    auto owned = std::make_unique<SchemaNode>(source);
    const SchemaNode second(*owned);
    owned.reset();
    EXPECT_EQ(dump_schema(second), before);
  }
}

TEST(SchemaCopies, ListCopies) {
  const SchemaNode n = load_test_schema(kSchemas[2]);
  const SchemaObject& o = n.object();
  const auto nodes = clone_schema_node_list(o.one_of);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(nodes[0] == o.one_of[0] && nodes[1] == o.one_of[1]);
  const auto props = clone_property_list(o.object->properties);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[1].name, "b");
  EXPECT_TRUE(props[1].schema == o.object->properties[1].schema);
  EXPECT_EQ(clone_string_list(o.object->required_order), (std::vector<std::string>{"b", "a"}));
  const auto values = clone_json_value_list(*o.enum_values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(base::to_json_string(values[0]), "1");
  // A copied JSON object keeps its member order and number forms.
  const base::JsonValue c = *o.const_value;
  EXPECT_EQ(base::to_json_string(c), R"({"z":1,"a":[1.0,1]})");
  EXPECT_TRUE(clone_schema_node_list({}).empty());
}

TEST(SchemaCopies, CombinatorSiblings) {
  {
    const SchemaNode n = load_test_schema(R"({"anyOf": [true, false]})");
    EXPECT_TRUE(n.object().combinator_siblings().is_empty());
  }
  {
    const SchemaNode n = load_test_schema(
        R"({"type": "object", "properties": {"a": {"anyOf": [true], "not": {}}}, "oneOf": [true],
            "allOf": [{}], "not": {}, "minLength": 1})");
    const SchemaObject s = n.object().combinator_siblings();
    EXPECT_EQ(dump_schema(SchemaNode::new_object("<combinator-siblings>", s)),
              "Object@<combinator-siblings>{type=[object] obj{props=[a:Object@#/properties/a{"
              "anyOf=[True@#/properties/a/anyOf/0] not=Object@#/properties/a/not{}}]} str{min=1}}");
  }
}

TEST(SchemaCopies, ImplicitItemsAreCopied) {
  const SchemaNode n = load_test_schema(R"({"type": "array"})");
  ArrayKeywords copy = n.object().array->clone();
  ASSERT_TRUE(copy.items.has_value());
  EXPECT_NE(copy.items.get(), n.object().array->items.get());
  EXPECT_EQ(copy.items->location, "<implicit-array-items>");
  EXPECT_TRUE(copy.items->is_true());
}

TEST(SchemaCopies, IntegerRangeAtoms) {
  std::vector<IntegerRangeAtom> atoms;
  atoms.push_back(IntegerRangeAtom{std::nullopt, -1, "JSON_INTEGER_ATOM_0"});
  atoms.push_back(IntegerRangeAtom{0, 9, "JSON_INTEGER_ATOM_1"});
  atoms.push_back(IntegerRangeAtom{10, std::nullopt, "JSON_INTEGER_ATOM_2"});
  std::vector<IntegerRangeAtom> copy = clone_integer_range_atoms(atoms);
  EXPECT_EQ(copy, atoms);
  copy[1].name = "x";
  EXPECT_EQ(atoms[1].name, "JSON_INTEGER_ATOM_1");
  EXPECT_TRUE(clone_integer_range_atoms({}).empty());
}

// Records whose boxed nodes were moved out stay safe to copy, compare,
// rewrite and release.
TEST(SchemaCopies, MovedFromRecordsAreSafe) {
  SchemaNode n = load_test_schema(
      R"({"items": {"type": "string"}, "additionalProperties": {"type": "null"},
                          "not": {"type": "object"}})");
  SchemaObject& o = n.mutable_object();
  const ArrayKeywords taken_array = std::move(*o.array);
  const ObjectKeywords taken_object = std::move(*o.object);
  const SchemaNode taken_not = std::move(*o.not_schema);
  EXPECT_EQ(taken_array.items->location, "#/items");
  EXPECT_EQ(taken_object.additional_properties.schema_if()->location, "#/additionalProperties");
  EXPECT_EQ(taken_not.location, "#/not");
  const SchemaNode copy = n;
  EXPECT_TRUE(copy == n);
  EXPECT_TRUE(schema_nodes_equivalent(copy, n));
  EXPECT_FALSE(copy ==
               load_test_schema(
                   R"({"items": {"type": "string"}, "additionalProperties": {"type": "null"},
                                "not": {"type": "object"}})"));
  rebase_schema_locations(n, "#");
}

struct RebaseCase {
  const char* location;
  const char* prefix;
  const char* expected;
};

TEST(SchemaCopies, RebaseTable) {
  const RebaseCase kCases[] = {
      {"#/properties/a", "#/properties/a", "#"},
      {"#/properties/a/items", "#/properties/a", "#/items"},
      {"#/properties/ab", "#/properties/a", "#/properties/ab"},
      {"#/definitions/x", "#/properties/a", "#/definitions/x"},
      {"<implicit-array-items>", "#/properties/a", "<implicit-array-items>"},
      {"#/properties/a/", "#/properties/a", "#/"},
      {"#", "#", "#"},
      {"#/a", "#", "#/a"},
      {"#a", "#", "#a"},
      {"", "", "#"},
      {"x/y", "x", "#/y"},
  };
  for (const RebaseCase& c : kCases) {
    SchemaNode n = SchemaNode::new_ref(c.location, c.location);
    rebase_schema_locations(n, c.prefix);
    EXPECT_EQ(n.location, c.expected) << c.location << " with " << c.prefix;
    EXPECT_EQ(n.ref_target(), c.location);  // reference texts never change
  }
}

TEST(SchemaCopies, RebaseWholeTree) {
  const SchemaNode n = load_test_schema(kSchemas[2], "#/properties/a");
  std::vector<std::string> before;
  collect_locations(n, before);
  const SchemaNode rel = relative_schema_copy(n);
  std::vector<std::string> after;
  collect_locations(rel, after);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& b = before[i];
    std::string expected = b;
    if (b == "#/properties/a") {
      expected = "#";
    } else if (b.starts_with("#/properties/a/")) {
      expected = "#" + b.substr(std::string("#/properties/a").size());
    }
    EXPECT_EQ(after[i], expected);
  }
  EXPECT_EQ(n.location, "#/properties/a");  // the source keeps its locations
  EXPECT_TRUE(schema_nodes_equivalent(n, rel));
  // The same schema loaded elsewhere has the same relative copy.
  EXPECT_TRUE(relative_schema_copy(load_test_schema(kSchemas[2], "#/$defs/zz")) == rel);
  // Loaded at the root, the relative copy is the node itself.
  const SchemaNode root = load_test_schema(kSchemas[2]);
  EXPECT_TRUE(relative_schema_copy(root) == root);
}

// Deep trees copy, rebase and release without recursion per level.
TEST(SchemaCopies, DeepTrees) {
  SchemaNode n = SchemaNode::new_false("#/x");
  std::string loc = "#/x";
  for (int i = 0; i < 100000; ++i) {
    SchemaObject o;
    o.array.emplace();
    *o.array->items = std::move(n);
    n = SchemaNode::new_object("#/x", std::move(o));
  }
  SchemaNode copy = n;
  EXPECT_TRUE(copy == n);
  rebase_schema_locations(copy, "#/x");
  EXPECT_EQ(copy.location, "#");
  EXPECT_FALSE(copy == n);
  EXPECT_TRUE(schema_nodes_equivalent(copy, n));
  const SchemaNode* leaf = &copy;
  while (const SchemaObject* o = leaf->object_if()) leaf = o->array->items.get();
  EXPECT_TRUE(leaf->is_false());
  EXPECT_EQ(leaf->location, "#");
}

}  // namespace
}  // namespace quorvel::json_schema
