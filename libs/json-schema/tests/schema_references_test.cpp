// The reference scan, the definitions and alias collectors, JSON pointer
// evaluation and the resolution of reference texts.
#include "quorvel/json_schema/schema_references.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/testing/schema_dump.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::dump_schema;
using testing::parse_test_json;

std::string join_keys(const std::vector<KeyedSchema>& list) {
  std::string out;
  for (const KeyedSchema& k : list) {
    if (!out.empty()) out += " ";
    out += k.key;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reference scan.

struct ScanCase {
  const char* json;
  const char* targets;  // space-separated, ascending
  bool one_of;
  bool definitions;
  bool id_alias;
};

const ScanCase kScanCases[] = {
    {R"(true)", "", false, false, false},
    {R"({})", "", false, false, false},
    {R"({"$ref": "#/b", "x": {"$ref": "#/a"}, "y": [{"$ref": "#/b"}, {"$ref": 3}]})",
     "#/a #/b", false, false, false},
    {R"({"oneOf": 1})", "", true, false, false},
    {R"({"const": {"oneOf": [], "$defs": 1, "$ref": "c"}})", "c", true, true, false},
    {R"({"definitions": null})", "", false, true, false},
    {R"({"$id": "#a"})", "", false, false, true},
    {R"({"$id": "http://x/y#"})", "", false, false, true},
    {R"({"p": {"$id": "http://x/y#"}})", "", false, false, false},
    {R"({"p": {"$id": "#y"}})", "", false, false, true},
    {R"({"id": "#y"})", "", false, false, true},
    {R"({"$id": 3, "id": "#y"})", "", false, false, false},
    {R"({"$id": "x", "id": "#y"})", "", false, false, false},
    {R"({"$id": ""})", "", false, false, false},
    {R"([{"$id": "#y"}])", "", false, false, true},
    {R"([{"$id": "y#"}])", "", false, false, false},
};

TEST(SchemaReferences, RefScanTable) {
  for (const ScanCase& c : kScanCases) {
    const base::JsonValue v = parse_test_json(c.json);
    RefScan scan;
    collect_schema_ref_targets(v, true, scan);
    std::string targets;
    for (const std::string& t : scan.ref_targets) targets += (targets.empty() ? "" : " ") + t;
    EXPECT_EQ(targets, c.targets) << c.json;
    EXPECT_EQ(scan.has_one_of, c.one_of) << c.json;
    EXPECT_EQ(scan.has_definitions, c.definitions) << c.json;
    EXPECT_EQ(scan.has_id_alias, c.id_alias) << c.json;
  }
}

TEST(SchemaReferences, RefScanIsIterative) {
  // 100000 nested arrays built in code: the scan must not recurse.
  base::JsonValue v = parse_test_json(R"({"$ref": "#/deep"})");
  for (int i = 0; i < 100000; ++i) {
    base::JsonArray a;
    a.push_back(std::move(v));
    v = base::JsonValue::array(std::move(a));
  }
  RefScan scan;
  collect_schema_ref_targets(v, true, scan);
  EXPECT_EQ(scan.ref_targets, std::set<std::string>{"#/deep"});
  // Release the chain one level at a time (the value's own destructor
  // recurses per level).
  while (base::JsonArray* a = v.as_array()) {
    base::JsonValue inner = std::move(a->front());
    v = std::move(inner);
  }
}

// ---------------------------------------------------------------------------
// Definitions.

struct DefsCase {
  const char* json;
  const char* keys;  // expected keys in order, or "ERROR: " and the message
};

const DefsCase kDefsCases[] = {
    {R"({"$defs": {"a": {"type": "string"}}})", "#/$defs/a"},
    {R"({"definitions": {"a/b": {}, "c~d": true}})", "#/definitions/a~1b #/definitions/c~0d"},
    {R"({"properties": {"p": {"$defs": {"x": {}}}}})", "#/properties/p/$defs/x"},
    {R"({"properties": {"a/b": {"$defs": {"x": {}}}}})", "#/properties/a~1b/$defs/x"},
    {R"({"anyOf": [{"$defs": {"x": {}}}]})", ""},
    {R"({"$defs": 5, "definitions": {"y": {}}})", "#/definitions/y"},
    // "$defs" members, each followed by its nested definitions, then
    // "definitions", then other members depth first.
    {R"({"x": {"definitions": {"q": {}}}, "definitions": {"d": {}},
        "$defs": {"a": {"$defs": {"a1": {}}}, "b": {}}})",
     "#/$defs/a #/$defs/a/$defs/a1 #/$defs/b #/definitions/d #/x/definitions/q"},
    {R"({"patternProperties": {"^a/": {"$defs": {"z": false}}}})",
     "#/patternProperties/^a~1/$defs/z"},
    {R"({"not": {"$defs": {"n": {}}}, "a~b": {"$defs": {"m": {}}}})",
     "#/not/$defs/n #/a~0b/$defs/m"},
    {R"({"default": {"$defs": {"x": 5}}})",
     "ERROR: #/default/$defs/x: schema must be a boolean or object"},
    {R"({"$defs": {"ok": {}, "bad": {"type": 1}}})",
     "ERROR: #/$defs/bad: type must be a string or string array"},
};

std::string definitions_text(std::string_view json) {
  const base::JsonValue v = parse_test_json(json);
  std::vector<KeyedSchema> out;
  base::Result<void> r = collect_schema_definitions(v, "#", out);
  if (!r) return "ERROR: " + r.error().message();
  for (const KeyedSchema& k : out) EXPECT_EQ(k.key, k.node.location) << json;
  return join_keys(out);
}

TEST(SchemaReferences, DefinitionsTable) {
  for (const DefsCase& c : kDefsCases) {
    EXPECT_EQ(definitions_text(c.json), c.keys) << c.json;
  }
}

// A large "$defs" object gives the same list, in the same order, with the
// parallel switch off and on; with several failing members the first one in
// member order is reported.
TEST(SchemaReferences, ParallelDefinitionsEqualSerial) {
  std::string json = R"({"$defs": {)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) json += ", ";
    json += "\"d" + std::to_string(i) + "\": {\"minLength\": " + std::to_string(i) +
            ", \"$defs\": {\"inner\": {\"maxLength\": " + std::to_string(i) + "}}}";
  }
  json += "}, \"definitions\": {\"z\": true}}";
  const base::JsonValue v = parse_test_json(json);

  const char* const kName = "QUORVEL_JSON_SCHEMA_PARALLEL_DEFINITIONS";
  std::vector<std::vector<KeyedSchema>> results;
  const char* const kSettings[] = {"off", nullptr, "1", "FALSE", " on "};
  for (const char* setting : kSettings) {
    if (setting == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, setting, 1);
    }
    std::vector<KeyedSchema> out;
    ASSERT_TRUE(collect_schema_definitions(v, "#", out));
    results.push_back(std::move(out));
  }
  ::unsetenv(kName);
  ASSERT_EQ(results[0].size(), 81u);
  EXPECT_EQ(results[0][0].key, "#/$defs/d0");
  EXPECT_EQ(results[0][1].key, "#/$defs/d0/$defs/inner");
  EXPECT_EQ(results[0][2].key, "#/$defs/d1");
  EXPECT_EQ(results[0][80].key, "#/definitions/z");
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), results[0].size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].key, results[0][i].key);
      EXPECT_TRUE(r[i].node == results[0][i].node) << r[i].key;
    }
  }

  std::string bad = R"({"$defs": {)";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) bad += ", ";
    bad += "\"d" + std::to_string(i) + "\": " + ((i == 9 || i == 21 || i == 29) ? "1" : "{}");
  }
  bad += "}}";
  const base::JsonValue b = parse_test_json(bad);
  for (int round = 0; round < 10; ++round) {
    std::vector<KeyedSchema> out;
    base::Result<void> r = collect_schema_definitions(b, "#", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "#/$defs/d9: schema must be a boolean or object");
  }
}

// ---------------------------------------------------------------------------
// Aliases.

struct AliasCase {
  const char* json;
  const char* entries;  // "key=location" pairs in order, or "ERROR: ..."
};

const AliasCase kAliasCases[] = {
    {R"({"$id": "#root"})", "#root=#"},
    {R"({"$id": "http://example.com/s#"})", "http://example.com/s#=#"},
    {R"({"properties": {"a": {"$id": "http://example.com/s#"}}})", ""},
    {R"({"properties": {"a/b": {"$id": "#ab"}}})", "#ab=#/properties/a~1b"},
    {R"({"id": "#old"})", "#old=#"},
    {R"({"$id": 7, "id": "#old"})", ""},
    {R"({"$id": "#x", "not": {"id": "#n"}, "items": [{"$id": "#i0"}, {"$id": "#i1"}],
        "anyOf": [{"$id": "#any"}], "if": {"$id": "#if"}, "$defs": {"d": {"$id": "#d"}}})",
     "#x=# #d=#/$defs/d #n=#/not #if=#/if #i0=#/items/0 #i1=#/items/1 #any=#/anyOf/0"},
    {R"({"items": {"$id": "#it"}, "additionalItems": {"$id": "#no"},
        "dependencies": {"a": {"$id": "#no"}}, "const": {"$id": "#no"}})",
     "#it=#/items"},
    {R"({"properties": {"a": {"$id": "#dup"}, "b": {"$id": "#dup"}}})",
     "#dup=#/properties/a #dup=#/properties/b"},
    {R"({"not": {"$id": "#n", "type": 5}})",
     "ERROR: #/not: type must be a string or string array"},
};

TEST(SchemaReferences, AliasTable) {
  for (const AliasCase& c : kAliasCases) {
    const base::JsonValue v = parse_test_json(c.json);
    std::vector<KeyedSchema> out;
    base::Result<void> r = collect_schema_id_aliases(v, "#", out);
    std::string text;
    if (!r) {
      text = "ERROR: " + r.error().message();
    } else {
      for (const KeyedSchema& k : out) {
        text += (text.empty() ? "" : " ") + k.key + "=" + k.node.location;
      }
    }
    EXPECT_EQ(text, c.entries) << c.json;
  }
}

// ---------------------------------------------------------------------------
// JSON pointers.

struct PointerCase {
  const char* pointer;
  const char* value;  // compact JSON of the target, or "none"
};

TEST(SchemaReferences, JsonPointerTable) {
  const base::JsonValue doc = parse_test_json(
      R"({"a": {"b/c": 1, "d~e": 2, "~1": 3, "x%20y": 4, "": 5}, "arr": [10, [20, 21]],
          "m~0n": 6})");
  const PointerCase kCases[] = {
      {"", R"({"a":{"b/c":1,"d~e":2,"~1":3,"x%20y":4,"":5},"arr":[10,[20,21]],"m~0n":6})"},
      {"/a/b~1c", "1"},
      {"/a/d~0e", "2"},
      {"/a/~01", "3"},    // "~01" decodes to "~1", not "/"
      {"/a/x%20y", "4"},  // no percent-decoding
      {"/a/x y", "none"},
      {"/a/", "5"},  // the empty member name
      {"/arr/0", "10"},
      {"/arr/1/1", "21"},
      {"/arr/01", "none"},  // leading zero
      {"/arr/-1", "none"},
      {"/arr/2", "none"},
      {"/arr/+1", "none"},
      {"/arr/99999999999999999999999", "none"},
      {"/arr/0/x", "none"},  // below a number
      {"/m~00n", "6"},
      {"/m~0n", "none"},
      {"a", "none"},  // not a pointer
      {"/missing", "none"},
  };
  for (const PointerCase& c : kCases) {
    const base::JsonValue* v = evaluate_json_pointer(doc, c.pointer);
    EXPECT_EQ(v == nullptr ? std::string("none") : base::to_json_string(*v), c.value)
        << "pointer: " << c.pointer;
  }
}

// ---------------------------------------------------------------------------
// Resolution of reference texts.

struct ResolveCase {
  const char* json;
  const char* entries;  // "key=dump" entries appended to aliases, or "ERROR: ..."
};

const ResolveCase kResolveCases[] = {
    {R"({"$ref": "#/properties/a", "properties": {"a": {"type": "string"}}})",
     "#/properties/a=Object@#/properties/a{type=[string] str{}}"},
    {R"({"$ref": "#/missing"})", ""},
    {R"({"$ref": "#/properties/a/type", "properties": {"a": {"type": "string"}}})",
     "ERROR: #/properties/a/type: schema must be a boolean or object"},
    {R"({"$ref": "#", "anyOf": [{"$ref": "#foo"}]})", ""},
    {R"({"$ref": "#/$defs/a"})", ""},  // no such member
    // Escapes: the key stays the reference text verbatim; the node stands
    // at that text.
    {R"({"$ref": "#/properties/a~1b", "properties": {"a/b": false}})",
     "#/properties/a~1b=False@#/properties/a~1b"},
    {R"({"$ref": "#/properties/a%20b", "properties": {"a%20b": true, "a b": false}})",
     "#/properties/a%20b=True@#/properties/a%20b"},
    {R"({"anyOf": [{"$defs": {"x": {"minimum": 1}}}, {"$ref": "#/anyOf/0/$defs/x"}]})",
     "#/anyOf/0/$defs/x=Object@#/anyOf/0/$defs/x{num{min=1}}"},
    // Texts already covered by a definition are skipped.
    {R"({"$defs": {"a": {}}, "not": {"$ref": "#/$defs/a"}})", ""},
    // Ascending byte order of the texts.
    {R"({"x": {"$ref": "#/b"}, "y": {"$ref": "#/a"}, "a": true, "b": false})",
     "#/a=True@#/a #/b=False@#/b"},
};

TEST(SchemaReferences, ResolveTable) {
  for (const ResolveCase& c : kResolveCases) {
    const base::JsonValue v = parse_test_json(c.json);
    RefScan scan;
    collect_schema_ref_targets(v, true, scan);
    std::vector<KeyedSchema> definitions;
    ASSERT_TRUE(collect_schema_definitions(v, "#", definitions));
    std::vector<KeyedSchema> aliases;
    base::Result<void> r = resolve_ref_targets(v, scan.ref_targets, definitions, aliases);
    std::string text;
    if (!r) {
      text = "ERROR: " + r.error().message();
    } else {
      for (const KeyedSchema& k : aliases) {
        text += (text.empty() ? "" : " ") + k.key + "=" + dump_schema(k.node);
      }
    }
    EXPECT_EQ(text, c.entries) << c.json;
  }
}

TEST(SchemaReferences, ResolveSkipsExistingAliasKeys) {
  const base::JsonValue v = parse_test_json(R"({"a": {"type": "null"}, "b": true})");
  std::vector<KeyedSchema> aliases;
  aliases.push_back({"#/a", SchemaNode::new_false("#/elsewhere")});
  ASSERT_TRUE(resolve_ref_targets(v, {"#/a", "#/b"}, {}, aliases));
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(dump_schema(aliases[0].node), "False@#/elsewhere");
  EXPECT_EQ(aliases[1].key, "#/b");
  EXPECT_EQ(dump_schema(aliases[1].node), "True@#/b");
}

}  // namespace
}  // namespace quorvel::json_schema
