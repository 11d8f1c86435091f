// Test support: the syntax tree of a pattern under the regex parser's
// default settings, for tests of the pattern analyses.
//
//   regex::SyntaxTree t = testing::pattern_tree("a{2,5}");
//
// A pattern the parser rejects fails the running test and gives the empty
// tree, so the test goes on and reports every bad row.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema::testing {

inline regex::SyntaxTree pattern_tree(std::string_view pattern) {
  auto parsed = regex::parse_regex(pattern);
  EXPECT_TRUE(parsed.has_value()) << pattern;
  return parsed.has_value() ? *parsed : regex::SyntaxTree::empty();
}

}  // namespace quorvel::json_schema::testing
