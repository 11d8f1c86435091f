// Object and array schemas, checked on the language of the whole import:
// schema text -> import -> preparation -> grammar lowering -> recognizer.
// Instances are rewritten into the grammar's one layout by the harness, so
// the tables are about which JSON values are accepted, and in particular
// that members are accepted in declared order only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/json_schema/object_member_paths.hpp"

#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using testing::expect_schema_languages;
using testing::schema_import_error;
using testing::SchemaCase;
using testing::SchemaLanguage;

TEST(ObjectSchemaLanguageTest, FixedPropertiesRequiredAndAdditional) {
  expect_schema_languages({
      {R"({"type": "object"})",
       {"{}", R"({"a": 1})", R"({"a": [1, {"b": null}], "c": "x"})"},
       {"[]", "1", "null"}},
      {R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
          "required": ["a"]})",
       {R"({"a": 1})", R"({"a": 1, "b": "x"})", R"({"a": 1, "b": "x", "c": true})",
        R"({"a": 1, "zz": null})"},
       {"{}", R"({"b": "x"})", R"({"a": "x"})", R"({"b": "x", "a": 1})", R"({"a": 1, "b": 2})"}},
      {R"({"properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}},
          "additionalProperties": false})",
       {"{}", R"({"a": 1})", R"({"b": true})", R"({"a": 1, "b": false})"},
       {R"({"c": 1})", R"({"b": true, "a": 1})", R"({"a": true})", R"({"a": 1, "c": 2})"}},
      {R"({"properties": {"a": {"type": "integer"}}, "additionalProperties": {"type": "string"}})",
       {"{}", R"({"a": 1, "x": "s"})", R"({"x": "s", "y": "t"})"},
       {R"({"x": 1})", R"({"x": "s", "a": 1})", R"({"a": "s"})"}},
      {R"({"type": "object", "properties": {"a": {"type": "null"}}, "additionalProperties": true})",
       {"{}", R"({"a": null})", R"({"a": null, "b": 1})", R"({"b": [1]})"},
       {R"({"a": 1})", R"({"b": 1, "a": null})"}},
  });
}

TEST(ObjectSchemaLanguageTest, RequiredNamesThatAreNotDeclared) {
  expect_schema_languages({
      {R"({"required": ["q"]})", {R"({"q": 1})", R"({"q": "s", "r": 2})"}, {"{}", R"({"r": 2})"}},
      {R"({"required": ["q"], "additionalProperties": false})", {}, {"{}", R"({"q": 1})"}},
      {R"({"required": ["q"], "additionalProperties": {"type": "integer"}})",
       {R"({"q": 1})", R"({"q": 1, "r": 2})"},
       {R"({"q": "s"})", "{}"}},
  });
}

TEST(ObjectSchemaLanguageTest, PatternPropertiesAndPropertyNames) {
  expect_schema_languages({
      {R"({"patternProperties": {"^x-": {"type": "integer"}}, "additionalProperties": false})",
       {"{}", R"({"x-a": 1})", R"({"x-a": 1, "x-b": 2})"},
       {R"({"y": 1})", R"({"x-a": "s"})"}},
      {R"({"properties": {"id": {"type": "string"}},
          "patternProperties": {"^n": {"type": "integer"}}, "additionalProperties": false})",
       {"{}", R"({"id": "a"})", R"({"id": "a", "n1": 1, "n2": 2})", R"({"n1": 1})"},
       {R"({"n1": 1, "id": "a"})", R"({"x": 1})", R"({"n1": "s"})"}},
      // Alone, an accepted propertyNames keeps the plain object (and, without
      // a type, any other value).
      {R"({"propertyNames": {"pattern": "^[a-z]+$"}})",
       {"{}", R"({"abc": 1})", R"({"ABC": 1})", "[]"},
       {}},
      {R"({"type": "object", "propertyNames": {"pattern": "^[a-z]+$"}})",
       {"{}", R"({"ABC": 1})"},
       {"[]"}},
      {R"({"propertyNames": {"pattern": "^[a-z]+$"}, "minProperties": 1})",
       {R"({"abc": 1})", R"({"abc": 1, "de": 2})"},
       {"{}", R"({"ABC": 1})"}},
      {R"({"properties": {"ab": {"type": "integer"}}, "propertyNames": {"pattern": "^a"}})",
       {R"({"ab": 1})", R"({"ab": 1, "ax": true})", R"({"ax": true})"},
       {R"({"bx": 1})", R"({"ab": "s"})"}},
  });
}

