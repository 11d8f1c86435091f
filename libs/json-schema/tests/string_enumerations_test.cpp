#include "quorvel/json_schema/string_enumerations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::testing::lit;

std::vector<base::JsonValue> strings(std::size_t n, std::size_t length) {
  std::vector<base::JsonValue> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(base::JsonValue::string(std::string(length, 'a') + std::to_string(i)));
  }
  return out;
}

TEST(StringEnumerationsTest, LargeEnumerationThresholds) {
  auto fx = testing::lowering_fixture("true");
  ASSERT_TRUE(fx.has_value());
  SchemaObject plain;
  auto got = large_string_enum_literals(*fx->state, plain, strings(63, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  got = large_string_enum_literals(*fx->state, plain, strings(64, 0));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->size(), 64u);
  EXPECT_EQ((**got)[10], "\"10\"");
  // Three strings of 400 characters: 3 * 402 + 3 digits of text.
  std::vector<base::JsonValue> long_ones;
  for (int i = 0; i < 3; ++i) long_ones.push_back(base::JsonValue::string(std::string(400, 'x')));
  got = large_string_enum_literals(*fx->state, plain, long_ones);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // A maxLength drops members before counting.
  SchemaObject bounded;
  bounded.string = StringKeywords{.min_length = 0, .max_length = 3};
  std::vector<base::JsonValue> mixed = strings(64, 0);
  mixed.push_back(base::JsonValue::string("abcd"));
  got = large_string_enum_literals(*fx->state, bounded, mixed);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->size(), 64u);
  // A number makes it nothing; so does a pattern or another type.
  mixed.push_back(base::JsonValue::u64(1));
  got = large_string_enum_literals(*fx->state, plain, mixed);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  SchemaObject typed;
  typed.type = std::vector<JsonType>{JsonType::kString, JsonType::kNull};
  got = large_string_enum_literals(*fx->state, typed, strings(64, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(StringEnumerationsTest, QuoteFactoredChoice) {
  std::vector<base::JsonValue> ab = {base::JsonValue::string("a"), base::JsonValue::string("b\"")};
  std::optional<GrammarExpr> got = quote_factored_string_choice(ab);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, grammar::testing::seq({lit("\""), grammar::testing::alt({lit("a\""), lit("b\\\"\"")})}));
  EXPECT_FALSE(quote_factored_string_choice({base::JsonValue::string("a")}).has_value());
  EXPECT_FALSE(quote_factored_string_choice({base::JsonValue::string("a"), base::JsonValue::u64(1)}).has_value());
}

TEST(StringEnumerationsTest, PureAnyOf) {
  auto fx = testing::lowering_fixture(R"({"anyOf": [{"type": "string"}], "description": "x"})");
  ASSERT_TRUE(fx.has_value());
  EXPECT_TRUE(is_pure_any_of(fx->document->root.object()));
  auto typed = testing::lowering_fixture(R"({"anyOf": [{"type": "string"}], "type": "string"})");
  ASSERT_TRUE(typed.has_value());
  EXPECT_FALSE(is_pure_any_of(typed->document->root.object()));
  EXPECT_FALSE(is_pure_any_of(SchemaObject{}));
}

}  // namespace
}  // namespace quorvel::json_schema
