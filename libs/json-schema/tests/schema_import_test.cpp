#include "quorvel/json_schema/schema_import.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using testing::SchemaCase;
using testing::SchemaLanguage;
using testing::expect_schema_language;
using testing::schema_import_error;

TEST(SchemaImportTest, RootAndStartRules) {
  auto g = testing::import_schema_text("true");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  ASSERT_GE(g->rules.size(), 2u);
  EXPECT_EQ(g->start, "start");
  const grammar::NamedRule& last = g->rules.back();
  EXPECT_EQ(last.name, "start");
  EXPECT_EQ(last.expr, grammar::GrammarExpr::ref("schema_root_0"));
  EXPECT_EQ(g->rules[g->rules.size() - 2].name, "schema_root_0");
  EXPECT_FALSE(last.terminal);
  EXPECT_FALSE(g->ignore.has_value());
  // Every emitting terminal has a first family.
  for (const grammar::NamedRule& r : g->rules) {
    if (r.terminal && !r.internal) EXPECT_TRUE(g->terminal_lexer_groups.contains(r.name)) << r.name;
  }
  EXPECT_EQ(g->terminal_lexer_groups.at("JSON_NULL"), "json_literals");
  EXPECT_EQ(g->terminal_lexer_groups.at("JSON_NUMBER"), "json_other");
}

TEST(SchemaImportTest, BooleanSchemasAndTheJsonVocabulary) {
  expect_schema_language(
      {"true",
       {"null", "true", "false", "0", "-0", "10", "1.5", "1e5", "2.5E+10", "-3e-2", "\"\"", "\"a b\"",
        "\"\\u00e9\\n\\\"\"", "\"\\u007f\"", "[]", "{}", "[1, 2]", "{\"a\": 1, \"b\": [true, null]}",
        "{\"\\\\\": {\"\": []}}"},
       {}});
  auto lang = SchemaLanguage::compile("true");
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  // Only the one layout, and only JSON.
  for (const char* text : {"[1,2]", "[ 1, 2 ]", "{\"a\":1}", "{ }", "01", "+1", "1.", ".5", "1e",
                           "\"\x7f\"", "\"\\q\"", "nul", "[1, 2,]", " 1", "\"\xed\xa0\x80\""}) {
    EXPECT_FALSE(lang->accepts_bytes(text)) << text;
  }
  EXPECT_TRUE(lang->accepts_bytes("\"\\/\""));
  EXPECT_TRUE(lang->accepts_bytes("\"\xc3\xa9\""));
  expect_schema_language({"false", {}, {"null", "true", "0", "\"\"", "[]", "{}"}});
  expect_schema_language({"{}", {"null", "1", "{\"a\": [1]}"}, {}});
}

TEST(SchemaImportTest, ConstAndEnum) {
  std::vector<SchemaCase> rows = {
      {R"({"const": 5})", {"5"}, {"6", "\"5\"", "null", "[5]"}},
      {R"({"const": "a\"b"})", {R"("a\"b")"}, {R"("a")", R"("ab")", "null"}},
      {R"({"const": null})", {"null"}, {"false", "0"}},
      {R"({"const": {"k": [1, true]}})", {R"({"k": [1, true]})"}, {R"({"k": [1]})", "{}"}},
      {R"({"enum": [1, "x", null, [2]]})", {"1", "\"x\"", "null", "[2]"}, {"2", "\"y\"", "[]", "true"}},
      {R"({"enum": ["b", "a", "b"]})", {"\"a\"", "\"b\""}, {"\"c\"", "\"\""}},
  };
  testing::expect_schema_languages(rows);
}

