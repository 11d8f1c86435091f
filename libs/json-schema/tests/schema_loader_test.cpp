// The schema loader: tables of schema texts with the tree they load to (in
// the dump form of testing/schema_dump.hpp) or the exact error message, the
// shortcut shapes against the general path, the nesting limit, and parallel
// list loading against the serial result.
#include "quorvel/json_schema/schema_loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/testing/schema_dump.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::dump_schema;
using testing::parse_test_json;

// The loaded root node's dump, or "ERROR: " and the message.
std::string load_text(std::string_view schema) {
  const base::JsonValue value = parse_test_json(schema);
  base::Result<SchemaNode> node = load_schema_node(value, "#");
  if (!node) {
    EXPECT_EQ(node.error().kind(), base::ErrorKind::kGrammarParse);
    return "ERROR: " + node.error().message();
  }
  return dump_schema(*node);
}

struct LoadCase {
  const char* schema;
  const char* expected;
};

// ---------------------------------------------------------------------------
// Accepted shapes.
const LoadCase kLoadCases[] = {
    // Boolean schemas and the empty object.
    {R"(true)", "True@#"},
    {R"(false)", "False@#"},
    {R"({})", "Object@#{}"},
    {R"({"title": "t", "description": "d", "default": 1, "examples": [], "$schema": "x",
        "$id": "y", "if": {}, "then": {}, "else": {}, "unknownKeyword": 5})",
     "Object@#{}"},
    // type
    {R"({"type": "integer"})", "Object@#{type=[integer] num{}}"},
    {R"({"type": "integer", "minimum": 1})", "Object@#{type=[integer] num{min=1}}"},
    {R"({"type": "null"})", "Object@#{type=[null]}"},
    {R"({"type": "boolean"})", "Object@#{type=[boolean]}"},
    {R"({"type": "object"})", "Object@#{type=[object] obj{}}"},
    {R"({"type": "array"})", "Object@#{type=[array] arr{items=True@<implicit-array-items>}}"},
    {R"({"type": []})", "Object@#{type=[]}"},
    {R"({"type": ["string", "null", "string"]})", "Object@#{type=[string,null] str{}}"},
    {R"({"type": ["number", "integer"]})", "Object@#{type=[number,integer] num{}}"},
    // const and enum keep JSON values as read.
    {R"({"const": {"b": 1, "a": [1.0, -2, null]}})", R"(Object@#{const={"b":1,"a":[1.0,-2,null]}})"},
    {R"({"enum": []})", "Object@#{enum=[]}"},
    {R"({"enum": [1, 1, "x"]})", R"(Object@#{enum=[1,1,"x"]})"},
    // Combinators
    {R"({"anyOf": []})", "Object@#{}"},
    {R"({"anyOf": [true, {"type": "string"}]})",
     "Object@#{anyOf=[True@#/anyOf/0,Object@#/anyOf/1{type=[string] str{}}]}"},
    {R"({"allOf": [false], "not": {"not": true}})",
     "Object@#{allOf=[False@#/allOf/0] not=Object@#/not{not=True@#/not/not}}"},
    // $ref and its siblings.
    {R"({"$ref": "#/$defs/a", "description": "x"})", "Ref@#(#/$defs/a)"},
    {R"({"$ref": "#/$defs/a", "minLength": 2})",
     "Object@#{allOf=[Ref@#(#/$defs/a),Object@#/<ref-siblings>{str{min=2}}]}"},
    {R"({"$ref": 5, "type": "string"})", "Object@#{type=[string] str{}}"},
    {R"({"$ref": "other.json#/x"})", "Ref@#(other.json#/x)"},
    // allOf of one reference collapses to the reference.
    {R"({"allOf": [{"$ref": "#/$defs/a"}]})", "Ref@#(#/$defs/a)"},
    {R"({"allOf": [{"$ref": "#/$defs/a"}], "title": "t"})", "Ref@#(#/$defs/a)"},
    {R"({"allOf": [{"$ref": "#/$defs/a"}], "type": "object"})",
     "Object@#{type=[object] obj{} allOf=[Ref@#/allOf/0(#/$defs/a)]}"},
    // Object keywords.
    // Any object keyword alone reads the object keywords, so the limit holds.
    {R"({"maxProperties": 2})", "Object@#{obj{maxp=2}}"},
    {R"({"type": "object", "maxProperties": 2})", "Object@#{type=[object] obj{maxp=2}}"},
    {R"({"minProperties": 1, "maxProperties": 3})", "Object@#{obj{minp=1 maxp=3}}"},
    {R"({"dependentRequired": {"a": ["b"]}})", "Object@#{obj{dep={a:[b]}}}"},
    {R"({"dependencies": {"a": ["b"]}})", "Object@#{obj{dep={a:[b]}}}"},
    {R"({"properties": {"a/b~c": true, "x": {"type": "string"}}})",
     "Object@#{obj{props=[a/b~c:True@#/properties/a~1b~0c,"
     "x:Object@#/properties/x{type=[string] str{}}]}}"},
    {R"({"required": ["b", "a", "a"]})", "Object@#{obj{req=[a,b] order=[b,a,a]}}"},
    {R"({"type": "object", "dependencies": {"a": ["b"]}, "dependentRequired": {"a": ["c"]}})",
     "Object@#{type=[object] obj{dep={a:[b,c]}}}"},
    {R"({"type": "object", "dependentRequired": {"a": []}})", "Object@#{type=[object] obj{}}"},
    {R"({"patternProperties": {"^x/": false}, "propertyNames": {"maxLength": 3},
        "additionalProperties": false})",
     "Object@#{obj{pats=[^x/:False@#/patternProperties/^x~1] "
     "names=Object@#/propertyNames{str{max=3}} ap=forbidden}}"},
    {R"({"additionalProperties": true})", "Object@#{obj{}}"},
    {R"({"additionalProperties": {"type": "null"}})",
     "Object@#{obj{ap=Object@#/additionalProperties{type=[null]}}}"},
    // The items fallback.
    {R"({"type": "object", "items": {"properties": {"x": {"type": "string"}, "y": {}}},
        "required": ["y"]})",
     "Object@#{type=[object] obj{props=[y:True@#/items/properties/y,x:True@#/items/properties/x] "
     "req=[y] order=[y]} arr{items=Object@#/items{obj{props=[x:Object@#/items/properties/x{"
     "type=[string] str{}},y:Object@#/items/properties/y{}]}}}}"},
    {R"({"items": {"properties": {"a": {}}, "patternProperties": {"p": true},
        "additionalProperties": false}, "required": ["a"]})",
     "Object@#{obj{props=[a:True@#/items/properties/a] req=[a] order=[a] "
     "pats=[p:True@#/items/patternProperties/p] ap=forbidden} "
     "arr{items=Object@#/items{obj{props=[a:Object@#/items/properties/a{}] "
     "pats=[p:True@#/items/patternProperties/p] ap=forbidden}}}}"},
    {R"({"items": {"properties": {"a": {}, "b": {}, "c": {}, "d": {}}},
        "required": ["c", "x", "a", "c"]})",
     "Object@#{obj{props=[c:True@#/items/properties/c,a:True@#/items/properties/a,"
     "b:True@#/items/properties/b,d:True@#/items/properties/d] req=[a,c,x] order=[c,x,a,c]} "
     "arr{items=Object@#/items{obj{props=[a:Object@#/items/properties/a{},"
     "b:Object@#/items/properties/b{},c:Object@#/items/properties/c{},"
     "d:Object@#/items/properties/d{}]}}}}"},
    // No fallback: the object has properties of its own, or no required string.
    {R"({"properties": {}, "items": {"properties": {"a": {}}}, "required": ["a"]})",
     "Object@#{obj{req=[a] order=[a]} arr{items=Object@#/items{obj{props=[a:Object@#/items/properties/a{}]}}}}"},
    {R"({"items": {"properties": {"a": {}}}, "required": []})",
     "Object@#{obj{} arr{items=Object@#/items{obj{props=[a:Object@#/items/properties/a{}]}}}}"},
    // Array keywords.
    {R"({"type": "array", "items": {"type": "string"}})",
     "Object@#{type=[array] arr{items=Object@#/items{type=[string] str{}}}}"},
    {R"({"type": "array", "items": [{"type": "string"}]})",
     "Object@#{type=[array] arr{items=True@<implicit-array-items> "
     "prefix=[Object@#/items/0{type=[string] str{}}]}}"},
    {R"({"items": [{"type": "string"}], "additionalItems": false})",
     "Object@#{arr{items=False@#/additionalItems prefix=[Object@#/items/0{type=[string] str{}}]}}"},
    {R"({"additionalItems": 5})", "Object@#{}"},
    {R"({"items": [], "additionalItems": 5})", "Object@#{arr{items=True@<implicit-array-items>}}"},
    {R"({"prefixItems": [true, false], "items": false, "minItems": 1, "maxItems": 4})",
     "Object@#{arr{items=False@#/items prefix=[True@#/prefixItems/0,False@#/prefixItems/1] "
     "min=1 max=4}}"},
    // String and number keywords; "format" feeds both records with a numeric type.
    {R"({"minLength": 1, "maxLength": 5, "pattern": "^a", "format": "date"})",
     "Object@#{str{min=1 max=5 pat=^a fmt=date}}"},
    {R"({"type": "number", "format": "double"})",
     "Object@#{type=[number] str{fmt=double} num{fmt=double}}"},
    {R"({"minimum": 5, "exclusiveMinimum": 3})", "Object@#{num{min=3 exmin}}"},
    {R"({"minimum": 5, "exclusiveMinimum": true})", "Object@#{num{min=5 exmin}}"},
    {R"({"maximum": 5, "exclusiveMaximum": false})", "Object@#{num{max=5}}"},
    {R"({"exclusiveMaximum": -2.5, "multipleOf": 0.5})", "Object@#{num{max=-2.5 exmax mult=0.5}}"},
    {R"({"minimum": -1, "maximum": 18446744073709551615})",
     "Object@#{num{min=-1 max=18446744073709551616}}"},
    // oneOf reference-branch rule.
    {R"({"oneOf": [{"$ref": "#/a"}, {"type": "object", "properties": {}}]})",
     "Object@#{oneOf=[Object@#/oneOf/0/<mixed-ref-oneof>{allOf=[Ref@#/oneOf/0(#/a)]},"
     "Object@#/oneOf/1{type=[object] obj{}}]}"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"type": "string"}]})",
     "Object@#{oneOf=[Ref@#/oneOf/0(#/a),Object@#/oneOf/1{type=[string] str{}}]}"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"const": 3}, {"type": "null"}]})",
     "Object@#{oneOf=[Ref@#/oneOf/0(#/a),Object@#/oneOf/1{const=3},Object@#/oneOf/2{type=[null]}]}"},
    {R"({"oneOf": [{"$ref": "x.json"}, {"type": "null"}]})",
     "Object@#{oneOf=[Ref@#/oneOf/0(x.json),Object@#/oneOf/1{type=[null]}]}"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"$ref": "#/b"}]})",
     "Object@#{oneOf=[Ref@#/oneOf/0(#/a),Ref@#/oneOf/1(#/b)]}"},
    {R"({"oneOf": [{"$ref": "#/a"}]})", "Object@#{oneOf=[Ref@#/oneOf/0(#/a)]}"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"type": "array"}, {"type": "null"}]})",
     "Object@#{oneOf=[Object@#/oneOf/0/<mixed-ref-oneof>{allOf=[Ref@#/oneOf/0(#/a)]},"
     "Object@#/oneOf/1{type=[array] arr{items=True@<implicit-array-items>}},"
     "Object@#/oneOf/2{type=[null]}]}"},
};

