// The shapes of string grammars: which rules the string lowering pushes, how
// long bounds are chunked and shared, and the string constants.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"
#include "quorvel/json_schema/string_schema.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

JsonSchemaLowerOptions default_options() {
  JsonSchemaLowerOptions options;  // the defaults, whatever the environment says
  options.compat = false;
  return options;
}

struct StringRun {
  testing::LoweringFixture fx;
  JsonSchemaLowering& state() { return *fx.state; }

  // Names of the rules pushed after the vocabulary, in order.
  std::vector<std::string> pushed() const {
    std::vector<std::string> out;
    for (std::size_t i = first; i < fx.state->rules.size(); ++i) out.push_back(fx.state->rules[i].name);
    return out;
  }
  const grammar::NamedRule* rule(std::string_view name) const { return find(name); }
  const grammar::NamedRule* find(std::string_view name) const {
    for (const auto& r : fx.state->rules) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  std::size_t first = 0;
};

StringRun make_run(JsonSchemaLowerOptions options = default_options()) {
  auto fx = testing::lowering_fixture("true", options);
  EXPECT_TRUE(fx.has_value());
  StringRun run{std::move(*fx), 0};
  run.first = run.fx.state->rules.size();
  return run;
}

StringKeywords keywords(std::uint64_t min, std::optional<std::uint64_t> max,
                        std::optional<std::string> pattern = std::nullopt,
                        std::optional<std::string> format = std::nullopt) {
  return StringKeywords{min, max, std::move(pattern), std::move(format)};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string ref_name(const GrammarExpr& e) {
  const auto* ref = e.as<GrammarExpr::Ref>();
  return ref ? ref->name : std::string("<not a ref: ") + e.debug_string() + ">";
}

TEST(StringLoweringTest, PlainAndImpossibleStrings) {
  StringRun run = make_run();
  auto plain = lower_string_schema(run.state(), keywords(0, std::nullopt));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, GrammarExpr::ref("JSON_STRING"));
  auto never = lower_string_schema(run.state(), keywords(3, 2));
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, GrammarExpr::choice({}));
  EXPECT_TRUE(run.pushed().empty());
}

TEST(StringLoweringTest, WholeStringUpToTheLimit) {
  StringRun run = make_run();
  auto e = lower_string_schema(run.state(), keywords(0, 64));
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(run.pushed().size(), 1u);
  EXPECT_TRUE(starts_with(ref_name(*e), "json_string_constrained_bounded_"));
  const auto* body = run.rule(ref_name(*e));
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->terminal);
  const auto* re = body->expr.as<GrammarExpr::Regex>();
  ASSERT_NE(re, nullptr) << body->expr.debug_string();
  EXPECT_TRUE(re->pattern.ends_with("){0,64})\"")) << re->pattern;
}

TEST(StringLoweringTest, JustAboveTheLimitIsInline) {
  StringRun run = make_run();
  auto e = lower_string_schema(run.state(), keywords(0, 65));
  ASSERT_TRUE(e.has_value());
  // [quote, upto_close_chunked(65)]: the choice of 0..63 and 64..65.
  const auto* seq = e->as<GrammarExpr::Sequence>();
  ASSERT_NE(seq, nullptr) << e->debug_string();
  ASSERT_EQ(seq->items.size(), 2u);
  EXPECT_EQ(seq->items[0], GrammarExpr::literal("\""));
  const auto* choice = seq->items[1].as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->alternatives.size(), 2u);
  for (const std::string& name : run.pushed()) EXPECT_FALSE(starts_with(name, "json_string_bounded_split"));
}

TEST(StringLoweringTest, ChunkedFormIsAValueRule) {
  StringRun run = make_run();
  auto e = lower_string_schema(run.state(), keywords(0, 200));
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(starts_with(ref_name(*e), "json_string_bounded_split_")) << e->debug_string();
  const auto* rule = run.rule(ref_name(*e));
  ASSERT_NE(rule, nullptr);
  EXPECT_FALSE(rule->terminal);
  const auto* choice = rule->expr.as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->alternatives.size(), 3u);  // q = 3, r = 8
}

TEST(StringLoweringTest, ExactLengthAcrossChunks) {
  StringRun run = make_run();
  auto e = lower_string_schema(run.state(), keywords(150, 150));
  ASSERT_TRUE(e.has_value());
  const auto* seq = e->as<GrammarExpr::Sequence>();
  ASSERT_NE(seq, nullptr) << e->debug_string();
  ASSERT_EQ(seq->items.size(), 2u);
  EXPECT_EQ(seq->items[1], GrammarExpr::literal("\""));
  const auto* open = seq->items[0].as<GrammarExpr::Sequence>();
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(open->items.size(), 3u);
  EXPECT_TRUE(starts_with(ref_name(open->items[0]), "json_string_char_exact_open_64_"));
  const auto* middle = open->items[1].as<GrammarExpr::Repeat>();
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->quantifier, Quantifier::range(1, 1));
  EXPECT_TRUE(starts_with(ref_name(*middle->child), "json_string_char_exact_64_"));
  EXPECT_TRUE(starts_with(ref_name(open->items[2]), "json_string_char_exact_22_"));
}

