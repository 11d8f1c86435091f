#include "quorvel/lexer/partitioned_compile.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;
using test_support::ref_matches;

Expr pattern(std::string_view text) {
  auto e = parse_pattern_or_literal(text, /*utf8=*/true);
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// Groups the tokenizer accepts after `input`, stepping the hub automaton as
// an NFA (state 0 enters each component through an epsilon edge).
std::set<uint32_t> tokenizer_accepts(const Tokenizer& tok, const std::vector<uint8_t>& input) {
  return testing::dfa_groups(tok.materialize(), input);
}

void expect_tokenizer_matches_terminals(const Tokenizer& tok, std::span<const Expr> exprs,
                                        std::string_view alphabet, size_t max_len) {
  for (const std::vector<uint8_t>& input : testing::all_strings(alphabet, max_len)) {
    std::set<uint32_t> expected;
    // The start never accepts the empty string: empty matches are split off.
    if (!input.empty()) {
      for (uint32_t t = 0; t < exprs.size(); ++t) {
        if (ref_matches(exprs[t], input)) expected.insert(t);
      }
    }
    ASSERT_EQ(tokenizer_accepts(tok, input), expected)
        << "input \"" << std::string(input.begin(), input.end()) << "\"";
  }
}

std::vector<ResidualClass> unprotected(size_t n) { return std::vector<ResidualClass>(n); }

TEST(PartitionedTokenizerTest, OnePartitionHoldsEveryTerminal) {
  const std::vector<Expr> exprs = {pattern("ab*"), pattern("b+"), pattern("a|ba")};
  const std::vector<uint32_t> partition = {4, 4, 4};
  Tokenizer tok = *compile_partitioned_tokenizer(exprs, std::nullopt, partition, unprotected(3));
  EXPECT_EQ(tok.num_terminals, 3u);
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{1}));
  ASSERT_NE(tok.exprs, nullptr);
  EXPECT_EQ(tok.exprs->size(), 3u);
  expect_tokenizer_matches_terminals(tok, exprs, "ab", 5);
}

TEST(PartitionedTokenizerTest, PartitionsAppendInAscendingIdOrder) {
  // Terminal 0 is in partition 7, terminal 1 in partition 3: partition 3's
  // component (terminal 1, "b") comes first, right after the hub.
  const std::vector<Expr> exprs = {Expr::bytes("a"), Expr::bytes("b")};
  const std::vector<uint32_t> partition = {7, 3};
  Tokenizer tok = *compile_partitioned_tokenizer(exprs, std::nullopt, partition, unprotected(2));
  const std::vector<uint32_t>& eps = tok.dfa.state(0).epsilons;
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0], 1u);
  EXPECT_TRUE(tok.dfa.state(eps[0]).transition('b').has_value());
  EXPECT_TRUE(tok.dfa.state(eps[1]).transition('a').has_value());
  expect_tokenizer_matches_terminals(tok, exprs, "ab", 2);
}

TEST(PartitionedTokenizerTest, HubFutureIsTheUnionOfComponentStarts) {
  const std::vector<Expr> exprs = {Expr::bytes("a"), pattern("[xy]+"), Expr::bytes("q")};
  const std::vector<uint32_t> partition = {0, 1, 0};
  Tokenizer tok = *compile_partitioned_tokenizer(exprs, std::nullopt, partition, unprotected(3));
  EXPECT_EQ(testing::members(tok.dfa.state(0).possible_future_group_ids),
            (std::set<uint32_t>{0, 1, 2}));
}

TEST(PartitionedTokenizerTest, GroupOperationsAndEmptyMatches) {
  // Intersections, exclusions (nested too) and terminals matching "" across
  // partitions: every terminal keeps its language except the empty string.
  const std::vector<Expr> exprs = {
      Expr::intersect(pattern("[ab]*"), pattern("a[ab]*")),
      Expr::exclude(pattern("[ab]+"), pattern("b*")),
      pattern("a*"),
      Expr::raw_seq({Expr::exclude(pattern("[ab][ab]"), Expr::bytes("ab")), Expr::bytes("b")}),
  };
  const std::vector<uint32_t> partition = {0, 1, 1, 2};
  Tokenizer tok = *compile_partitioned_tokenizer(exprs, std::nullopt, partition, unprotected(4));
  expect_tokenizer_matches_terminals(tok, exprs, "ab", 5);
}

TEST(PartitionedTokenizerTest, RandomTerminalsAndPartitionsMatchTheReference) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 30; ++round) {
    std::vector<Expr> exprs;
    std::vector<uint32_t> partition;
    const size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      exprs.push_back(test_support::random_expr(rng, 3));
      partition.push_back(static_cast<uint32_t>(rng() % 3));
    }
    auto tok = compile_partitioned_tokenizer(exprs, std::nullopt, partition, unprotected(n));
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_tokenizer_matches_terminals(*tok, exprs, "abc", 4);
  }
}