TEST(ObjectSchemaLanguageTest, PropertyCounts) {
  expect_schema_languages({
      {R"({"maxProperties": 2, "minProperties": 3})", {}, {"{}", R"({"a": 1, "b": 2, "c": 3})"}},
      {R"({"properties": {"a": {}, "b": {}, "c": {}}, "required": ["a", "b", "c"],
          "maxProperties": 2})",
       {},
       {R"({"a": 1, "b": 2, "c": 3})", R"({"a": 1, "b": 2})"}},
      {R"({"properties": {"a": {}, "b": {}, "c": {}, "d": {}}, "additionalProperties": false,
          "maxProperties": 1})",
       {"{}", R"({"a": 1})", R"({"d": 1})"},
       {R"({"a": 1, "b": 2})", R"({"c": 1, "d": 2})"}},
      {R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false, "minProperties": 1})",
       {R"({"a": 1})", R"({"b": 1})", R"({"a": 1, "b": 2})"},
       {"{}"}},
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a"], "maxProperties": 1})",
       {R"({"a": 1})"},
       {R"({"a": 1, "b": 2})", R"({"a": 1, "z": 2})"}},
      {R"({"minProperties": 2})",
       {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2, "c": 3})"},
       {"{}", R"({"a": 1})"}},
      {R"({"type": "object", "maxProperties": 1})", {"{}", R"({"a": 1})"}, {R"({"a": 1, "b": 2})", "[]"}},
      {R"({"type": "object", "maxProperties": 0})", {"{}"}, {R"({"a": 1})"}},
      // Without a type the keywords constrain objects only.
      {R"({"minProperties": 1})", {R"({"a": 1})", "[]", "3"}, {"{}"}},
      {R"({"additionalProperties": false})", {"{}"}, {R"({"a": 1})"}},
  });
}

TEST(ObjectSchemaLanguageTest, DependentRequired) {
  expect_schema_languages({
      {R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false,
          "dependentRequired": {"a": ["b"]}})",
       {"{}", R"({"b": 1})", R"({"a": 1, "b": 2})"},
       {R"({"a": 1})", R"({"b": 1, "a": 2})"}},
      // Not consulted with patternProperties.
      {R"({"patternProperties": {"^a": {}}, "additionalProperties": false,
          "dependentRequired": {"a": ["b"]}})",
       {"{}", R"({"a": 1})"},
       {R"({"b": 1})"}},
  });
}

TEST(ObjectSchemaLanguageTest, LargeObjectsTakeTheirBodies) {
  // 16 optional properties with an additionalProperties schema (open rule
  // body), 64 with patternProperties (pattern-member automaton), and a
  // closed object with a long string (prefix rules).
  std::string open = R"({"properties": {)";
  std::string pattern = R"({"additionalProperties": false, "patternProperties": {"^x": {"type": "integer"}}, "properties": {)";
  for (int i = 0; i < 64; ++i) {
    const std::string prop = "\"p" + std::to_string(i) + "\": {\"type\": \"integer\"}";
    if (i < 16) open += (i > 0 ? ", " : "") + prop;
    pattern += (i > 0 ? ", " : "") + prop;
  }
  open += R"(}, "additionalProperties": {"type": "boolean"}})";
  pattern += "}}";
  const std::string long_string =
      R"({"properties": {"a": {"type": "string", "maxLength": 20000}, "b": {"type": "integer"}},
          "required": ["b"], "additionalProperties": false})";
  expect_schema_languages({
      {open,
       {"{}", R"({"p0": 1})", R"({"p3": 1, "p15": 2, "z": true})", R"({"z": true, "y": false})"},
       {R"({"z": true, "p0": 1})", R"({"p15": 1, "p3": 2})", R"({"z": 1})", R"({"p1": true})"}},
      {pattern,
       {"{}", R"({"p0": 1, "p63": 2})", R"({"p5": 1, "x1": 2, "x2": 3})", R"({"x": 1})"},
       {R"({"x": 1, "p0": 1})", R"({"q": 1})", R"({"p1": 1, "p0": 2})"}},
      {long_string,
       {R"({"b": 1})", R"({"a": "s", "b": 1})"},
       {"{}", R"({"a": "s"})", R"({"b": 1, "a": "s"})"}},
  });
}