TEST(StringLoweringTest, VeryLongBoundsAlwaysGetASplitRule) {
  StringRun run = make_run();
  auto e = lower_string_schema(run.state(), keywords(1, 10000));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(starts_with(ref_name(*e), "json_string_bounded_split_"));
}

TEST(StringLoweringTest, ChunkRulesAreSharedWithinARun) {
  StringRun run = make_run();
  ASSERT_TRUE(lower_string_schema(run.state(), keywords(0, 500)).has_value());
  const std::vector<std::string> after_first = run.pushed();
  ASSERT_TRUE(lower_string_schema(run.state(), keywords(0, 500)).has_value());
  const std::vector<std::string> after_second = run.pushed();
  // The second string adds only its own split rule.
  ASSERT_EQ(after_second.size(), after_first.size() + 1);
  EXPECT_TRUE(starts_with(after_second.back(), "json_string_bounded_split_"));
  for (const char* family : {"json_string_char_exact_open_64_", "json_string_char_exact_64_",
                             "json_string_char_upto_close_64_", "json_string_char_upto_wrapped_64_"}) {
    int count = 0;
    for (const std::string& name : after_second) count += starts_with(name, family) ? 1 : 0;
    EXPECT_EQ(count, 1) << family;
  }
}

TEST(StringLoweringTest, IntersectionFormWithTerminalizedStrings) {
  JsonSchemaLowerOptions options = default_options();
  options.terminalize_bounded_strings = true;
  StringRun run = make_run(options);
  auto e = lower_string_schema(run.state(), keywords(0, 100000));
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(starts_with(ref_name(*e), "json_string_constrained_bounded_"));
  ASSERT_EQ(run.pushed().size(), 1u);
  const auto* both = run.rule(ref_name(*e))->expr.as<GrammarExpr::Intersect>();
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->right->as<GrammarExpr::Regex>()->pattern.ends_with("){0,100000})\""));
}

TEST(StringLoweringTest, AtLeastForms) {
  StringRun run = make_run();
  auto whole = lower_string_schema(run.state(), keywords(5, std::nullopt));
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(starts_with(ref_name(*whole), "json_string_constrained_")) << whole->debug_string();
  EXPECT_NE(run.rule(ref_name(*whole))->expr.as<GrammarExpr::Regex>(), nullptr);

  const GrammarExpr length = lower_string_length_expr(run.state(), keywords(5, std::nullopt));
  const auto* seq = length.as<GrammarExpr::Sequence>();
  ASSERT_NE(seq, nullptr) << length.debug_string();
  ASSERT_EQ(seq->items.size(), 2u);
  EXPECT_EQ(seq->items[0], GrammarExpr::literal("\""));
  EXPECT_TRUE(starts_with(ref_name(seq->items[1]), "json_string_char_unbounded_5_close_"));
}

TEST(StringLoweringTest, CharacterRulesAreMemoized) {
  StringRun run = make_run();
  const GrammarExpr a = string_char_exact(run.state(), 5);
  const GrammarExpr b = string_char_exact(run.state(), 5);
  EXPECT_EQ(a, b);
  ASSERT_EQ(run.pushed().size(), 1u);
  EXPECT_TRUE(starts_with(run.pushed()[0], "json_string_char_exact_5_"));
  EXPECT_EQ(run.rule(run.pushed()[0])->expr,
            GrammarExpr::repeat(GrammarExpr::ref("JSON_STRING_CHAR"), Quantifier::range(5, 5)));
  EXPECT_EQ(string_char_exact(run.state(), 0), GrammarExpr::empty());
  EXPECT_EQ(string_char_upto_close(run.state(), 0), GrammarExpr::literal("\""));
  EXPECT_EQ(run.pushed().size(), 1u);
}

