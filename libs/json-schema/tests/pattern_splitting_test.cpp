// Splitting a pattern at one large bounded repetition.

#include "quorvel/json_schema/pattern_splitting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/json_schema/testing/pattern_trees.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {
namespace {

using testing::pattern_tree;

std::optional<std::vector<PatternPiece>> split(std::string_view pattern, std::uint64_t min = 0,
                                               std::optional<std::uint64_t> max = std::nullopt) {
  auto result = split_string_pattern(pattern, min, max);
  EXPECT_TRUE(result.has_value()) << pattern;
  return result.has_value() ? std::move(*result) : std::nullopt;
}

TEST(PatternSplittingTest, OneSplitPiece) {
  auto pieces = split("^(?:a|bc){0,100}$");
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 1u);
  const auto* s = std::get_if<PatternPiece::Split>(&(*pieces)[0].node);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->prefix, regex::SyntaxTree::empty());
  EXPECT_EQ(s->suffix, regex::SyntaxTree::empty());
  EXPECT_EQ(s->item, pattern_tree("a|bc"));
  EXPECT_EQ(s->max_repeat, 100u);
  EXPECT_EQ(s->chunk, 8u);
}

TEST(PatternSplittingTest, PrefixSuffixAndChunkSizes) {
  auto pieces = split("^x(?:a|bc){0,100}y$");
  ASSERT_TRUE(pieces.has_value());
  const auto& s = std::get<PatternPiece::Split>((*pieces)[0].node);
  EXPECT_EQ(s.prefix, pattern_tree("x"));
  EXPECT_EQ(s.suffix, pattern_tree("y"));

  struct Row {
    const char* pattern;
    std::uint64_t chunk;
  };
  for (const Row& row : std::vector<Row>{{"^(?:a|bc){0,256}$", 8},
                                         {"^(?:a|bc){0,257}$", 9},
                                         {"^(?:a|bc){0,288}$", 9},
                                         {"^(?:a|bc){0,1000}$", 32},
                                         {"^(?:a|bc){0,4096}$", 128}}) {
    auto p = split(row.pattern);
    ASSERT_TRUE(p.has_value()) << row.pattern;
    EXPECT_EQ(std::get<PatternPiece::Split>((*p)[0].node).chunk, row.chunk) << row.pattern;
  }
}

TEST(PatternSplittingTest, AlternativesKeepTheirOrder) {
  // Different anchor kinds keep the parser from moving a shared leading
  // anchor in front of the alternation, so the top level has two
  // alternatives.
  auto pieces = split("^(?:a|bc){0,100}$|(?m:^z$)");
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PatternPiece::Split>((*pieces)[0].node));
  const auto* whole = std::get_if<PatternPiece::Whole>(&(*pieces)[1].node);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->tree, pattern_tree("z"));
}

TEST(PatternSplittingTest, NotApplicable) {
  for (const char* pattern : {
           "^(?:a|bc){0,80}$",                   // 3 x 80 < 256
           "^[a-z]{0,500}$",                     // fixed-length item
           "^(?:a|bc){1,100}$",                  // minimum not 0
           "^(?:a|bc){0,100}-(?:a|bc){0,100}$",  // two candidates
           "(?:a|bc){0,100}",                    // not anchored
           "^(?:a|bc){0,100}",                   // not anchored at the end
           "^z$",                                // nothing to split
           "^(?:(?:a|bc){0,100}|q)$",            // inside an alternation
           // The parser moves the shared "^" in front of the alternation, so
           // the split repetition sits inside an alternation again.
           "^(?:a|bc){0,100}$|^z$",
       }) {
    EXPECT_EQ(split(pattern), std::nullopt) << pattern;
  }
}

TEST(PatternSplittingTest, LengthKeywordsMustBeImplied) {
  EXPECT_EQ(split("^(?:a|bc){0,100}$", 1), std::nullopt);
  EXPECT_EQ(split("^(?:a|bc){0,100}$", 0, 150), std::nullopt);
  EXPECT_TRUE(split("^(?:a|bc){0,100}$", 0, 200).has_value());
  EXPECT_TRUE(split("^q(?:a|bc){0,100}$", 1, 201).has_value());
}

TEST(PatternSplittingTest, ParseErrorNamesThePattern) {
  auto result = split_string_pattern("^(a$", 0, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message().rfind("invalid string pattern ^(a$: ", 0), 0u)
      << result.error().message();
}

TEST(PatternSplittingTest, HelperMeasures) {
  EXPECT_EQ(node_count(pattern_tree("a|bc")), 3u);
  EXPECT_EQ(node_count(pattern_tree("(?:a|bc){0,3}")), 4u);
  EXPECT_FALSE(worth_splitting(100, pattern_tree("[a-z]")));
  EXPECT_TRUE(worth_splitting(86, pattern_tree("a|bc")));
  EXPECT_FALSE(worth_splitting(85, pattern_tree("a|bc")));
  const auto star = char_length_bounds(pattern_tree("(?:)*x"));
  ASSERT_TRUE(star.has_value());
  EXPECT_TRUE(star->bounded);
  EXPECT_EQ(star->max_chars, 1u);
  const auto open = char_length_bounds(pattern_tree("a*"));
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->bounded);
  EXPECT_EQ(top_level_alternatives(pattern_tree("(a|b|cd)")).size(), 3u);
  EXPECT_EQ(top_level_alternatives(pattern_tree("(a|b)")).size(), 1u);  // one class
  EXPECT_EQ(find_split_point(pattern_tree("x(?:a|bc){0,100}(?:d|ef){0,100}")).kind,
            SplitSearch::Kind::kAmbiguous);
}

}  // namespace
}  // namespace quorvel::json_schema