TEST(SchemaImportTest, ScalarsReferencesAndContainers) {
  std::vector<SchemaCase> rows = {
      {R"({"type": "string"})", {"\"\"", "\"abc\""}, {"1", "null"}},
      {R"({"type": "string", "minLength": 2, "maxLength": 3})", {"\"ab\"", "\"abc\"", "\"\u00e9\u00e9\""},
       {"\"a\"", "\"abcd\""}},
      {R"({"type": "string", "pattern": "^a[0-9]+$"})", {"\"a1\"", "\"a123\""}, {"\"a\"", "\"b1\""}},
      {R"({"type": "integer"})", {"0", "-12"}, {"1.5", "\"1\""}},
      {R"({"type": "integer", "minimum": 3, "maximum": 12})", {"3", "12", "7"}, {"2", "13", "-3"}},
      {R"({"type": "number", "minimum": 0})", {"0", "1.5"}, {"-1", "-0.5"}},
      {R"({"type": "boolean"})", {"true", "false"}, {"1", "null"}},
      {R"({"type": "null"})", {"null"}, {"0", "false"}},
      {R"({"type": ["string", "null"]})", {"null", "\"x\""}, {"1"}},
      {R"({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s"})", {"\"x\""}, {"1"}},
      {R"({"definitions": {"s": {"enum": [1, 2]}}, "type": "array", "items": {"$ref": "#/definitions/s"}})",
       {"[]", "[1, 2, 1]"}, {"[3]", "1"}},
      {R"({"type": "array", "items": {"type": "integer"}})", {"[]", "[1, 2]"}, {"[\"a\"]", "{}"}},
      {R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"],
           "additionalProperties": false})",
       {"{\"a\": \"x\"}"}, {"{}", "{\"a\": 1}", "{\"a\": \"x\", \"b\": 1}"}},
      // Recursion through $defs closes into a recursive rule; declared
      // properties come in declared order.
      {R"({"$defs": {"n": {"type": "object", "additionalProperties": false,
                            "properties": {"next": {"$ref": "#/$defs/n"}, "v": {"type": "integer"}}}},
           "$ref": "#/$defs/n"})",
       {"{}", "{\"v\": 1}", "{\"next\": {\"v\": 2}, \"v\": 1}", "{\"next\": {\"next\": {}}}"},
       {"{\"v\": \"a\"}", "{\"next\": {\"v\": true}}", "{\"v\": 1, \"next\": {}}"}},
      // A reference to the root.
      {R"({"type": "array", "items": {"$ref": "#"}})", {"[]", "[[], [[]]]"}, {"[1]", "{}"}},
  };
  testing::expect_schema_languages(rows);
}

using test_support::ScopedEnv;

