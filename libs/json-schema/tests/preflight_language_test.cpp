// The preflight, the coercion and the literal checks on the import road:
// schema texts in, import errors or accepted languages out.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/json_schema/testing/scoped_env.hpp"

namespace quorvel::json_schema {
namespace {

using testing::ScopedEnv;

TEST(PreflightLanguageTest, NodeLimitRefusesTheImport) {
  ScopedEnv allow("QUORVEL_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  ScopedEnv max("QUORVEL_JSON_SCHEMA_MAX_NODES", "3");
  EXPECT_EQ(testing::schema_import_error(R"({"type": "object", "properties": {"a": {}}})"),
            "schema too large: nodes=4 limit=3 objects=3 arrays=0 refs=0 definitions=0 "
            "anyOf_branches=0 oneOf_branches=0 allOf_branches=0. Set "
            "QUORVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise QUORVEL_JSON_SCHEMA_MAX_NODES.");
  EXPECT_EQ(testing::schema_import_error(R"({"type": "string"})"), "");
  {
    ScopedEnv bypass("QUORVEL_JSON_SCHEMA_ALLOW_LARGE", "1");
    EXPECT_EQ(testing::schema_import_error(R"({"type": "object", "properties": {"a": {}}})"), "");
  }
}

TEST(PreflightLanguageTest, BadNodeLimitRefusesTheImport) {
  ScopedEnv allow("QUORVEL_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  ScopedEnv max("QUORVEL_JSON_SCHEMA_MAX_NODES", "5k");
  EXPECT_EQ(testing::schema_import_error(R"({"type": "string"})"),
            "QUORVEL_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \"5k\"");
}

TEST(PreflightLanguageTest, OverlappingPatternMapsInCompatMode) {
  // The compatibility flag is fixed per thread: import on a fresh one.
  ScopedEnv compat("QUORVEL_LLGUIDANCE_COMPAT", "1");
  std::string error;
  std::thread([&] {
    error = testing::schema_import_error(
        R"({"type": "object", "patternProperties": {"^a": {}, "^a+": {}}})");
  }).join();
  EXPECT_EQ(error, "patternProperty regexes /^a/ and /^a+/ are not disjoint");
}

TEST(PreflightLanguageTest, EnumeratedStringsAgainstFormats) {
  testing::expect_schema_languages(std::vector<testing::SchemaCase>{
      {R"({"type": "string", "format": "date", "enum": ["2024-02-29", "2023-02-29", "x"]})",
       {R"("2024-02-29")"},
       {R"("2023-02-29")", R"("x")"}},
      {R"({"type": "string", "maxLength": 3, "enum": ["a)" "\xF0\x9F\x98\x80" R"(b", "abcd"]})",
       {"\"a\xF0\x9F\x98\x80" "b\""},
       {R"("abcd")"}},
      {R"({"type": "string", "pattern": "b", "enum": ["ab", "ca"]})", {R"("ab")"}, {R"("ca")"}},
  });
}

}  // namespace
}  // namespace quorvel::json_schema