TEST(SchemaLoader, LoadsTable) {
  for (const LoadCase& c : kLoadCases) {
    EXPECT_EQ(load_text(c.schema), c.expected) << "schema: " << c.schema;
  }
}

// ---------------------------------------------------------------------------
// Refused shapes: the exact message, location first.
const LoadCase kErrorCases[] = {
    {R"(3)", "ERROR: #: schema must be a boolean or object"},
    {R"("x")", "ERROR: #: schema must be a boolean or object"},
    {R"(null)", "ERROR: #: schema must be a boolean or object"},
    {R"({"type": "strin"})", R"(ERROR: #: unsupported JSON Schema type "strin")"},
    {R"({"type": "a\"b"})", R"(ERROR: #: unsupported JSON Schema type "a\"b")"},
    {R"({"type": ["string", 3]})", "ERROR: #: type[1] must be a string"},
    {R"({"type": 3})", "ERROR: #: type must be a string or string array"},
    {R"({"type": "String"})", R"(ERROR: #: unsupported JSON Schema type "String")"},
    {R"({"contains": {}, "minContains": 1})",
     R"(ERROR: #: Unimplemented keys: ["contains", "minContains"])"},
    {R"({"type": "object", "unevaluatedProperties": false, "properties": {"a": 3}})",
     R"(ERROR: #: Unimplemented keys: ["unevaluatedProperties"])"},
    {R"({"properties": {"a": {"maxContains": 1, "dependentSchemas": {}, "unevaluatedItems": 1}}})",
     R"(ERROR: #/properties/a: Unimplemented keys: ["maxContains", "dependentSchemas", "unevaluatedItems"])"},
    {R"({"enum": {}})", "ERROR: #: enum must be an array"},
    {R"({"anyOf": {}})", "ERROR: #: anyOf must be an array"},
    {R"({"oneOf": 1})", "ERROR: #: oneOf must be an array"},
    {R"({"allOf": null})", "ERROR: #: allOf must be an array"},
    {R"({"anyOf": [true, 3, "x"]})", "ERROR: #/anyOf/1: schema must be a boolean or object"},
    {R"({"not": 1})", "ERROR: #/not: schema must be a boolean or object"},
    {R"({"items": [{"type": "string"}], "prefixItems": []})",
     "ERROR: #: cannot use tuple-form items together with prefixItems"},
    {R"({"items": [], "prefixItems": []})",
     "ERROR: #: cannot use tuple-form items together with prefixItems"},
    {R"({"prefixItems": {}})", "ERROR: #: prefixItems must be an array"},
    {R"({"multipleOf": 0})", "ERROR: #: multipleOf must be positive"},
    {R"({"multipleOf": -1.5})", "ERROR: #: multipleOf must be positive"},
    {R"({"multipleOf": "2"})", "ERROR: #: multipleOf must be a number"},
    {R"({"minimum": "1"})", "ERROR: #: minimum must be a number"},
    {R"({"maximum": null})", "ERROR: #: maximum must be a number"},
    {R"({"minItems": 2.0})", "ERROR: #: minItems must be a non-negative integer"},
    {R"({"minItems": -1})", "ERROR: #: minItems must be a non-negative integer"},
    {R"({"maxItems": 1e1})", "ERROR: #: maxItems must be a non-negative integer"},
    {R"({"minLength": "1"})", "ERROR: #: minLength must be a non-negative integer"},
    {R"({"maxLength": 18446744073709551616})",
     "ERROR: #: maxLength must be a non-negative integer"},
    {R"({"minProperties": true})", "ERROR: #: minProperties must be a non-negative integer"},
    {R"({"type": "object", "maxProperties": -0})",
     "ERROR: #: maxProperties must be a non-negative integer"},
    {R"({"pattern": 1})", "ERROR: #: pattern must be a string"},
    {R"({"format": []})", "ERROR: #: format must be a string"},
    {R"({"type": "integer", "format": 1})", "ERROR: #: format must be a string"},
    {R"({"exclusiveMinimum": "x"})", "ERROR: #: exclusiveMinimum must be a bool or number"},
    {R"({"exclusiveMaximum": null})", "ERROR: #: exclusiveMaximum must be a bool or number"},
    {R"({"properties": []})", "ERROR: #: properties must be an object"},
    {R"({"properties": {"a": 3}})", "ERROR: #/properties/a: schema must be a boolean or object"},
    {R"({"required": "a"})", "ERROR: #: required must be an array"},
    {R"({"required": ["a", 2]})", "ERROR: #: required[1] must be a string"},
    {R"({"items": {"properties": {"a": {}}}, "required": [1, "a"]})",
     "ERROR: #: required[0] must be a string"},
    {R"({"type": "object", "dependencies": []})", "ERROR: #: dependencies must be an object"},
    {R"({"type": "object", "dependencies": {"a": {}}})",
     "ERROR: #/dependencies/a: schema dependencies are not supported"},
    {R"({"type": "object", "dependencies": {"a/b": true}})",
     "ERROR: #/dependencies/a~1b: schema dependencies are not supported"},
    {R"({"type": "object", "dependencies": {"a": 1}})",
     "ERROR: #/dependencies/a: dependencies entries must be arrays or schemas"},
    {R"({"type": "object", "dependencies": {"a": ["b", 2]}})",
     "ERROR: #/dependencies/a: property dependency[1] must be a string"},
    {R"({"type": "object", "dependentRequired": 1})",
     "ERROR: #: dependentRequired must be an object"},
    {R"({"type": "object", "dependentRequired": {"x": "y"}})",
     "ERROR: #/dependentRequired/x: property dependency must be an array"},
    {R"({"type": "object", "dependentRequired": {"x": [null]}})",
     "ERROR: #/dependentRequired/x: property dependency[0] must be a string"},
    {R"({"patternProperties": 1})", "ERROR: #: patternProperties must be an object"},
    {R"({"patternProperties": {"a~": 1}})",
     "ERROR: #/patternProperties/a~0: schema must be a boolean or object"},
    {R"({"propertyNames": 1})", "ERROR: #/propertyNames: schema must be a boolean or object"},
    {R"({"additionalProperties": 1})",
     "ERROR: #/additionalProperties: schema must be a boolean or object"},
    {R"({"items": 1})", "ERROR: #/items: schema must be a boolean or object"},
    {R"({"type": "array", "items": 1})", "ERROR: #/items: schema must be a boolean or object"},
    {R"({"items": [true, 1]})", "ERROR: #/items/1: schema must be a boolean or object"},
    {R"({"items": [true], "additionalItems": 1})",
     "ERROR: #/additionalItems: schema must be a boolean or object"},
    {R"({"$ref": "#/a", "minLength": -1})", "ERROR: #: minLength must be a non-negative integer"},
    {R"({"oneOf": [{"$ref": "#/a"}, true]})",
     "ERROR: #: oneOf constraints with mixed $ref and inline branches are not supported"},
    {R"({"oneOf": [{"$ref": "x.json"}, {"type": "object"}]})",
     "ERROR: #: oneOf constraints with mixed $ref and inline branches are not supported"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"type": "string", "not": {}}]})",
     "ERROR: #: oneOf constraints with mixed $ref and inline branches are not supported"},
    {R"({"oneOf": [{"$ref": "#/a"}, {"type": ["string", "null"]}]})",
     "ERROR: #: oneOf constraints with mixed $ref and inline branches are not supported"},
    // Reading order: the first failure in keyword order wins.
    {R"({"minLength": -1, "type": 7})", "ERROR: #: type must be a string or string array"},
    {R"({"allOf": [1], "anyOf": [2]})", "ERROR: #/anyOf/0: schema must be a boolean or object"},
    {R"({"maxLength": "x", "minimum": "y"})", "ERROR: #: maxLength must be a non-negative integer"},
    {R"({"multipleOf": 0, "exclusiveMinimum": "x"})",
     "ERROR: #: exclusiveMinimum must be a bool or number"},
};

