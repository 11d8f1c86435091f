// RegexMatcher: unanchored search through RE2, size limits, the exact
// fallback for assertions RE2 lacks, and a differential check against the
// tree matcher on random patterns and texts.
#include "quorvel/regex/regex_matcher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "random_patterns.hpp"
#include "tree_matcher_internal.hpp"

namespace quorvel::regex {
namespace {

struct SearchCase {
  const char* pattern;
  std::string text;
  bool expected;
};

TEST(RegexMatcher, SearchTable) {
  const SearchCase cases[] = {
      {"^a", "ab", true},
      {"b", "ab", true},
      {"^b", "ab", false},
      {"a$", "ba", true},
      {"a$", "a\n", false},
      {"(?m)a$", "a\nb", true},
      {"\\d+", "x1", true},
      {"^\\d+$", "x\xD9\xA1", false},
      {"^\\d$", "\xD9\xA1", true},
      {"[0-9]+", "x\xD9\xA1", false},
      {"(?i)STRASSE", "strasse", true},
      {"(?i)\xC3\x89", "\xC3\xA9", true},
      {"^.$", "\xF0\x9F\x98\x80", true},
      {"^..$", "\xF0\x9F\x98\x80", false},
      {"\\bfoo\\b", "a foo", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\bfoo\\b", "\xC3\xA9" "foo", false},   // Unicode word boundary on non-ASCII text
      {"\\Bfoo", "\xC3\xA9" "foo", true},
      {"x{1001}", std::string(1001, 'x'), true},
      {"^(?:a{2}){600}$", std::string(1200, 'a'), true},
      {"^(?:a{2}){600}$", std::string(1198, 'a'), false},
      {"\\p{Greek}", "abc\xCE\xB1", true},
      {"", "", true},
      {"[^\\s\\S]", "abc", false},
  };
  for (const SearchCase& c : cases) {
    auto m = RegexMatcher::compile(c.pattern);
    ASSERT_TRUE(m.has_value()) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->is_match(c.text), c.expected) << c.pattern << " on " << c.text;
  }
}

TEST(RegexMatcher, SizeLimit) {
  auto big = RegexMatcher::compile("\\w{1000}\\w{1000}\\w{1000}\\w{1000}");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), base::ErrorKind::kCompilation);
  EXPECT_NE(big.error().message().find("Compiled regex exceeds size limit"), std::string::npos);
  // Nested counts that multiply far past any budget fail fast.
  auto nested = RegexMatcher::compile("(?:(?:(?:a{1000}){1000}){1000}){1000}");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("Compiled regex exceeds size limit"), std::string::npos);
  // A small budget refuses what the default accepts.
  MatcherLimits small;
  small.size_limit = 4096;
  EXPECT_TRUE(RegexMatcher::compile("\\w{50}").has_value());
  EXPECT_FALSE(RegexMatcher::compile("\\w{50}", small).has_value());
}

TEST(RegexMatcher, ParseErrorsKeepTheParserText) {
  auto m = RegexMatcher::compile("(");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_EQ(m.error().message(), parse_regex("(").error().message());
}

TEST(RegexMatcher, AgreesWithTreeMatcherOnRandomPatterns) {
  testing::RandomPatterns gen(12345, /*unicode_words=*/true);
  int compared = 0;
  for (int i = 0; i < 600; ++i) {
    std::string p = gen.pattern();
    auto tree = parse_regex(p);
    ASSERT_TRUE(tree.has_value()) << p << ": " << tree.error().message();
    auto m = RegexMatcher::from_tree(*tree);
    ASSERT_TRUE(m.has_value()) << p << ": " << m.error().message();
    for (int k = 0; k < 25; ++k) {
      std::string t = gen.text();
      ASSERT_EQ(m->is_match(t), internal::tree_search(*tree, t))
          << "pattern " << p << " text [" << t << "] engine " << m->engine_pattern();
      ++compared;
    }
  }
  EXPECT_EQ(compared, 600 * 25);
}

}  // namespace
}  // namespace quorvel::regex

namespace quorvel::regex {
namespace {

TEST(RegexMatcherRobustness, RandomPatternTextNeverCrashes) {
  std::mt19937 rng(2718);
  const std::string alphabet = "ab()[]{}|*+?.^$\\-,:dwsDWSxb0129 \xC3\xA9";
  int compiled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    for (size_t k = rng() % 12; k > 0; --k) p += alphabet[rng() % alphabet.size()];
    auto m = RegexMatcher::compile(p);
    if (!m) continue;
    ++compiled;
    auto tree = parse_regex(p);
    ASSERT_EQ(m->is_match("ab\xC3\xA9 1\n"), internal::tree_search(*tree, "ab\xC3\xA9 1\n")) << p;
  }
  EXPECT_GT(compiled, 300);
}

}  // namespace
}  // namespace quorvel::regex
