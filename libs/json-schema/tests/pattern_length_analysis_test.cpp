// Length and cost analysis of string patterns: verdicts, folds, costs and
// the small text builders.

#include "quorvel/json_schema/pattern_length_analysis.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/json_schema/testing/pattern_trees.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {
namespace {

using testing::pattern_tree;

TEST(PatternLengthAnalysisTest, ExactCharLength) {
  struct Row {
    const char* pattern;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Row> rows = {
      {"", 0},         {"x{3}", 3},    {"ab|cd", 2},      {"a|bc", std::nullopt},
      {"\\b", std::nullopt}, {"a\\bb", std::nullopt}, {"é😀", 2}, {"(ab)(c)", 3},
      {"[a-z]{2}x", 3}, {"a+", std::nullopt}, {"a{2,3}", std::nullopt}, {"(?:ab){4}", 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(exact_char_length(pattern_tree(row.pattern)), row.length) << row.pattern;
  }
}

TEST(PatternLengthAnalysisTest, StrictCharLengthBounds) {
  struct Row {
    const char* pattern;
    LengthBounds bounds;
  };
  const std::vector<Row> rows = {
      {"abc", {true, 3, 3}},
      {"a{2,5}", {true, 5, 2}},
      {"a+b", {false, 0, 2}},
      {"a|bcd", {true, 3, 1}},
      {"(?:ab|c)*", {false, 0, 0}},
      {"^a$", {true, 1, 1}},
      {"[0-9]{3}x?", {true, 4, 3}},
  };
  for (const Row& row : rows) {
    const auto bounds = strict_char_length_bounds(pattern_tree(row.pattern));
    ASSERT_TRUE(bounds.has_value()) << row.pattern;
    EXPECT_EQ(bounds->bounded, row.bounds.bounded) << row.pattern;
    if (row.bounds.bounded) EXPECT_EQ(bounds->max_chars, row.bounds.max_chars) << row.pattern;
    EXPECT_EQ(bounds->min_chars, row.bounds.min_chars) << row.pattern;
  }
}

TEST(PatternLengthAnalysisTest, ClassifyLengthBounds) {
  struct Row {
    const char* pattern;
    std::uint64_t min;
    std::uint64_t max;
    LengthBoundsVerdict verdict;
  };
  const std::vector<Row> rows = {
      {"^[a-z]{3}$", 3, 3, LengthBoundsVerdict::kImplied},
      {"^[a-z]{3}$", 0, 2, LengthBoundsVerdict::kContradiction},
      {"^[a-z]{3}$", 4, 10, LengthBoundsVerdict::kContradiction},
      {"^a+$", 2, 5, LengthBoundsVerdict::kNeeded},
      {"abc", 0, 2, LengthBoundsVerdict::kContradiction},  // a match alone is too long
      {"abc", 0, 10, LengthBoundsVerdict::kNeeded},          // unanchored: more may follow
      {"^[a-z]{2,4}$", 1, 4, LengthBoundsVerdict::kImplied},
      {"^[a-z]{2,4}$", 3, 4, LengthBoundsVerdict::kNeeded},
      {"(", 0, 1, LengthBoundsVerdict::kUndetermined},
      // Line anchors are not text anchors: the bounds are never implied.
      {"(?m)^a$", 1, 1, LengthBoundsVerdict::kNeeded},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_length_bounds(row.pattern, row.min, row.max), row.verdict) << row.pattern;
  }
}

TEST(PatternLengthAnalysisTest, FoldOutcomesThatNeedNoPrinting) {
  EXPECT_EQ(fold_length_into_pattern("^ab(?:cd)*$", 0, 1).kind, LengthFold::Kind::kUnsatisfiable);
  EXPECT_EQ(fold_length_into_pattern("^a*b*$", 0, 4).kind, LengthFold::Kind::kNotApplicable);
  EXPECT_EQ(fold_length_into_pattern("a+", 0, 4).kind, LengthFold::Kind::kNotApplicable);
  EXPECT_EQ(fold_length_into_pattern("^abc$", 0, 4).kind, LengthFold::Kind::kNotApplicable);
  EXPECT_EQ(fold_length_into_pattern("^(?:ab){2,}$", 0, 3).kind, LengthFold::Kind::kUnsatisfiable);
  EXPECT_EQ(fold_length_into_pattern("(", 0, 3).kind, LengthFold::Kind::kNotApplicable);
  EXPECT_EQ(fold_length_into_pattern("^a*$", 0, std::uint64_t{1} << 40).kind,
            LengthFold::Kind::kTooLarge);
}

TEST(PatternLengthAnalysisTest, PatternMatchCost) {
  const PatternCost plus = pattern_match_cost(pattern_tree("[a-z]+"), 10);
  EXPECT_EQ(plus.cost, 10u);
  EXPECT_EQ(plus.variable_repeats, 1u);
  EXPECT_TRUE(plus.has_variable_repeat);
  EXPECT_FALSE(plus.bounded);
  EXPECT_EQ(plus.min_units, 1u);

  // An exact repetition adds no count and stays fixed.
  const PatternCost exact = pattern_match_cost(pattern_tree("[a-z]{4}"), 10);
  EXPECT_EQ(exact.cost, 0u);
  EXPECT_FALSE(exact.has_variable_repeat);
  EXPECT_TRUE(exact.bounded);
  EXPECT_EQ(exact.max_units, 4u);

  // Two variable children in one concatenation: 10 + 10 + 2 * 2 * (10 + 1).
  EXPECT_EQ(pattern_match_cost(pattern_tree("a+b+"), 10).cost, 64u);
  // Alternation: one per extra branch.
  EXPECT_EQ(pattern_match_cost(pattern_tree("a|b|cd"), 10).cost, 2u);
  // Saturation instead of overflow.
  EXPECT_EQ(pattern_match_cost(pattern_tree("(?:(?:a+)+)+"), std::numeric_limits<std::uint64_t>::max()).cost,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(PatternLengthAnalysisTest, CostsOfPatternTexts) {
  EXPECT_EQ(pattern_cost_for_budget("^[a-z]+$", 10), 10u);
  EXPECT_EQ(pattern_cost_for_budget("(", 10), std::nullopt);
  // Without a maximum the budget is the pattern's own largest unit count.
  EXPECT_EQ(pattern_cost_with_length("^[a-z]{1,3}$", std::nullopt), 3u + 3u + 3u);
  EXPECT_EQ(pattern_cost_with_length("^[a-z]+$", std::nullopt), std::nullopt);
  EXPECT_EQ(pattern_cost_with_length("^[a-z]+$", 10), 10u + 10u + 3u);
}

TEST(PatternLengthAnalysisTest, RepeatRegexText) {
  EXPECT_EQ(repeat_regex_text("T", 0, std::nullopt), "(?:T)*");
  EXPECT_EQ(repeat_regex_text("T", 1, std::nullopt), "(?:T)+");
  EXPECT_EQ(repeat_regex_text("T", 3, std::nullopt), "(?:T){3,}");
  EXPECT_EQ(repeat_regex_text("T", 0, 1), "(?:T){0,1}");
  EXPECT_EQ(repeat_regex_text("T", 4, 4), "(?:T){4}");
  EXPECT_EQ(repeat_regex_text("T", 2, 9), "(?:T){2,9}");
}

TEST(PatternLengthAnalysisTest, BoundedPatternRepeatRegex) {
  EXPECT_EQ(bounded_pattern_repeat_regex("abc", "C", 0, std::nullopt), std::nullopt);
  EXPECT_EQ(bounded_pattern_repeat_regex(".*", "C", 2, 5), "(?:C){2,5}");
  EXPECT_EQ(bounded_pattern_repeat_regex("^[a-z]{3}$", "C", 3, 3), std::nullopt);  // implied
  EXPECT_EQ(bounded_pattern_repeat_regex("^[a-z]+$", "C", 0, 5), "(?:C){0,5}");
  EXPECT_EQ(bounded_pattern_repeat_regex("abc", "C", 10, std::nullopt), "(?:C){10,}");
  // The shorthands are rewritten first: \d{3} implies three characters.
  EXPECT_EQ(bounded_pattern_repeat_regex("^\\d{3}$", "C", 3, 3), std::nullopt);
}

TEST(PatternLengthAnalysisTest, AnchoredLiteralOfPattern) {
  EXPECT_EQ(anchored_literal_of_pattern("^$"), "");
  EXPECT_EQ(anchored_literal_of_pattern("^abc$"), "abc");
  EXPECT_EQ(anchored_literal_of_pattern("^a-b/c:d@e~f_g`h!#%&',;<=>$"), "a-b/c:d@e~f_g`h!#%&',;<=>");
  for (const char* refused : {"^a.b$", "abc", "^abc", "abc$", "^a b$", "^a\"b$", "^a$b$", "^é$",
                              "^a(b)$", "^a*$", "^a\\b$", "^a|b$", "^", "$"}) {
    EXPECT_EQ(anchored_literal_of_pattern(refused), std::nullopt) << refused;
  }
}

TEST(PatternLengthAnalysisTest, PrintedTreesReadBackEqual) {
  for (const char* pattern :
       {"abc", "^a+$", "a{2,5}?", "(?:ab|cd)*", "(x)(?P<n>y)", "[a-z0-9_]", "[^a]", "\\.\\*\\\\\\[\\]\\{",
        "é😀\\x{1}", "\\n\\t", "(?m)^a$", "\\bx\\B", "(?i)k", "\\p{Greek}+", "a|b|cd", "", "#&~- /\"'",
        "(?:a{0,3}){2}", "x{3,}", "\\Aab\\z"}) {
    const regex::SyntaxTree original = pattern_tree(pattern);
    const std::string printed = print_pattern_tree(original);
    auto again = regex::parse_regex(printed);
    ASSERT_TRUE(again.has_value()) << pattern << " printed as " << printed << ": "
                                   << again.error().message();
    EXPECT_EQ(*again, original) << pattern << " printed as " << printed;
  }
}

TEST(PatternLengthAnalysisTest, FoldedPatterns) {
  struct Row {
    const char* pattern;
    std::uint64_t min;
    std::uint64_t max;
    const char* folded;  // an equal pattern, parsed for comparison
  };
  const std::vector<Row> rows = {
      {"^a+$", 2, 5, "\\Aa{2,5}\\z"},
      {"^[a-z]+$", 0, 5, "\\A[a-z]{1,5}\\z"},
      {"^ab(?:cd)*$", 3, 7, "\\Aab(?:cd){1,2}\\z"},
      {"^x(?:ab){2,9}y$", 0, 10, "\\Ax(?:ab){2,4}y\\z"},
      {"^(?:é)*$", 0, 2, "\\Aé{0,2}\\z"},
  };
  for (const Row& row : rows) {
    const LengthFold fold = fold_length_into_pattern(row.pattern, row.min, row.max);
    ASSERT_EQ(fold.kind, LengthFold::Kind::kFolded) << row.pattern;
    auto folded = regex::parse_regex(fold.text);
    ASSERT_TRUE(folded.has_value()) << fold.text;
    EXPECT_EQ(*folded, pattern_tree(row.folded)) << row.pattern << " folded as " << fold.text;
    EXPECT_EQ(classify_length_bounds(fold.text, row.min, row.max), LengthBoundsVerdict::kImplied)
        << fold.text;
  }
}

}  // namespace
}  // namespace quorvel::json_schema