TEST(SchemaLoader, ErrorTable) {
  for (const LoadCase& c : kErrorCases) {
    EXPECT_EQ(load_text(c.schema), c.expected) << "schema: " << c.schema;
  }
}

// The shortcut shapes ({"type": T} alone, {"type": "array", "items": S})
// must give exactly the node of the general path; adding an ignored keyword
// forces the general path without changing the result.
TEST(SchemaLoader, ShortcutsEqualGeneralPath) {
  const char* const kShapes[] = {
      R"({"type": "null")",    R"({"type": "boolean")", R"({"type": "object")",
      R"({"type": "array")",   R"({"type": "string")",  R"({"type": "number")",
      R"({"type": "integer")", R"({"type": "array", "items": {"type": "string"})",
      R"({"type": "array", "items": true)",
      R"({"type": "array", "items": {"type": "array", "items": {"minimum": 1}})",
  };
  for (const char* shape : kShapes) {
    const std::string fast = std::string(shape) + "}";
    const std::string general = std::string(shape) + ", \"title\": \"t\"}";
    const base::JsonValue a = parse_test_json(fast);
    const base::JsonValue b = parse_test_json(general);
    auto na = load_schema_node(a, "#/x");
    auto nb = load_schema_node(b, "#/x");
    ASSERT_TRUE(na && nb) << shape;
    EXPECT_TRUE(*na == *nb) << dump_schema(*na) << " vs " << dump_schema(*nb);
  }
}