TEST(ObjectSchemaLanguageTest, NestedAndRecursive) {
  expect_schema_languages({
      {R"({"type": "array", "items": {"type": "object", "properties": {"id": {"type": "integer"}},
          "required": ["id"], "additionalProperties": false}})",
       {"[]", R"([{"id": 1}, {"id": 2}])"},
       {R"([{}])", R"([{"id": 1, "x": 2}])", R"({"id": 1})"}},
      {R"({"$defs": {"node": {"type": "object", "properties": {"v": {"type": "integer"},
          "kids": {"type": "array", "items": {"$ref": "#/$defs/node"}}}, "required": ["v"],
          "additionalProperties": false}}, "$ref": "#/$defs/node"})",
       {R"({"v": 1})", R"({"v": 1, "kids": []})", R"({"v": 1, "kids": [{"v": 2}, {"v": 3, "kids": [{"v": 4}]}]})"},
       {R"({"v": 1, "kids": [{}]})", R"({"kids": []})", R"({"v": 1, "kids": [{"v": 2, "w": 1}]})"}},
      {R"({"properties": {"o": {"properties": {"i": {"type": "boolean"}}, "required": ["i"]}}})",
       {"{}", R"({"o": {"i": true}})", R"({"o": {"i": false, "j": 1}})"},
       {R"({"o": {}})", R"({"o": {"i": 1}})"}},
  });
}

struct ErrorRow {
  std::string_view schema;
  std::string_view message;
};

TEST(ObjectSchemaLanguageTest, ExactErrors) {
  const std::vector<ErrorRow> rows = {
      {R"({"properties": {"b": {}}, "propertyNames": {"pattern": "^a"}})",
       R"(propertyNames pattern "^a" does not allow fixed property "b")"},
      {R"({"propertyNames": {"pattern": "^a", "maxLength": 3}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"propertyNames": {"type": "integer"}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"propertyNames": {"enum": ["a"]}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"properties": {"a": {}, "b": {}}, "dependentRequired": {"a": ["b"]}})",
       "property dependencies are only supported for fixed-property objects"},
      {R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false, "maxProperties": 1,
          "dependentRequired": {"a": ["b"]}})",
       "property dependencies are not supported with grouped object constraints"},
  };
  for (const ErrorRow& row : rows) {
    EXPECT_EQ(schema_import_error(row.schema), row.message) << row.schema;
  }
}

TEST(ArraySchemaLanguageTest, FirstItemErrorWins) {
  // Prefix items used by the counted alternatives come before the items
  // schema; without counted alternatives the items schema comes first.
  const std::vector<ErrorRow> rows = {
      {R"({"prefixItems": [{"$ref": "#/nope1"}], "items": {"$ref": "#/nope2"}})",
       "unsupported or unresolved local $ref #/nope1"},
      {R"({"prefixItems": [{"$ref": "#/nope1"}], "items": {"$ref": "#/nope2"}, "minItems": 3})",
       "unsupported or unresolved local $ref #/nope2"},
  };
  for (const ErrorRow& row : rows) {
    EXPECT_EQ(schema_import_error(row.schema), row.message) << row.schema;
  }
}