TEST(SchemaImportTest, ImportErrorsKeepTheirMessages) {
  // Unreadable schema texts never reach the import.
  EXPECT_TRUE(schema_import_error("{").starts_with("invalid JSON: "));
  struct Row {
    const char* schema;
    const char* message;
  };
  const std::vector<Row> rows = {
      {R"({"$ref": "#/$defs/missing"})", "unsupported or unresolved local $ref #/$defs/missing"},
      {R"({"type": "array", "items": {"$ref": "other.json#/a"}})",
       "only local JSON pointer $ref values are supported, got other.json#/a"},
      {R"({"contains": {}, "minContains": 1})", "#: Unimplemented keys: [\"contains\", \"minContains\"]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(schema_import_error(row.schema), row.message) << row.schema;
  }
}

TEST(SchemaImportTest, PreflightRefusesLargeSchemasWithoutAProfileLine) {
  ScopedEnv limit("QUORVEL_JSON_SCHEMA_MAX_NODES", "3");
  ScopedEnv bypass("QUORVEL_JSON_SCHEMA_ALLOW_LARGE", nullptr);
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const std::string message = schema_import_error(R"({"anyOf": [{}, {}]})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message,
            "schema too large: nodes=4 limit=3 objects=3 arrays=1 refs=0 definitions=0 "
            "anyOf_branches=2 oneOf_branches=0 allOf_branches=0. Set "
            "QUORVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise QUORVEL_JSON_SCHEMA_MAX_NODES.");
  EXPECT_EQ(err.find("[quorvel/profile][json_schema_import]"), std::string::npos) << err;
}

TEST(SchemaImportTest, ProfileLinesOfASuccessfulImport) {
  ScopedEnv compile("QUORVEL_PROFILE_COMPILE", nullptr);
  ScopedEnv top("QUORVEL_PROFILE_DYNAMIC_TOP", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(schema_import_error(R"({"const": 1})"), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* prefix : {"[quorvel/profile][json_schema_import] preflight_ms=",
                             "[quorvel/profile][json_schema_lower_document] setup_ms=",
                             "[quorvel/profile][json_schema_lower_finish] root_lower_ms="}) {
    EXPECT_NE(err.find(prefix), std::string::npos) << prefix << "\n" << err;
  }
  EXPECT_NE(err.find(" load_ms="), std::string::npos);
  EXPECT_NE(err.find(" rules="), std::string::npos);
  // Without either switch nothing is printed.
  ScopedEnv top_off("QUORVEL_PROFILE_DYNAMIC_TOP", nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(schema_import_error(R"({"const": 1})"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[quorvel/profile]"), std::string::npos);
}

TEST(SchemaImportTest, CompatibilityModeChecksPatternPropertiesOverlap) {
  const char* schema = R"({"type": "object", "patternProperties": {"^a": {}, "^a+": {}}})";
  EXPECT_NE(schema_import_error(schema), "patternProperty regexes /^a/ and /^a+/ are not disjoint");
  // The compatibility flag is fixed per thread on first use: a fresh thread
  // with the switch on.
  std::string on_message;
  {
    ScopedEnv compat("QUORVEL_LLGUIDANCE_COMPAT", "1");
    std::thread t([&] { on_message = schema_import_error(schema); });
    t.join();
  }
  EXPECT_EQ(on_message, "patternProperty regexes /^a/ and /^a+/ are not disjoint");
  // A pattern map that looks like a misplaced schema skips the check.
  std::string skipped;
  {
    ScopedEnv compat("QUORVEL_LLGUIDANCE_COMPAT", "1");
    std::thread t([&] {
      skipped = schema_import_error(
          R"({"type": "object", "patternProperties": {"^a": {}, "^a+": {}, "additionalProperties": {}, "type": {}}})");
    });
    t.join();
  }
  EXPECT_EQ(skipped.find("are not disjoint"), std::string::npos) << skipped;
}

TEST(SchemaImportTest, OneOfReachesTheLoaderOnlyWithoutCoercion) {
  // The loader refuses this oneOf (a non-local reference beside an inline
  // branch); once coerced to anyOf, that refusal cannot happen.
  const char* schema = R"({"oneOf": [{"$ref": "other.json#/a"}, {"type": "string"}]})";
  const std::string refused = "#: oneOf constraints with mixed $ref and inline branches are not supported";
  {
    ScopedEnv off("QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "false");
    EXPECT_EQ(schema_import_error(schema), refused);
  }
  {
    ScopedEnv on("QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", nullptr);
    EXPECT_NE(schema_import_error(schema), refused);
  }
}

TEST(SchemaImportTest, EarlyPruneSwitchOfTheCompileEntry) {
  auto doc = base::parse_json_value(R"({"const": 1})");
  ASSERT_TRUE(doc.has_value());
  for (const char* value : {"0", "", "1"}) {
    ScopedEnv off("QUORVEL_DISABLE_EARLY_JSON_RULE_PRUNE", value);
    auto g = lower_schema_to_named_grammar_for_compile(*doc, false);
    ASSERT_TRUE(g.has_value());
    EXPECT_NE(g->find_rule("json_array"), nullptr) << value;
  }
}

TEST(SchemaImportTest, SameSchemaTwiceGivesTheSameGrammar) {
  const std::vector<const char*> schemas = {
      "true", R"({"enum": [1, "x", null]})", R"({"const": {"a": [1, 2]}})",
      R"({"type": "object", "properties": {"a": {"type": "string", "pattern": "^x"},
          "b": {"type": "integer", "minimum": 2}, "c": {"$ref": "#/$defs/c"}},
          "$defs": {"c": {"type": "array", "items": {"$ref": "#/$defs/c"}}}})",
      R"({"type": "array", "items": {"type": "string", "maxLength": 4}, "maxItems": 3})"};
  for (const char* schema : schemas) {
    auto a = testing::import_schema_text(schema);
    auto b = testing::import_schema_text(schema);
    ASSERT_TRUE(a.has_value()) << schema << ": " << a.error().message();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b) << schema;
  }
}

TEST(SchemaImportTest, CompileEntryPrunesUnreachableRules) {
  auto doc = base::parse_json_value(R"({"const": 1})");
  ASSERT_TRUE(doc.has_value());
  auto plain = lower_schema_to_named_grammar(*doc);
  auto compile = lower_schema_to_named_grammar_for_compile(*doc, false);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(compile.has_value()) << compile.error().message();
  EXPECT_LT(compile->rules.size(), plain->rules.size());
  EXPECT_EQ(plain->find_rule("json_array") != nullptr, true);
  EXPECT_EQ(compile->find_rule("json_array"), nullptr);
}

}  // namespace
}  // namespace quorvel::json_schema