TEST(SchemaLoader, ObjectIsEmpty) {
  const base::JsonValue v = parse_test_json(R"({"title": "x"})");
  auto obj = load_schema_object(*v.as_object(), "#");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->is_empty());
  const base::JsonValue w = parse_test_json(R"({"type": []})");
  auto typed = load_schema_object(*w.as_object(), "#");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->is_empty());
}

TEST(SchemaLoader, UnimplementedKeywords) {
  for (const char* k : {"contains", "minContains", "maxContains", "dependentSchemas",
                        "unevaluatedItems", "unevaluatedProperties"}) {
    EXPECT_TRUE(is_unimplemented_keyword(k)) << k;
  }
  for (const char* k : {"if", "then", "const", "Contains", "contains ", ""}) {
    EXPECT_FALSE(is_unimplemented_keyword(k)) << k;
  }
}

// Builds {"not": {"not": ... true}} with `levels` schema objects, in code
// (the JSON reader stops at 127 levels long before the schema limit).
base::JsonValue nested_not(std::size_t levels) {
  base::JsonValue v = base::JsonValue::boolean(true);
  for (std::size_t i = 0; i < levels; ++i) {
    base::JsonObject o;
    o.push_back_unique("not", std::move(v));
    v = base::JsonValue::object(std::move(o));
  }
  return v;
}

