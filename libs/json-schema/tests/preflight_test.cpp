// Preflight limits: the node limit and its two switches, the misplaced
// pattern-map test, and the pairwise disjointness of patternProperties.
#include "quorvel/json_schema/preflight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"
#include "quorvel/json_schema/testing/scoped_env.hpp"

namespace quorvel::json_schema {
namespace {

using testing::ScopedEnv;
using testing::parse_test_json;

constexpr const char* kAllowLarge = "QUORVEL_JSON_SCHEMA_ALLOW_LARGE";
constexpr const char* kMaxNodes = "QUORVEL_JSON_SCHEMA_MAX_NODES";

// An array of `n - 1` nulls: `n` values in all.
base::JsonValue values(std::size_t n) {
  return base::JsonValue::array(base::JsonArray(n - 1, base::JsonValue()));
}

std::string error_of(const base::Result<void>& r) {
  if (r.has_value()) return "<ok>";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
  return r.error().message();
}

TEST(PreflightTest, DefaultNodeLimit) {
  ScopedEnv allow(kAllowLarge, std::nullopt);
  ScopedEnv max(kMaxNodes, std::nullopt);
  EXPECT_EQ(error_of(preflight_json_schema(values(100000))), "<ok>");
  EXPECT_EQ(error_of(preflight_json_schema(values(100001))),
            "schema too large: nodes=100001 limit=100000 objects=0 arrays=1 refs=0 "
            "definitions=0 anyOf_branches=0 oneOf_branches=0 allOf_branches=0. Set "
            "QUORVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise QUORVEL_JSON_SCHEMA_MAX_NODES.");
}

TEST(PreflightTest, RefusalNamesEveryCounter) {
  ScopedEnv allow(kAllowLarge, std::nullopt);
  ScopedEnv max(kMaxNodes, "3");
  base::JsonValue schema = parse_test_json(
      R"({"$ref":"#/$defs/a","$defs":{"a":{},"b":{}},"anyOf":[{}],"oneOf":[{},{}],"allOf":[]})");
  EXPECT_EQ(error_of(preflight_json_schema(schema)),
            "schema too large: nodes=11 limit=3 objects=7 arrays=3 refs=1 definitions=2 "
            "anyOf_branches=1 oneOf_branches=2 allOf_branches=0. Set "
            "QUORVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise QUORVEL_JSON_SCHEMA_MAX_NODES.");
}

TEST(PreflightTest, MaxNodesSwitch) {
  ScopedEnv allow(kAllowLarge, std::nullopt);
  {
    ScopedEnv max(kMaxNodes, "+5");
    EXPECT_EQ(error_of(preflight_json_schema(values(5))), "<ok>");
    EXPECT_NE(error_of(preflight_json_schema(values(6))).find("nodes=6 limit=5 "),
              std::string::npos);
  }
  {
    ScopedEnv max(kMaxNodes, " \t ");  // blank: the default
    EXPECT_EQ(error_of(preflight_json_schema(values(100000))), "<ok>");
  }
  struct Bad {
    std::string value;
    std::string quoted;
  };
  const Bad bad[] = {
      {"0", "\"0\""}, {"-5", "\"-5\""}, {"5k", "\"5k\""}, {"+", "\"+\""},
      {" 0 ", "\" 0 \""},  // quoted as set, untrimmed
      {"18446744073709551616", "\"18446744073709551616\""},
  };
  for (const Bad& b : bad) {
    ScopedEnv max(kMaxNodes, b.value);
    EXPECT_EQ(
        error_of(preflight_json_schema(parse_test_json("true"))),
        "QUORVEL_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got " + b.quoted)
        << b.value;
  }
}

TEST(PreflightTest, AllowLargeSwitch) {
  // The bypass comes first: not even a bad limit is read.
  ScopedEnv max(kMaxNodes, "0");
  for (std::string on : {"1", "yes", "on", "  TRUE  ", "anything"}) {
    ScopedEnv allow(kAllowLarge, on);
    EXPECT_EQ(error_of(preflight_json_schema(values(10))), "<ok>") << on;
  }
  for (std::string off : {"0", "off", "false", "NO", ""}) {
    ScopedEnv allow(kAllowLarge, off);
    EXPECT_NE(error_of(preflight_json_schema(values(10))), "<ok>") << off;
  }
}

TEST(PreflightTest, PatternMapWithSchemaKeywords) {
  EXPECT_TRUE(check_pattern_properties_with_additional(
      parse_test_json(R"({"patternProperties": {"additionalProperties": {}, "type": {}}})")));
  EXPECT_TRUE(check_pattern_properties_with_additional(parse_test_json(
      R"([1, {"properties": {"p": {"patternProperties": {"type": 1, "additionalProperties": 2}}}}])")));
  EXPECT_FALSE(check_pattern_properties_with_additional(
      parse_test_json(R"({"patternProperties": {"additionalProperties": {}}, "type": "object"})")));
  EXPECT_FALSE(check_pattern_properties_with_additional(
      parse_test_json(R"({"patternProperties": [{"additionalProperties": {}, "type": {}}]})")));
  EXPECT_FALSE(check_pattern_properties_with_additional(parse_test_json("null")));
}

struct DisjointCase {
  std::string_view name;
  std::string_view schema;
  std::string_view error;  // "<ok>" for success
};

const DisjointCase kDisjointCases[] = {
    {"disjoint_anchored", R"({"patternProperties": {"^a$": {}, "^b$": {}}})", "<ok>"},
    {"overlap", R"({"patternProperties": {"^a": {}, "^a+": {}}})",
     "patternProperty regexes /^a/ and /^a+/ are not disjoint"},
    // Unanchored patterns overlap wherever one string can contain both.
    {"unanchored_overlap", R"({"patternProperties": {"a": {}, "b": {}}})",
     "patternProperty regexes /a/ and /b/ are not disjoint"},
    {"shorthand_rewritten", R"({"patternProperties": {"^\\d+$": {}, "^[a-z]+$": {}}})", "<ok>"},
    {"single_pattern", R"({"patternProperties": {"a": {}}})", "<ok>"},
    {"not_an_object", R"({"patternProperties": ["a", "a"]})", "<ok>"},
    // The first failing pair of the first failing map, in walk order.
    {"first_pair_reported",
     R"({"patternProperties": {"^x$": {}, "^y$": {}, "^x|y$": {}},
         "properties": {"p": {"patternProperties": {"q": {}, "q": {}, "r": {}, "qq": {}}}}})",
     "patternProperty regexes /^x$/ and /^x|y$/ are not disjoint"},
    {"nested_map", R"({"items": [{}, {"patternProperties": {"^a$": {}, "^(a|b)$": {}}}]})",
     "patternProperty regexes /^a$/ and /^(a|b)$/ are not disjoint"},
};

TEST(PreflightTest, PatternPropertiesDisjoint) {
  for (const DisjointCase& c : kDisjointCases) {
    EXPECT_EQ(error_of(check_pattern_properties_disjoint(parse_test_json(c.schema))), c.error)
        << c.name;
  }
}

TEST(PreflightTest, PatternThatDoesNotCompile) {
  std::string error = error_of(check_pattern_properties_disjoint(
      parse_test_json(R"({"patternProperties": {"(": {}, "a": {}}})")));
  EXPECT_EQ(error.rfind("invalid patternProperties regex \"(\": ", 0), 0u) << error;
}

}  // namespace
}  // namespace quorvel::json_schema