TEST(ArraySchemaLanguageTest, ItemsAndCounts) {
  expect_schema_languages({
      {R"({"type": "array"})", {"[]", R"([1, "a", null, {"b": []}])"}, {"{}", "1"}},
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3})",
       {"[1]", "[1, 2, 3]"},
       {"[]", "[1, 2, 3, 4]", R"(["a"])"}},
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 2})",
       {"[1, 2]", "[1, 2, 3, 4, 5]"},
       {"[]", "[1]", R"([1, "a"])"}},
      {R"({"type": "array", "items": {"type": "string"}, "maxItems": 3})",
       {"[]", R"(["a"])", R"(["a", "b", "c"])"},
       {"[1]", R"(["a", "b", "c", "d"])"}},
      {R"({"type": "array", "items": {"type": "string", "maxLength": 2}, "minItems": 2})",
       {R"(["a", "bc"])", R"(["a", "b", "c"])"},
       {R"(["a"])", R"(["abc", "a"])"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}})",
       {"[]", R"(["abc", "d"])"},
       {R"(["ABC"])", "[1]"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}, "maxItems": 200})",
       {"[]", R"(["abc", "d"])"},
       {R"(["ABC"])", "[1]"}},
      {R"({"type": "array", "minItems": 3, "maxItems": 2})", {}, {"[]", "[1, 2]", "[1, 2, 3]"}},
      {R"({"type": "array", "maxItems": 0})", {"[]"}, {"[1]"}},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "boolean"}}})",
       {"[]", "[[], [true, false]]"},
       {"[[1]]", "[true]"}},
  });
}

TEST(ArraySchemaLanguageTest, PrefixItems) {
  expect_schema_languages({
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false, "minItems": 1})",
       {"[1]", R"([1, "a"])"},
       {"[]", R"([1, "a", 2])", R"(["a"])"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false, "minItems": 3})",
       {},
       {"[]", "[1]", R"([1, "a"])", R"([1, "a", 2])"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "maxItems": 2})",
       {"[]", "[1]", R"([1, "a"])"},
       {R"([1, "a", 2])", R"(["a"])"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "minItems": 4})",
       {R"([1, "a", true, null])", R"([1, "a", 2, 3, 4])"},
       {R"([1, "a", true])", "[1]"}},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "boolean"}})",
       {"[]", "[1]", "[1, true, false]"},
       {"[1, 2]", "[true]"}},
  });
}

TEST(ArraySchemaLanguageTest, HugeMinimumItemCountLowersWithoutExpanding) {
  // A short schema text must not expand into one grammar item per required
  // element.
  for (const char* schema :
       {R"({"type": "array", "items": {"type": "integer"}, "minItems": 4000000000})",
        R"({"type": "array", "items": {"type": "string"}, "minItems": 4000000000})",
        R"({"type": "array", "items": {"type": "string", "maxLength": 3}, "minItems": 4000000000})",
        R"({"type": "object", "minProperties": 4000000000})"}) {
    auto imported = testing::import_schema_text(schema);
    ASSERT_TRUE(imported.has_value()) << schema << ": " << imported.error().message();
    std::uint64_t nodes = 0;
    for (const grammar::NamedRule& r : imported->rules) nodes += r.expr.node_count();
    EXPECT_LT(nodes, 100000u) << schema;
    auto lang = SchemaLanguage::compile(schema);
    if (!lang.has_value()) {
      // A size budget of the grammar lowering is an acceptable answer; an
      // exhausted memory is not.
      EXPECT_EQ(lang.error().kind(), base::ErrorKind::kCompilation) << lang.error().message();
      continue;
    }
    EXPECT_FALSE(lang->accepts("[1, 2]")) << schema;
    EXPECT_FALSE(lang->accepts("{}")) << schema;
  }
}

TEST(ObjectSchemaLanguageTest, SameSchemaGivesSameRules) {
  const char* schema =
      R"({"properties": {"a": {"type": "integer"}, "b": {"type": "array", "items": {"type": "string"}}},
          "required": ["b"], "patternProperties": {"^x": {}}, "additionalProperties": {"type": "null"}})";
  auto one = testing::import_schema_text(schema);
  auto two = testing::import_schema_text(schema);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->rules, two->rules);
}