std::string not_chain_location(std::size_t count) {
  std::string loc = "#";
  for (std::size_t i = 0; i < count; ++i) loc += "/not";
  return loc;
}

TEST(SchemaLoader, NestingLimit) {
  // 255 objects and the boolean leaf make 256 levels and load; one more
  // level is refused at the location of the first node past the limit.
  {
    const base::JsonValue v = nested_not(255);
    auto node = load_schema_node(v, "#");
    ASSERT_TRUE(node) << node.error().message();
    std::size_t levels = 1;
    const SchemaNode* n = &*node;
    while (const SchemaObject* o = n->object_if()) {
      ++levels;
      n = &*o->not_schema;
    }
    EXPECT_EQ(levels, 256u);
    EXPECT_TRUE(n->is_true());
    EXPECT_EQ(n->location, not_chain_location(255));
  }
  {
    const base::JsonValue v = nested_not(256);
    auto node = load_schema_node(v, "#");
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(node.error().message(),
              not_chain_location(256) + ": schema nesting exceeds 256 levels");
  }
  {
    const base::JsonValue v = nested_not(5000);
    auto node = load_schema_node(v, "#");
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(),
              not_chain_location(256) + ": schema nesting exceeds 256 levels");
  }
  // The limit counts from the node being loaded: the same chain loads as a
  // definition (its own level 1) and through json_schema_load.
  {
    base::JsonObject defs;
    defs.push_back_unique("deep", nested_not(255));
    base::JsonObject root;
    root.push_back_unique("$defs", base::JsonValue::object(std::move(defs)));
    const base::JsonValue v = base::JsonValue::object(std::move(root));
    RefScan scan;
    collect_schema_ref_targets(v, true, scan);
    auto doc = json_schema_load(v, scan);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(doc->definitions.size(), 1u);
  }
}

