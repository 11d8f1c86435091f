// The exact whole-string expression of string keywords: folds, extras,
// intersections and the complexity refusal.

#include "quorvel/json_schema/exact_string_terminals.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/string_formats.hpp"
#include "quorvel/json_schema/string_schema.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

testing::LoweringFixture fixture(JsonSchemaLowerOptions options = {}) {
  options.compat = false;
  auto fx = testing::lowering_fixture("true", options);
  EXPECT_TRUE(fx.has_value());
  return std::move(*fx);
}

std::string quoted_repeat(std::string_view inner) { return "\"(?:" + std::string(inner) + ")\""; }

TEST(ExactStringTerminalsTest, FormatsAndLengthsWithoutPattern) {
  auto fx = fixture();
  auto date = exact_string_expr(*fx.state, StringKeywords{0, std::nullopt, std::nullopt, "date"}, true);
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(*date, GrammarExpr::regex(quoted_repeat(*property_format_regex("date"))));
  EXPECT_EQ(property_format_regex("date")->size(), 53u);

  auto bounded = exact_string_expr(*fx.state, StringKeywords{2, 5, std::nullopt, std::nullopt}, true);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded,
            GrammarExpr::regex(quoted_repeat("(?:" + std::string(kJsonStringCharRegex) + "){2,5}")));
  auto at_least = exact_string_expr(*fx.state, StringKeywords{3, std::nullopt, std::nullopt, std::nullopt}, true);
  ASSERT_TRUE(at_least.has_value());
  EXPECT_EQ(*at_least,
            GrammarExpr::regex(quoted_repeat("(?:" + std::string(kJsonStringCharRegex) + "){3,}")));
  // A format with lengths: the length regex intersected with the format's.
  auto both = exact_string_expr(*fx.state, StringKeywords{1, 9, std::nullopt, "ipv4"}, true);
  ASSERT_TRUE(both.has_value());
  const auto* meet = both->as<GrammarExpr::Intersect>();
  ASSERT_NE(meet, nullptr) << both->debug_string();
  EXPECT_EQ(*meet->right, GrammarExpr::regex(quoted_repeat(*property_format_regex("ipv4"))));
}

TEST(ExactStringTerminalsTest, FoldedBoundsNeedNoExtra) {
  auto fx = fixture();
  auto folded = exact_string_expr(*fx.state, StringKeywords{0, 5, "^[a-z]+$", std::nullopt}, false);
  ASSERT_TRUE(folded.has_value());
  const auto* re = folded->as<GrammarExpr::Regex>();
  ASSERT_NE(re, nullptr) << folded->debug_string();
  testing::RegexText text(re->pattern);
  EXPECT_TRUE(text.matches("\"a\""));
  EXPECT_TRUE(text.matches("\"abcde\""));
  EXPECT_FALSE(text.matches("\"abcdef\""));
  EXPECT_FALSE(text.matches("\"\""));

  auto never = exact_string_expr(*fx.state, StringKeywords{0, 0, "^a$", std::nullopt}, false);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, GrammarExpr::choice({}));
  auto unsatisfiable = exact_string_expr(*fx.state, StringKeywords{0, 1, "^ab(?:cd)*$", std::nullopt}, false);
  ASSERT_TRUE(unsatisfiable.has_value());
  EXPECT_EQ(*unsatisfiable, GrammarExpr::choice({}));
}

TEST(ExactStringTerminalsTest, TwoExtrasNameTheFirstIntersection) {
  auto fx = fixture();
  const std::size_t before = fx.state->rules.size();
  auto e = exact_string_expr(*fx.state, StringKeywords{10, std::nullopt, "abc", "uuid"}, false);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(fx.state->rules.size(), before + 1);
  const grammar::NamedRule& part = fx.state->rules.back();
  EXPECT_EQ(part.name.rfind("json_string_constrained_part_", 0), 0u);
  ASSERT_NE(part.expr.as<GrammarExpr::Intersect>(), nullptr);
  const auto* outer = e->as<GrammarExpr::Intersect>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(*outer->left, GrammarExpr::ref(part.name));
  EXPECT_EQ(*outer->right, GrammarExpr::regex(quoted_repeat(*property_format_regex("uuid"))));
}

TEST(ExactStringTerminalsTest, ComplexityRefusalAndItsLimit) {
  const StringKeywords keywords{0, 5000, "^(?:a+b+)+c*d*$", std::nullopt};
  auto fx = fixture();
  auto refused = exact_string_expr(*fx.state, keywords, false);
  ASSERT_FALSE(refused.has_value());
  const std::string& message = refused.error().message();
  EXPECT_EQ(message.rfind("pattern/maxLength requires an exact tokenizer product above the compiler "
                          "structural budget (estimated complexity ",
                          0),
            0u);
  EXPECT_TRUE(message.ends_with(", limit 1000000); the length constraint was not dropped")) << message;

  JsonSchemaLowerOptions raised;
  raised.pattern_max_length_hard_complexity_limit = std::numeric_limits<std::uint64_t>::max();
  auto fx2 = fixture(raised);
  auto allowed = exact_string_expr(*fx2.state, keywords, false);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  ASSERT_NE(allowed->as<GrammarExpr::Intersect>(), nullptr) << allowed->debug_string();
}

TEST(ExactStringTerminalsTest, PropertyValueForms) {
  auto fx = fixture();
  // No pattern and no format regex: the length form.
  auto plain = lower_string_value_expr(*fx.state, StringKeywords{0, std::nullopt, std::nullopt, "color"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, GrammarExpr::ref("JSON_STRING"));
  // A pattern: the exact form, without a rule of its own.
  const std::size_t before = fx.state->rules.size();
  auto pattern = lower_string_value_expr(*fx.state, StringKeywords{0, std::nullopt, "^[a-z]+$", std::nullopt});
  ASSERT_TRUE(pattern.has_value());
  EXPECT_NE(pattern->as<GrammarExpr::Regex>(), nullptr) << pattern->debug_string();
  EXPECT_EQ(fx.state->rules.size(), before);
  // An anchored-prefix split: the string schema's own rule.
  auto split = lower_string_value_expr(*fx.state, StringKeywords{0, 1000, "^ab.*", std::nullopt});
  ASSERT_TRUE(split.has_value());
  const auto* ref = split->as<GrammarExpr::Ref>();
  ASSERT_NE(ref, nullptr) << split->debug_string();
  EXPECT_EQ(ref->name.rfind("json_string_constrained_bounded_", 0), 0u);
}

}  // namespace
}  // namespace quorvel::json_schema