TEST(ArraySchemaLanguageTest, ManyPrefixItemsShareOneChain) {
  // 100 prefix items: the spelled-out alternatives would hold 5050 item
  // expressions, so the lengths share a chain of rules instead; the language
  // is the same.
  std::string schema = R"({"items": false, "minItems": 2, "prefixItems": [)";
  for (int i = 0; i < 100; ++i) schema += (i > 0 ? ", " : "") + std::string(R"({"type": "integer"})");
  schema += "]}";
  const auto list = [](int n, const char* item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + std::string(item);
    return out + "]";
  };
  auto lang = SchemaLanguage::compile(schema);
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  EXPECT_FALSE(lang->accepts("[]"));
  EXPECT_FALSE(lang->accepts("[1]"));
  EXPECT_TRUE(lang->accepts("[1, 2]"));
  EXPECT_TRUE(lang->accepts(list(37, "3")));
  EXPECT_TRUE(lang->accepts(list(100, "4")));
  EXPECT_FALSE(lang->accepts(list(101, "4")));
  EXPECT_FALSE(lang->accepts(R"([1, 2, "x"])"));
  std::uint64_t nodes = 0;
  for (const grammar::NamedRule& r : lang->imported().rules) nodes += r.expr.node_count();
  EXPECT_LT(nodes, 4096u);
}


TEST(ObjectSchemaLanguageTest, OpenObjectWithRequiredLeadingProperties) {
  // Two leading required properties, eighteen optional ones, additional
  // members allowed: the required-prefix rule body.
  std::string schema = R"({"required": ["p0", "p1"], "properties": {)";
  for (int i = 0; i < 20; ++i) {
    schema += (i > 0 ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": {\"type\": \"integer\"}";
  }
  schema += "}}";
  expect_schema_languages({
      {schema,
       {R"({"p0": 1, "p1": 2})", R"({"p0": 1, "p1": 2, "p7": 3})", R"({"p0": 1, "p1": 2, "p7": 3, "zz": [1]})",
        R"({"p0": 1, "p1": 2, "zz": null})"},
       {R"({"p0": 1})", R"({"p1": 2, "p0": 1})", R"({"p0": 1, "p1": 2, "zz": null, "p7": 3})",
        R"({"p0": 1, "p1": 2, "p7": "x"})"}},
  });
}

// The key of additional members of an object without declared names or
// patterns is the compatibility key string in compatibility mode only.
TEST(ObjectSchemaLanguageTest, CompatibilityModeAdditionalKey) {
  const char* schema = R"({"type": "object", "minProperties": 1})";
  const auto root_mentions_key_string = [](const grammar::NamedGrammar& g) {
    const grammar::NamedRule* root = g.find_rule("schema_root_0");
    return root != nullptr && expr_mentions_symbol(root->expr, "JSON_KEY_STRING");
  };
  auto plain = testing::import_schema_text(schema);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(root_mentions_key_string(*plain));
  bool compat_mentions = false;
  std::string compat_error;
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
  std::thread worker([&] {
    auto g = testing::import_schema_text(schema);
    if (!g.has_value()) {
      compat_error = g.error().message();
      return;
    }
    compat_mentions = root_mentions_key_string(*g);
  });
  worker.join();
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
  EXPECT_EQ(compat_error, "");
  EXPECT_TRUE(compat_mentions);
}


TEST(ArraySchemaLanguageTest, ContextualItemRulesAndTheirSwitch) {
  const char* schema = R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}, "maxItems": 200})";
  const auto has_rule_prefix = [](const grammar::NamedGrammar& g, std::string_view prefix) {
    for (const grammar::NamedRule& r : g.rules) {
      if (r.name.starts_with(prefix)) return true;
    }
    return false;
  };
  auto contextual = testing::import_schema_text(schema);
  ASSERT_TRUE(contextual.has_value()) << contextual.error().message();
  EXPECT_TRUE(has_rule_prefix(*contextual, "contextual_array_first_item_"));
  EXPECT_TRUE(has_rule_prefix(*contextual, "contextual_array_next_item_"));
  // Presence alone turns them off, even with the value "0".
  ::setenv("QUORVEL_DISABLE_CONTEXTUAL_ARRAY_TERMINALS", "0", 1);
  auto general = testing::import_schema_text(schema);
  auto lang = SchemaLanguage::compile(schema);
  ::unsetenv("QUORVEL_DISABLE_CONTEXTUAL_ARRAY_TERMINALS");
  ASSERT_TRUE(general.has_value()) << general.error().message();
  EXPECT_FALSE(has_rule_prefix(*general, "contextual_array_"));
  ASSERT_TRUE(lang.has_value());
  EXPECT_TRUE(lang->accepts(R"(["ab", "c"])"));
  EXPECT_FALSE(lang->accepts(R"(["ab", "C"])"));
}