// A list of n "anyOf" branches, each a small distinct schema; `bad` lists
// positions whose branch is not a schema.
std::string branch_list(const char* keyword, int n, const std::vector<int>& bad) {
  std::string s = std::string("{\"") + keyword + "\": [";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    bool is_bad = false;
    for (int b : bad) is_bad = is_bad || b == i;
    if (is_bad) {
      s += std::to_string(i);
    } else {
      s += "{\"type\": \"string\", \"minLength\": " + std::to_string(i) +
           ", \"properties\": {\"p\": {\"anyOf\": [true, {\"maxLength\": " + std::to_string(i) +
           "}]}}}";
    }
  }
  return s + "]}";
}

// Reference: a list below the parallel threshold is read serially, in order;
// a long list read in parallel must give the concatenation of the same
// nodes, and the failure of its first failing element.
TEST(SchemaLoader, ParallelListsEqualSerial) {
  for (const char* keyword : {"anyOf", "oneOf", "allOf"}) {
    for (const int n : {15, 16, 17, 40, 200}) {
      const base::JsonValue whole = parse_test_json(branch_list(keyword, n, {}));
      auto node = load_schema_node(whole, "#");
      ASSERT_TRUE(node) << node.error().message();
      const SchemaObject& obj = node->object();
      const std::vector<SchemaNode>& list = std::string(keyword) == "anyOf"   ? obj.any_of
                                            : std::string(keyword) == "oneOf" ? obj.one_of
                                                                              : obj.all_of;
      ASSERT_EQ(list.size(), static_cast<std::size_t>(n));
      const base::JsonArray& elements = *whole.get(keyword)->as_array();
      for (int i = 0; i < n; ++i) {
        // Each element loaded alone at the same location (serial path).
        const std::string loc = std::string("#/") + keyword + "/" + std::to_string(i);
        auto alone = load_schema_node(elements[static_cast<std::size_t>(i)], loc);
        ASSERT_TRUE(alone);
        EXPECT_TRUE(*alone == list[static_cast<std::size_t>(i)]) << keyword << " " << i;
      }
    }
    // Several failing elements: always the first one in list order.
    for (int round = 0; round < 20; ++round) {
      const base::JsonValue bad = parse_test_json(branch_list(keyword, 64, {50, 17, 63, 33}));
      auto node = load_schema_node(bad, "#");
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().message(),
                std::string("#/") + keyword + "/17: schema must be a boolean or object");
    }
  }
}

