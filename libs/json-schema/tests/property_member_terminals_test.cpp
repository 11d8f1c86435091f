// Property member terminals (key colon merged with the start of the value)
// and the string item shortcuts of arrays.
#include "quorvel/json_schema/property_member_terminals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/string_schema.hpp"
#include "quorvel/json_schema/testing/lowering_test_support.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::RegexText;
using testing::find_named_rule;
using testing::lowering_fixture_or_throw;

TEST(MemberTerminals, MergedRegexes) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  EXPECT_EQ(key_colon_with_value_prefix(s, ", ", "a", '{'), GrammarExpr::regex(", \"a\": \\{"));
  EXPECT_EQ(key_colon_with_value_prefix(s, "", "a.b", '['), GrammarExpr::regex("\"a\\.b\": \\["));
  EXPECT_EQ(key_colon_literal_value(s, "", "x", "null"), GrammarExpr::regex("\"x\": null"));
  const GrammarExpr any = key_colon_any_string(s, ", ", "s\"");
  ASSERT_TRUE(any.is<GrammarExpr::Regex>());
  const RegexText re(any.as<GrammarExpr::Regex>()->pattern);
  for (const char* yes : {", \"s\\\"\": \"\"", ", \"s\\\"\": \"hello\"", ", \"s\\\"\": \"a\\\"b\\\\\"",
                          ", \"s\\\"\": \"\\u00e9\\n\""}) {
    EXPECT_TRUE(re.matches(yes)) << yes << " " << re.text();
  }
  for (const char* no : {"\"s\\\"\": \"x\"", ", \"s\\\"\": \"a\"b\"", ", \"s\\\"\": 5",
                         ", \"s\\\"\": \"a\nb\"", ", \"s\": \"x\""}) {
    EXPECT_FALSE(re.matches(no)) << no << " " << re.text();
  }
}

TEST(MemberTerminals, SplitNamedAlternative) {
  const auto split = [](GrammarExpr e) { return split_named_alternative(std::move(e), "JSON_STRING"); };
  auto rest = split(GrammarExpr::choice({GrammarExpr::ref("JSON_STRING"), GrammarExpr::ref("JSON_NULL")}));
  EXPECT_EQ(rest.kind, NamedAlternativeSplitKind::kRest);
  EXPECT_EQ(rest.rest, GrammarExpr::ref("JSON_NULL"));
  EXPECT_EQ(split(GrammarExpr::ref("JSON_STRING")).kind, NamedAlternativeSplitKind::kWhole);
  EXPECT_EQ(split(GrammarExpr::ref("JSON_BOOL")).kind, NamedAlternativeSplitKind::kAbsent);
  EXPECT_EQ(split(GrammarExpr::choice({GrammarExpr::ref("JSON_STRING"), GrammarExpr::ref("JSON_STRING")})).kind,
            NamedAlternativeSplitKind::kWhole);
  auto three = split(GrammarExpr::choice({GrammarExpr::ref("A"), GrammarExpr::ref("JSON_STRING"),
                                          GrammarExpr::ref("B")}));
  EXPECT_EQ(three.kind, NamedAlternativeSplitKind::kRest);
  EXPECT_EQ(three.rest, GrammarExpr::choice({GrammarExpr::ref("A"), GrammarExpr::ref("B")}));
  EXPECT_EQ(split(GrammarExpr::choice({GrammarExpr::ref("A")})).kind, NamedAlternativeSplitKind::kAbsent);
  // Not looked through groups or sequences.
  EXPECT_EQ(split(GrammarExpr::group(GrammarExpr::ref("JSON_STRING"))).kind, NamedAlternativeSplitKind::kAbsent);
}

StringKeywords string_keywords(std::optional<std::string> pattern, std::optional<std::string> format,
                               std::uint64_t min_length = 0,
                               std::optional<std::uint64_t> max_length = std::nullopt) {
  StringKeywords k;
  k.pattern = std::move(pattern);
  k.format = std::move(format);
  k.min_length = min_length;
  k.max_length = max_length;
  return k;
}