TEST(PartitionedTokenizerTest, ProtectionConflictsAndLengthMismatchesAreFatal) {
  const std::vector<Expr> exprs = {Expr::bytes("a"), Expr::bytes("b")};
  const std::vector<uint32_t> together = {0, 0};
  const std::vector<ResidualClass> distinct = {{true, 5}, {true, 6}};
  EXPECT_EQ(fatal_text([&] {
              (void)compile_partitioned_tokenizer(exprs, std::nullopt, together, distinct);
            }),
            "assertion `left == right` failed: one lexer partition cannot contain distinct "
            "protected residual classes\n  left: 5\n right: 6");
  const std::vector<ResidualClass> mixed = {{true, 5}, {false, 0}};
  EXPECT_EQ(fatal_text([&] {
              (void)compile_partitioned_tokenizer(exprs, std::nullopt, together, mixed);
            }),
            "one lexer partition cannot mix protected and unprotected residual coordinates");
  const std::vector<uint32_t> one_id = {0};
  EXPECT_EQ(fatal_text([&] {
              (void)compile_partitioned_tokenizer(exprs, std::nullopt, one_id, unprotected(2));
            }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
  // Same protected class in one partition, or protected terminals kept
  // apart, are fine.
  const std::vector<ResidualClass> same = {{true, 5}, {true, 5}};
  EXPECT_TRUE(compile_partitioned_tokenizer(exprs, std::nullopt, together, same).has_value());
  const std::vector<uint32_t> apart = {0, 1};
  EXPECT_TRUE(compile_partitioned_tokenizer(exprs, std::nullopt, apart, mixed).has_value());
}

TEST(PartitionComponentTest, IsolationFollowsTheFirstTerminal) {
  const std::vector<Expr> exprs = {Expr::bytes("a"), Expr::bytes("b")};
  const std::vector<ResidualClass> classes = {{true, 2}, {false, 0}};
  PartitionJobInputs inputs{.exprs = exprs};
  EXPECT_FALSE(compile_partition_to_component(inputs, 0, {0})->isolated);
  inputs.residual_classes = classes;
  auto first = compile_partition_to_component(inputs, 0, {0});
  EXPECT_TRUE(first->isolated);
  EXPECT_EQ(first->terminal_ids, (std::vector<uint64_t>{0}));
  EXPECT_FALSE(compile_partition_to_component(inputs, 1, {1})->isolated);
  EXPECT_EQ(fatal_text([&] { (void)compile_partition_to_component(inputs, 0, {2}); }),
            "index out of bounds");
}

TEST(PartitionComponentTest, ProfileLineShowsSingleTerminalDetails) {
  const std::vector<Expr> exprs = {Expr::bytes("ab"), Expr::bytes("b")};
  const std::vector<std::string> labels = {"KW", "B"};
  PartitionJobInputs inputs{.exprs = exprs, .labels = labels, .profile = true};
  ::testing::internal::CaptureStderr();
  (void)compile_partition_to_component(inputs, 3, {0});
  (void)compile_partition_to_component(inputs, 4, {0, 1});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] partition_compile partition=3 terminals=1 "
                     "terminal_ids=[0] single_label=Some(\"KW\") single_expr=Some(U8Seq("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("partition_compile partition=4 terminals=2 terminal_ids=[0, 1] "
                     "single_label=None single_expr=None states="),
            std::string::npos)
      << err;
}

TEST(GroupOpPredicatesTest, TopLevelCountsAndSimpleIntersection) {
  const Expr a = pattern("a+");
  const Expr b = pattern("[ab]+");
  const Expr c = pattern("b");
  struct Case {
    const char* name;
    Expr e;
    std::pair<uint64_t, uint64_t> counts;
    bool simple;
  };
  const Case cases[] = {
      {"plain", a, {0, 0}, false},
      {"intersect", Expr::intersect(a, b), {0, 1}, true},
      {"intersect_with_nested_branch", Expr::intersect(a, Expr::exclude(b, c)), {0, 1}, true},
      {"intersect_of_exclude", Expr::intersect(Expr::exclude(a, b), c), {1, 1}, false},
      {"double_intersect", Expr::intersect(Expr::intersect(a, b), c), {0, 2}, false},
      {"shared_intersect", Expr::share(Expr::intersect(a, b)), {0, 1}, true},
      {"shared_plain_stops", Expr::intersect(Expr::share(a), b), {0, 1}, true},
      {"exclude", Expr::exclude(a, b), {1, 0}, false},
      {"nested_not_top_level", Expr::raw_seq({Expr::intersect(a, b), c}), {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_top_level_group_ops(c.e), c.counts);
    EXPECT_EQ(*is_simple_binary_intersection(c.e), c.simple);
  }
}

}  // namespace
}  // namespace quorvel::lexer