TEST(StringLoweringTest, UptoCloseChunkedCoversWithoutOverlap) {
  StringRun run = make_run();
  const GrammarExpr e = string_char_upto_close_chunked(run.state(), 130);  // q = 2, r = 2
  const auto* choice = e.as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  ASSERT_EQ(choice->alternatives.size(), 2u);
  const auto& low = *choice->alternatives[0].as<GrammarExpr::Sequence>();
  EXPECT_EQ(low.items[0].as<GrammarExpr::Repeat>()->quantifier, Quantifier::range(0, 1));
  EXPECT_TRUE(starts_with(ref_name(low.items[1]), "json_string_char_upto_close_63_"));
  const auto& high = *choice->alternatives[1].as<GrammarExpr::Sequence>();
  EXPECT_EQ(high.items[0].as<GrammarExpr::Repeat>()->quantifier, Quantifier::range(2, 2));
  EXPECT_TRUE(starts_with(ref_name(high.items[1]), "json_string_char_upto_close_2_"));
}

TEST(StringLoweringTest, StringConstants) {
  StringRun run = make_run();
  EXPECT_EQ(string_literal_value_expr(run.state(), "a\"b"), GrammarExpr::literal("\"a\\\"b\""));
  EXPECT_EQ(string_literal_value_expr(run.state(), "\x01\n/\x7f"),
            GrammarExpr::literal("\"\\u0001\\n/\x7f\""));
  EXPECT_EQ(string_literal_value_expr(run.state(), "bad\xff"), GrammarExpr::literal("\"\""));

  JsonSchemaLowerOptions options = default_options();
  options.literal_value_merge_open = false;
  options.literal_value_merge_close = false;
  StringRun split = make_run(options);
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::literal("\""));
  items.push_back(GrammarExpr::literal("a\\\"b"));
  items.push_back(GrammarExpr::literal("\""));
  EXPECT_EQ(string_literal_value_expr(split.state(), "a\"b"), GrammarExpr::sequence(std::move(items)));
  std::vector<GrammarExpr> empty_items;
  empty_items.push_back(GrammarExpr::literal("\""));
  empty_items.push_back(GrammarExpr::literal("\""));
  EXPECT_EQ(string_literal_value_expr(split.state(), ""), GrammarExpr::sequence(std::move(empty_items)));
}

TEST(StringLoweringTest, SplitSymbol) {
  using Kind = SplitSymbolResult::Kind;
  EXPECT_EQ(split_symbol(GrammarExpr::ref("X"), "X").kind, Kind::kExactly);
  EXPECT_EQ(split_symbol(GrammarExpr::ref("Y"), "X").kind, Kind::kAbsent);
  EXPECT_EQ(split_symbol(GrammarExpr::literal("X"), "X").kind, Kind::kAbsent);
  std::vector<GrammarExpr> only;
  only.push_back(GrammarExpr::ref("X"));
  only.push_back(GrammarExpr::ref("X"));
  EXPECT_EQ(split_symbol(GrammarExpr::choice(std::move(only)), "X").kind, Kind::kExactly);
  std::vector<GrammarExpr> mixed;
  mixed.push_back(GrammarExpr::ref("A"));
  mixed.push_back(GrammarExpr::ref("X"));
  mixed.push_back(GrammarExpr::ref("B"));
  SplitSymbolResult r = split_symbol(GrammarExpr::choice(std::move(mixed)), "X");
  EXPECT_EQ(r.kind, Kind::kRest);
  std::vector<GrammarExpr> rest;
  rest.push_back(GrammarExpr::ref("A"));
  rest.push_back(GrammarExpr::ref("B"));
  EXPECT_EQ(r.rest, GrammarExpr::choice(std::move(rest)));
  std::vector<GrammarExpr> two;
  two.push_back(GrammarExpr::ref("X"));
  two.push_back(GrammarExpr::ref("A"));
  EXPECT_EQ(split_symbol(GrammarExpr::choice(std::move(two)), "X").rest, GrammarExpr::ref("A"));
}

TEST(StringLoweringTest, FormatsAndLiteralChecks) {
  EXPECT_TRUE(format_has_builtin_pattern(std::string("date")));
  EXPECT_TRUE(format_has_builtin_pattern(std::string("date-time")));
  EXPECT_TRUE(format_has_builtin_pattern(std::string("email")));
  EXPECT_FALSE(format_has_builtin_pattern(std::string("Date")));
  EXPECT_FALSE(format_has_builtin_pattern(std::nullopt));

  const StringKeywords up_to_three = keywords(0, 3);
  EXPECT_TRUE(all_strings_match_keywords({}, up_to_three));
  EXPECT_TRUE(all_strings_match_keywords({base::JsonValue::string("ab"), base::JsonValue::string("😀😀😀")},
                                         up_to_three));
  EXPECT_FALSE(all_strings_match_keywords({base::JsonValue::string("ab"), base::JsonValue::string("abcd")},
                                          up_to_three));
  // A pattern that does not compile answers false.
  EXPECT_FALSE(all_strings_match_keywords({base::JsonValue::string("a")}, keywords(0, std::nullopt, "(")));
}

}  // namespace
}  // namespace quorvel::json_schema