TEST(MemberTerminals, PropertyStringValueMergesPatternsAndFormats) {
  auto fx = lowering_fixture_or_throw("true");
  JsonSchemaLowering& s = *fx.state;
  // No pattern, no format: key colon then the value expression, no rule.
  const StringKeywords plain = string_keywords(std::nullopt, std::nullopt);
  const std::size_t before = s.rules.size();
  auto p = property_string_value_expr(s, "", "k", plain);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const GrammarExpr value = *lower_string_value_expr(s, plain);
  EXPECT_EQ(*p, GrammarExpr::sequence({property_key_colon_expr(s, "", "k"), value}));

  // A format with a regex: one rule "json_property_string_value_<n>".
  const StringKeywords dt = string_keywords(std::nullopt, "date-time");
  auto d = property_string_value_expr(s, ", ", "when", dt);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->is<GrammarExpr::Ref>());
  const std::string& name = d->as<GrammarExpr::Ref>()->name;
  EXPECT_TRUE(name.starts_with("json_property_string_value_")) << name;
  EXPECT_FALSE(name.starts_with("json_property_string_value_bounded"));
  ASSERT_NE(find_named_rule(s, name), nullptr);
  EXPECT_EQ(s.name_provenance.at(name), kProvenancePattern);
  EXPECT_EQ(s.pattern_terminal_keys.at(name), dt);

  // With maxLength the prefix says bounded.
  const StringKeywords bounded = string_keywords(std::nullopt, "date-time", 0, 40);
  auto b = property_string_value_expr(s, "", "when", bounded);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->as<GrammarExpr::Ref>()->name.starts_with("json_property_string_value_bounded_"));

  // A pattern: merged, unless shared pattern values are kept apart and this
  // group is shared.
  const StringKeywords pat = string_keywords("^[a-z]+$", std::nullopt);
  EXPECT_TRUE(property_string_value_expr(s, "", "w", pat)->is<GrammarExpr::Ref>());
  s.shared_property_string_shapes.insert(pat);
  EXPECT_TRUE(property_string_value_expr(s, "", "w", pat)->is<GrammarExpr::Ref>());
  s.options.reuse_property_string_terminals = true;
  auto kept = property_string_value_expr(s, "", "w", pat);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->is<GrammarExpr::Sequence>()) << kept->debug_string();
  EXPECT_GT(s.rules.size(), before);
  // Errors of the string lowering pass through.
  auto bad = property_string_value_expr(s, "", "w", string_keywords("a(", std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid string pattern ")) << bad.error().message();
}

TEST(StringItems, ShortcutsForPlainStringItems) {
  auto fx = lowering_fixture_or_throw(R"({"type": "array", "prefixItems": [
      {"type": "string", "pattern": "[a-z]+"},
      {"type": "string", "pattern": "[a-z]+", "minLength": 1},
      {"type": "string", "format": "date"},
      {"type": "string", "maxLength": 5},
      {"type": ["string", "null"], "pattern": "x"},
      {"type": "string", "pattern": "x", "enum": ["x"]},
      {"type": "string", "format": "date", "maxLength": 10},
      {"type": "string", "pattern": "^ab$", "maxLength": 10}]})");
  JsonSchemaLowering& s = *fx.state;
  const auto& items = fx.document->root.object().array->prefix_items;
  ASSERT_EQ(items.size(), 8u);

  auto p = string_item_expr(s, items[0]);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->provenance, 2);
  const std::string body = *string_pattern_body_regex("[a-z]+", PatternTarget::kValue);
  EXPECT_EQ((*p)->expr, GrammarExpr::regex("\"(?:" + body + ")\""));
  const RegexText re((*p)->expr.as<GrammarExpr::Regex>()->pattern);
  EXPECT_TRUE(re.matches("\"1a2\""));
  EXPECT_FALSE(re.matches("\"123\""));

  EXPECT_EQ(*string_item_expr(s, items[1]), std::nullopt);
  auto f = string_item_expr(s, items[2]);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->provenance, 2);
  const RegexText date((*f)->expr.as<GrammarExpr::Regex>()->pattern);
  EXPECT_TRUE(date.matches("\"2024-02-29\""));
  EXPECT_FALSE(date.matches("\"2024-02-29x\""));
  auto len = string_item_expr(s, items[3]);
  ASSERT_TRUE(len.has_value() && len->has_value());
  EXPECT_EQ((*len)->provenance, 0);
  EXPECT_EQ((*len)->expr, lower_string_length_expr(s, *items[3].object().string));
  EXPECT_EQ(*string_item_expr(s, items[4]), std::nullopt);
  EXPECT_EQ(*string_item_expr(s, items[5]), std::nullopt);

  // Parts: only patterns and formats with a regex.
  EXPECT_EQ(*string_item_parts(s, items[3]), std::nullopt);
  auto fp = string_item_parts(s, items[6]);
  ASSERT_TRUE(fp.has_value() && fp->has_value()) << (fp ? "" : fp.error().message());
  EXPECT_TRUE((*fp)->format_without_pattern_bounded);
  EXPECT_EQ((*fp)->length_bound, std::nullopt);
  auto pp = string_item_parts(s, items[7]);
  ASSERT_TRUE(pp.has_value() && pp->has_value());
  EXPECT_FALSE((*pp)->format_without_pattern_bounded);
  EXPECT_EQ((*pp)->length_bound, pattern_cost_with_length("^ab$", 10));
  EXPECT_TRUE((*pp)->length_bound.has_value());
}

TEST(MemberTerminalsLanguage, StringPropertiesEndToEnd) {
  testing::expect_schema_languages({
      {R"({"type": "object", "properties": {"s": {"type": "string", "pattern": "^a+$"},
           "d": {"type": "string", "format": "date"}, "n": {"type": "null"}, "t": {"type": "string"}},
          "required": ["s"], "additionalProperties": false})",
       {R"({"s": "aa"})", R"({"s": "a", "d": "2020-01-31"})", R"({"s": "a", "n": null, "t": "x\"y"})"},
       {R"({"s": "ab"})", R"({"d": "2020-01-31"})", R"({"s": "a", "d": "2020-1-31"})",
        R"({"s": "a", "n": 1})"}},
  });
}

}  // namespace
}  // namespace quorvel::json_schema