TEST(ObjectSchemaLanguageTest, ThousandsOfPropertiesLowerInLinearSize) {
  // A short schema text can list thousands of optional properties; the
  // closed body, the at-most-one body and the long-string body must not
  // grow quadratically with them.
  std::string props;
  for (int i = 0; i < 3000; ++i) {
    props += (i > 0 ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": {\"type\": \"integer\"}";
  }
  for (const std::string& schema :
       {R"({"additionalProperties": false, "properties": {)" + props + "}}",
        R"({"additionalProperties": false, "maxProperties": 1, "properties": {)" + props + "}}",
        R"({"additionalProperties": false, "properties": {"s": {"type": "string", "maxLength": 20000}, )" +
            props + "}}"}) {
    auto imported = testing::import_schema_text(schema);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    std::uint64_t size = 0;
    for (const grammar::NamedRule& r : imported->rules) {
      size += r.expr.node_count();
      if (const auto* nfa = r.expr.as<grammar::GrammarExpr::ExprNFA>()) {
        for (const auto& st : nfa->automaton->nfa.states) size += st.transitions.size();
      }
    }
    EXPECT_LT(size, 200000u) << schema.substr(0, 80);
  }
}


TEST(ObjectSchemaLanguageTest, RequiredNamesMatchedByPatterns) {
  expect_schema_languages({
      {R"({"required": ["x-a"], "patternProperties": {"^x-": {"type": "integer"}}})",
       {R"({"x-a": 1})", R"({"x-a": 1, "x-b": 2})"},
       {R"({"x-a": "s"})", "{}", R"({"x-b": 2})"}},
  });
}

TEST(ObjectSchemaLanguageTest, PatternMaps) {
  const std::string value =
      R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                    {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"]}]})";
  auto map = testing::import_schema_text(R"({"type": "object", "patternProperties": {"^k": )" + value +
                                         R"(}, "additionalProperties": false})");
  ASSERT_TRUE(map.has_value()) << map.error().message();
  bool has_map_rules = false;
  for (const grammar::NamedRule& r : map->rules) {
    if (r.name.starts_with("json_pattern_map_list_")) has_map_rules = true;
  }
  EXPECT_TRUE(has_map_rules);
  expect_schema_languages({
      {R"({"type": "object", "patternProperties": {"^k": )" + value +
           R"(}, "additionalProperties": false, "maxProperties": 2})",
       {"{}", R"({"k1": {"a": 1}})", R"({"k1": {"a": 1}, "k2": {"b": "x"}})"},
       {R"({"k1": {"a": 1}, "k2": {"b": "x"}, "k3": {"a": 2}})", R"({"z": {"a": 1}})", R"({"k1": {}})"}},
      {R"({"type": "object", "patternProperties": {"^k": )" + value +
           R"(}, "additionalProperties": false, "minProperties": 1})",
       {R"({"k1": {"a": 1}})", R"({"k1": {"a": 1}, "k2": {"b": "x"}, "k3": {"a": 2}})"},
       {"{}", R"({"k1": {"c": 1}})"}},
      {R"({"type": "object", "patternProperties": {"^k": )" + value +
           R"(}, "additionalProperties": false, "minProperties": 3, "maxProperties": 2})",
       {},
       {"{}", R"({"k1": {"a": 1}})"}},
  });
}

}  // namespace
}  // namespace quorvel::json_schema
