// Schema size statistics: the eight counters over raw values.
#include "quorvel/json_schema/schema_statistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "quorvel/base/json_reader.hpp"

namespace quorvel::json_schema {
namespace {

struct Case {
  std::string_view name;
  std::string_view schema;
  SchemaStatistics expected;
};

const Case kCases[] = {
    {"number", "5", {.nodes = 1}},
    {"true", "true", {.nodes = 1}},
    {"any_of_three", R"({"anyOf":[{},{},{}]})",
     {.nodes = 5, .objects = 4, .arrays = 1, .any_of_branches = 3}},
    {"any_of_two", R"({"anyOf": [{}, {}]})",
     {.nodes = 4, .objects = 3, .arrays = 1, .any_of_branches = 2}},
    {"defs_not_object", R"({"$defs": 5})", {.nodes = 2, .objects = 1}},
    {"defs_array_still_walked", R"({"$defs":[{"$ref":"#"}]})",
     {.nodes = 4, .objects = 2, .arrays = 1, .refs = 1}},
    {"definitions_and_defs", R"({"definitions":{"a":{},"b":{}},"$defs":{"c":true}})",
     {.nodes = 6, .objects = 5, .definitions = 3}},
    {"ref_as_property_name", R"({"properties":{"$ref":{"type":"string"}}})",
     {.nodes = 4, .objects = 3, .refs = 1}},
    {"ref_any_value", R"({"$ref":[1]})", {.nodes = 3, .objects = 1, .arrays = 1, .refs = 1}},
    {"combinators_inside_enum", R"({"enum":[{"oneOf":[1,2]},{"allOf":[]}]})",
     {.nodes = 8, .objects = 3, .arrays = 3, .one_of_branches = 2}},
    {"combinator_not_array", R"({"anyOf":{"x":1},"oneOf":"s"})", {.nodes = 4, .objects = 2}},
};

TEST(SchemaStatisticsTest, Cases) {
  for (const Case& c : kCases) {
    auto value = base::parse_json_value(c.schema);
    ASSERT_TRUE(value.has_value()) << c.name;
    SchemaStatistics stats;
    count_schema_statistics(*value, stats);
    EXPECT_EQ(stats, c.expected) << c.name;
  }
}

TEST(SchemaStatisticsTest, AddsToTheCallersCountersAndSaturates) {
  auto value = base::parse_json_value(R"({"anyOf":[{},{}]})");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  SchemaStatistics stats{.nodes = kMax - 1, .objects = 10, .any_of_branches = kMax};
  count_schema_size(*value, stats);
  EXPECT_EQ(stats.nodes, kMax);
  EXPECT_EQ(stats.objects, 13u);
  EXPECT_EQ(stats.arrays, 1u);
  EXPECT_EQ(stats.any_of_branches, kMax);
}

TEST(SchemaStatisticsTest, DeepValues) {
  // Built in code, deeper than the reader allows; the walk keeps its own list.
  base::JsonValue v = base::JsonValue::array();
  for (int i = 0; i < 2000; ++i) {
    base::JsonArray a;
    a.push_back(std::move(v));
    v = base::JsonValue(std::move(a));
  }
  SchemaStatistics stats;
  count_schema_statistics(v, stats);
  EXPECT_EQ(stats.nodes, 2001u);
  EXPECT_EQ(stats.arrays, 2001u);
}

}  // namespace
}  // namespace quorvel::json_schema
