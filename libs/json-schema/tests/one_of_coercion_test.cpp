// The oneOf-to-anyOf coercion on raw schema values: key kinds, placement of
// the coerced branches, key order, and the nesting limit.
#include "quorvel/json_schema/one_of_coercion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/testing/schema_fixtures.hpp"

namespace quorvel::json_schema {
namespace {

using testing::parse_test_json;

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view output;  // compact, keys in their order
};

const Case kCases[] = {
    // Placement of the branches.
    {"only_one_of", R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"type":"string"}]})"},
    {"one_of_first_goes_last", R"({"oneOf":[{}],"type":"object","title":"t"})",
     R"({"type":"object","title":"t","anyOf":[{}]})"},
    {"with_any_of_and_all_of_array",
     R"({"anyOf":[{"a":1}],"oneOf":[{"x":1},{"y":2}],"allOf":[{"s":1}]})",
     R"({"anyOf":[{"a":1}],"allOf":[{"s":1},{"anyOf":[{"x":1},{"y":2}]}]})"},
    {"with_any_of_and_all_of_true", R"({"allOf":true,"anyOf":[],"oneOf":[{}]})",
     R"({"allOf":[{"anyOf":[{}]}],"anyOf":[]})"},
    {"with_any_of_no_all_of", R"({"oneOf":[{"b":1}],"anyOf":[{"a":1}]})",
     R"({"anyOf":[{"a":1}],"allOf":[{"anyOf":[{"b":1}]}]})"},
    {"empty_one_of", R"({"oneOf":[]})", R"({"anyOf":[]})"},
    {"one_of_object_stays_at_end", R"({"oneOf":{"a":1},"type":"x"})",
     R"({"type":"x","oneOf":{"a":1}})"},
    {"one_of_string_stays", R"({"oneOf":"s"})", R"({"oneOf":"s"})"},
    // Key kinds.
    {"property_named_one_of", R"({"properties":{"oneOf":{"oneOf":[{}]}}})",
     R"({"properties":{"oneOf":{"anyOf":[{}]}}})"},
    {"verbatim_values",
     R"({"enum":[{"oneOf":[1]}],"const":{"oneOf":[]},"default":{"oneOf":[]},"examples":[{"oneOf":[]}]})",
     R"({"enum":[{"oneOf":[1]}],"const":{"oneOf":[]},"default":{"oneOf":[]},"examples":[{"oneOf":[]}]})"},
    {"nested_in_branch", R"({"oneOf":[{"oneOf":[{"type":"null"}]}]})",
     R"({"anyOf":[{"anyOf":[{"type":"null"}]}]})"},
    {"unknown_key_object", R"({"x-custom":{"oneOf":[{}]}})", R"({"x-custom":{"anyOf":[{}]}})"},
    {"unknown_key_array_one_level", R"({"foo":[{"oneOf":[]},[{"oneOf":[]}]]})",
     R"({"foo":[{"anyOf":[]},[{"oneOf":[]}]]})"},
    {"schema_lists_with_object_values",
     R"({"allOf":{"oneOf":[{}]},"anyOf":{"oneOf":[{}]},"prefixItems":{"oneOf":[{}]}})",
     R"({"allOf":{"oneOf":[{}]},"anyOf":{"oneOf":[{}]},"prefixItems":{"oneOf":[{}]}})"},
    {"schema_list_elements", R"({"prefixItems":[{"oneOf":[]},true]})",
     R"({"prefixItems":[{"anyOf":[]},true]})"},
    {"items_array", R"({"items":[{"oneOf":[{}]}]})", R"({"items":[{"anyOf":[{}]}]})"},
    {"schema_map_values", R"({"dependencies":{"a":["b"],"c":{"oneOf":[{}]}}})",
     R"({"dependencies":{"a":["b"],"c":{"anyOf":[{}]}}})"},
    {"schema_map_not_object", R"({"$defs":[{"oneOf":[]}]})", R"({"$defs":[{"oneOf":[]}]})"},
    {"defs_and_not", R"({"$defs":{"d":{"not":{"oneOf":[true]}}}})",
     R"({"$defs":{"d":{"not":{"anyOf":[true]}}}})"},
    // Values that are not objects are copied as they are.
    {"top_level_array", R"([{"oneOf":[]}])", R"([{"oneOf":[]}])"},
    {"scalar", "true", "true"},
};

TEST(OneOfCoercionTest, Cases) {
  for (const Case& c : kCases) {
    base::JsonValue input = parse_test_json(c.input);
    auto out = coerce_schema_one_of(input);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(base::to_json_string(*out), c.output) << c.name;
    // The input is only read.
    EXPECT_EQ(base::to_json_string(input), base::to_json_string(parse_test_json(c.input)))
        << c.name;
  }
}

TEST(OneOfCoercionTest, SchemaList) {
  auto list = coerce_schema_list(parse_test_json(R"([{"oneOf":[]},{"type":"x"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(base::to_json_string(*list), R"([{"anyOf":[]},{"type":"x"}])");
  auto object = coerce_schema_list(parse_test_json(R"({"oneOf":[]})"));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(base::to_json_string(*object), R"({"oneOf":[]})");
}

// A chain of `levels` objects, each the "not" of the one before.
base::JsonValue not_chain(int levels) {
  base::JsonValue v = base::JsonValue::object();
  for (int i = 1; i < levels; ++i) {
    base::JsonObject o;
    o.push_back_unique("not", std::move(v));
    v = base::JsonValue(std::move(o));
  }
  return v;
}

TEST(OneOfCoercionTest, NestingLimit) {
  EXPECT_TRUE(coerce_schema_one_of(not_chain(256)).has_value());
  auto deep = coerce_schema_one_of(not_chain(257));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), base::CoreError(base::ErrorKind::kGrammarParse,
                                          "schema nesting exceeds 256 levels"));
}

}  // namespace
}  // namespace quorvel::json_schema
