// The node dispatch of the lowering state on whole schemas: the languages of
// the produced grammars for references (recursive ones included), constants
// and enumerations, untyped keyword families and type lists, and the exact
// messages of the dispatch's own errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using testing::expect_schema_languages;
using testing::schema_import_error;
using testing::SchemaCase;

TEST(SchemaDispatchLanguageTest, References) {
  expect_schema_languages(std::vector<SchemaCase>{
      // A tree: every child is the root again.
      {R"({"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#"}}},
           "additionalProperties": false})",
       {R"({})", R"({"children": []})", R"({"children": [{}, {"children": [{"children": []}]}]})"},
       {R"({"children": [1]})", R"({"children": {}})", R"({"other": []})", "[]"}},
      // A linked list through a definition that refers to itself.
      {R"({"$defs": {"node": {"type": "object",
                               "properties": {"v": {"type": "integer"}, "next": {"$ref": "#/$defs/node"}},
                               "required": ["v"], "additionalProperties": false}},
           "$ref": "#/$defs/node"})",
       {R"({"v": 1})", R"({"v": 1, "next": {"v": 2}})", R"({"v": 1, "next": {"v": 2, "next": {"v": -3}}})"},
       {R"({})", R"({"v": 1.5})", R"({"v": 1, "next": {}})", R"({"v": 1, "next": null})"}},
      // Two references to one definition share its rule; a chain of references.
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"type": "boolean"}},
           "type": "array", "items": {"$ref": "#/$defs/a"}, "prefixItems": [{"$ref": "#/$defs/b"}]})",
       {"[]", "[true]", "[true, false]"},
       {"[1]", "[true, null]"}},
      // A slash in a definition name is written ~1 in the pointer.
      {R"({"$defs": {"a/b": {"type": "null"}}, "$ref": "#/$defs/a~1b"})", {"null"}, {"1", "{}"}},
  });
}

TEST(SchemaDispatchLanguageTest, ConstantsAndEnumerations) {
  expect_schema_languages(std::vector<SchemaCase>{
      {R"({"const": {"b": 1, "a": [true, null]}})",
       {R"({"b": 1, "a": [true, null]})"},
       {R"({"a": [true, null], "b": 1})", R"({"b": 1})", R"({"b": 2, "a": [true, null]})"}},
      {R"({"const": "x\"y"})", {R"("x\"y")"}, {R"("x")", R"("xy")"}},
      {R"({"enum": [1, "a", null, [2, 3]]})", {"1", R"("a")", "null", "[2, 3]"}, {"2", R"("b")", "[3, 2]", "true"}},
      // A const the type rules out: nothing is valid.
      {R"({"type": "string", "const": 3})", {}, {"3", R"("3")"}},
      // Enum members the other keywords rule out are dropped.
      {R"({"type": "integer", "enum": [1, "a", 2.5, 7]})", {"1", "7"}, {R"("a")", "2.5", "3"}},
      {R"({"const": 2.0})", {"2.0"}, {"2", "2.5"}},
  });
}

TEST(SchemaDispatchLanguageTest, TypesAndUntypedFamilies) {
  expect_schema_languages(std::vector<SchemaCase>{
      {R"(true)", {"1", R"("a")", "[]", "{}", "null"}, {}},
      {R"(false)", {}, {"1", "null", "{}"}},
      {R"({"type": []})", {"1", "null", R"({"a": 1})"}, {}},
      {R"({"type": ["boolean", "null"]})", {"true", "null"}, {"0", R"("true")"}},
      // Without "type", one keyword family constrains only its own type.
      {R"({"minLength": 3})", {R"("abc")", "1", "null", "[]", "{}", "true"}, {R"("ab")"}},
      {R"({"minItems": 1})", {"[1]", R"("")", "2"}, {"[]"}},
  });
}

// Whether `e` is the one-family form: a Choice whose alternatives include the
// generic rule of another type.
bool keeps_other_types(const grammar::GrammarExpr& e) {
  const auto* choice = e.as<grammar::GrammarExpr::Choice>();
  if (choice == nullptr) return false;
  for (const grammar::GrammarExpr& a : choice->alternatives) {
    const auto* ref = a.as<grammar::GrammarExpr::Ref>();
    if (ref != nullptr && (ref->name == "json_object" || ref->name == "JSON_NULL")) return true;
  }
  return false;
}

TEST(SchemaDispatchLanguageTest, UntypedFamilyUnderTheCompatibilityOption) {
  struct Case {
    const char* schema;
    bool compat;
    bool one_family_form;
  };
  const Case cases[] = {
      {R"({"minLength": 3})", false, true},
      {R"({"minLength": 3})", true, true},
      {R"({"format": "date"})", false, true},
      {R"({"format": "date"})", true, false},
      {R"({"format": "date", "maxLength": 20})", true, true},
      {R"({"minimum": 1})", false, true},
      {R"({"minimum": 1})", true, false},
      {R"({"minItems": 1})", true, true},
  };
  for (const Case& c : cases) {
    JsonSchemaLowerOptions options;
    options.compat = c.compat;
    auto fx = testing::lowering_fixture(c.schema, options);
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    auto e = fx->state->lower_expr(fx->document->root);
    ASSERT_TRUE(e.has_value()) << c.schema << ": " << e.error().message();
    EXPECT_EQ(keeps_other_types(*e), c.one_family_form) << c.schema << " compat=" << c.compat;
  }
}

TEST(SchemaDispatchLanguageTest, DispatchErrors) {
  EXPECT_EQ(schema_import_error(R"({"properties": {"x": {"not": {"type": "null"}}}})"),
            "#/properties/x: not is only supported for mutually exclusive object-property anyOf "
            "branches");
  EXPECT_EQ(schema_import_error(R"({"minLength": 3, "minimum": 1})"),
            "#: untyped schemas with constraints for multiple primitive families are unsupported");
  EXPECT_EQ(schema_import_error(R"({"$ref": "#/$defs/missing"})"),
            "unsupported or unresolved local $ref #/$defs/missing");
}

}  // namespace
}  // namespace quorvel::json_schema
