#include "quorvel/grammar/exact_subtraction_lowering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::lit;
using testing::parser;
using testing::ref;
using testing::seq;
using testing::subtract;
using testing::terminal;

NamedRule generated(std::string name, GrammarExpr body) {
  return NamedRule{std::move(name), std::move(body), false, true};
}

TEST(ExactSubtractionLoweringTest, SharedGroupsTreeAndResults) {
  NamedGrammar g = testing::grammar(
      {parser("start", alt({subtract(ref("X"), lit("a")), subtract(ref("X"), alt({lit("c"), lit("d")}))})),
       parser("X", alt({lit("a"), lit("b"), lit("c"), lit("d")}))},
      "start");
  ASSERT_TRUE(lower_exact_subtractions(g).has_value());
  std::vector<NamedRule> expected;
  expected.push_back(parser("start", alt({ref("__exact_sub_X_result"), ref("__exact_sub_X_result_1")})));
  expected.push_back(parser("X", alt({lit("a"), lit("b"), lit("c"), lit("d")})));
  expected.push_back(generated("__exact_sub_X_part", lit("a")));
  expected.push_back(generated("__exact_sub_X_part_1", lit("b")));
  expected.push_back(generated("__exact_sub_X_part_2", alt({lit("c"), lit("d")})));
  expected.push_back(generated("__exact_sub_X_tree",
                               alt({ref("__exact_sub_X_part_1"), ref("__exact_sub_X_part_2")})));
  expected.push_back(generated("__exact_sub_X_result", ref("__exact_sub_X_tree")));
  expected.push_back(generated("__exact_sub_X_result_1",
                               alt({ref("__exact_sub_X_part"), ref("__exact_sub_X_part_1")})));
  EXPECT_EQ(g.rules, expected);
}

TEST(ExactSubtractionLoweringTest, LanguageIsTheRemainingAlternatives) {
  // Random-ish families: X has five alternatives (some through references),
  // the subtractions remove different subsets; the lowered grammar must
  // derive exactly the strings of the remaining alternatives.
  const std::vector<std::vector<std::string>> removals = {
      {}, {"a"}, {"b", "e"}, {"a", "b", "c", "d", "e"}, {"z"}, {"c", "c"}};
  for (const auto& removal : removals) {
    std::vector<GrammarExpr> right;
    for (const std::string& r : removal) right.push_back(r == "e" ? ref("E") : lit(r));
    GrammarExpr rhs = right.size() == 1 ? right.front() : alt(right);
    NamedGrammar g = testing::grammar(
        {parser("start", seq({lit("<"), subtract(ref("X"), rhs), lit(">")})),
         parser("X", alt({lit("a"), lit("b"), lit("c"), lit("d"), ref("E")})), parser("E", lit("e"))},
        "start");
    ASSERT_TRUE(lower_exact_subtractions(g).has_value());
    testing::Lang expected;
    for (const std::string& s : {"a", "b", "c", "d", "e"}) {
      bool removed = false;
      for (const std::string& r : removal) removed |= r == s;
      if (!removed) expected.insert("<" + s + ">");
    }
    EXPECT_EQ(testing::reference_language(g, "abcdez<>", 3), expected) << removal.size();
  }
}

TEST(ExactSubtractionLoweringTest, LeftSidesThatAreNotParserRulesStay) {
  NamedGrammar g = testing::grammar(
      {parser("start", alt({subtract(ref("T"), lit("a")), subtract(lit("x"), lit("a")),
                            subtract(ref("missing"), lit("a"))})),
       terminal("T", alt({lit("a"), lit("b")}))},
      "start");
  NamedGrammar before = g;
  ASSERT_TRUE(lower_exact_subtractions(g).has_value());
  EXPECT_EQ(g, before);
}

TEST(ExactSubtractionLoweringTest, UnknownRightRuleIsAnError) {
  NamedGrammar g = testing::grammar(
      {parser("start", subtract(ref("X"), ref("nope"))), parser("X", alt({lit("a"), lit("b")}))},
      "start");
  NamedGrammar before = g;
  auto r = lower_exact_subtractions(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown rule referenced in exact alternative subtraction: nope");
  EXPECT_EQ(g, before);
}

TEST(ExactSubtractionLoweringTest, RemovingEverythingGivesAnEmptyChoice) {
  NamedGrammar g = testing::grammar(
      {parser("start", subtract(GrammarExpr::group(ref("X")), alt({lit("a"), lit("b")}))),
       parser("X", alt({lit("a"), lit("b")}))},
      "start");
  ASSERT_TRUE(lower_exact_subtractions(g).has_value());
  const NamedRule* result = g.find_rule("__exact_sub_X_result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->expr, GrammarExpr::choice({}));
}

TEST(ExactSubtractionLoweringTest, SanitizedNamesAndCollisions) {
  EXPECT_EQ(sanitize_rule_name("n\xc3\xba" "mero"), "n_mero");
  EXPECT_EQ(sanitize_rule_name(""), "rule");
  EXPECT_EQ(sanitize_rule_name("a-b.c"), "a_b_c");
  NamedGrammar g = testing::grammar(
      {parser("start", subtract(ref("X"), lit("a"))), parser("X", alt({lit("a"), lit("b")})),
       parser("__exact_sub_X_part", lit("q"))},
      "start");
  ASSERT_TRUE(lower_exact_subtractions(g).has_value());
  EXPECT_NE(g.find_rule("__exact_sub_X_part_1"), nullptr);
  EXPECT_EQ(g.find_rule("__exact_sub_X_part")->expr, lit("q"));
}

}  // namespace
}  // namespace quorvel::grammar