// json_schema_load fills root, definitions and aliases according to the
// scan, and fails with the first failing step.
TEST(SchemaLoader, DocumentLoad) {
  const base::JsonValue v = parse_test_json(
      R"({"$defs": {"a": {"type": "string"}}, "$id": "#root",
          "properties": {"p": {"$ref": "#/properties/q"}, "q": {"type": "null"}}})");
  RefScan scan;
  collect_schema_ref_targets(v, true, scan);
  auto doc = json_schema_load(v, scan);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->root.location, "#");
  ASSERT_EQ(doc->definitions.size(), 1u);
  EXPECT_EQ(doc->definitions[0].key, "#/$defs/a");
  EXPECT_EQ(dump_schema(doc->definitions[0].node), "Object@#/$defs/a{type=[string] str{}}");
  ASSERT_EQ(doc->aliases.size(), 2u);
  EXPECT_EQ(doc->aliases[0].key, "#root");
  EXPECT_EQ(doc->aliases[0].node.location, "#");
  EXPECT_TRUE(doc->aliases[0].node == doc->root);
  EXPECT_EQ(doc->aliases[1].key, "#/properties/q");
  EXPECT_EQ(dump_schema(doc->aliases[1].node), "Object@#/properties/q{type=[null]}");
  EXPECT_EQ(dump_schema(doc->root),
            "Object@#{obj{props=[p:Ref@#/properties/p(#/properties/q),"
            "q:Object@#/properties/q{type=[null]}]}}");

  // Without the scan's flags the collections are skipped.
  RefScan empty;
  auto bare = json_schema_load(v, empty);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->definitions.empty());
  EXPECT_TRUE(bare->aliases.empty());

  // A failing definition ends the load before the root is read.
  const base::JsonValue bad = parse_test_json(R"({"$defs": {"x": 5}, "type": 3})");
  RefScan bad_scan;
  collect_schema_ref_targets(bad, true, bad_scan);
  auto failed = json_schema_load(bad, bad_scan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "#/$defs/x: schema must be a boolean or object");
}

// With QUORVEL_PROFILE_COMPILE present (any value, also empty), a
// successful load writes one profile line; a failed load writes none.
TEST(SchemaLoader, ProfileLine) {
  const base::JsonValue v =
      parse_test_json(R"({"$defs": {"a": {}, "b": {}}, "$ref": "#/properties/p",
                                      "properties": {"p": true}})");
  RefScan scan;
  collect_schema_ref_targets(v, true, scan);
  ::setenv("QUORVEL_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  auto doc = json_schema_load(v, scan);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const base::JsonValue bad = parse_test_json(R"({"type": 1})");
  ::testing::internal::CaptureStderr();
  auto failed = json_schema_load(bad, RefScan{});
  const std::string none = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_PROFILE_COMPILE");
  ASSERT_TRUE(doc);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::regex_match(
      out, std::regex(
      "\\[quorvel/profile\\]\\[json_schema_load\\] definitions=2 ref_targets=1 "
      "definitions_ms=[0-9]+\\.[0-9][0-9][0-9] aliases_ms=[0-9]+\\.[0-9][0-9][0-9] "
      "refs_ms=[0-9]+\\.[0-9][0-9][0-9] root_ms=[0-9]+\\.[0-9][0-9][0-9] "
      "total_ms=[0-9]+\\.[0-9][0-9][0-9]\n")))
      << out;
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace quorvel::json_schema
