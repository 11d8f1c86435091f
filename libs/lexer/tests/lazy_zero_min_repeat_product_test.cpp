// Lazy zero-minimum repeat products checked against the plain meaning of
// the intersection on every short string over the bytes involved: a string
// is in the product exactly when the repeat side matches it (reference
// matcher) and the other side's DFA accepts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lazy_repeat_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::both_match;
using testing::dfa_run;
using testing::finite_dfa;
using testing::kLazyRepeatWords;
using testing::restarting_repeat;
using testing::run_segment;
using testing::simple_repeat;
using test_support::cls;
using test_support::lit;
using Bytes = std::vector<uint8_t>;

TEST(CompactZeroMinRepeatRuntime, MatchesTheIntersectionOnAllShortStrings) {
  const Expr rep = simple_repeat(2000);
  const Expr other = finite_dfa(kLazyRepeatWords);
  auto got = compact_zero_min_repeat_runtime(rep, other, false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->runtime_kind(), 2u);
  const auto& comp = std::get<ComponentAutomaton::DfaWithSegment>(*(*got)->component);
  EXPECT_EQ(comp.segment.state_count, comp.dfa.num_states());
  for (const Bytes& s : all_strings("abcx", 7)) {
    auto q = run_segment(comp.segment, s);
    const bool got_accept = q && comp.dfa.state(*q).finalizers.contains(0);
    EXPECT_EQ(got_accept, both_match(rep, other, s)) << std::string(s.begin(), s.end());
  }
}

TEST(CompactZeroMinRepeatRuntime, StopsWhenSeveralCountersAreActive) {
  auto got = compact_zero_min_repeat_runtime(restarting_repeat(2000), finite_dfa(kLazyRepeatWords), false);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

struct LazyCase {
  std::string name;
  Expr repeat_side;
  bool repeat_is_component0;
};

TEST(LazyZeroMinRepeatIntersection, MatchesTheIntersectionAndRecordsExactPairs) {
  const Expr other = finite_dfa(kLazyRepeatWords);
  const std::vector<LazyCase> cases = {
      {"restarting_body_side0", restarting_repeat(2000), true},
      {"restarting_body_side1", restarting_repeat(2000), false},
      {"simple_body", simple_repeat(1500), true},
      // The bound cuts words: at most two iterations fit.
      {"small_bound", Expr::raw_seq({lit("a"), Expr::repeat(cls("bc"), 0, 1024), lit("x")}),
       true},
  };
  for (const LazyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr& c0 = c.repeat_is_component0 ? c.repeat_side : other;
    const Expr& c1 = c.repeat_is_component0 ? other : c.repeat_side;
    auto got = lazy_zero_min_repeat_intersection(c0, c1, false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const ZeroMinRepeatProductResult& r = **got;
    EXPECT_EQ(r.runtime_kind(), 1u);
    const LexerDfa& dfa = std::get<LexerDfa>(*r.component);
    const DeferredExactRuntime& rt = *r.runtime;
    ASSERT_EQ(rt.pairs.size(), dfa.num_states());
    ASSERT_EQ(rt.operands.size(), 2u);
    ASSERT_NE(rt.lazy_runtime, nullptr);
    const uint32_t lazy_side = c.repeat_is_component0 ? 0 : 1;
    const LexerDfa& other_dfa = *other.as<Expr::Dfa>()->dfa;
    const LexerDfa& lazy_dfa = *rt.lazy_runtime->dfa;
    for (const Bytes& s : all_strings("abcx", 7)) {
      const std::string text(s.begin(), s.end());
      auto q = dfa_run(dfa, s);
      const bool got_accept = q && dfa.state(*q).finalizers.contains(0);
      ASSERT_EQ(got_accept, both_match(c.repeat_side, other, s)) << text;
      if (!q) continue;
      // The recorded pair is the operand states the string reaches.
      const auto [p0, p1] = rt.pairs[*q];
      const uint32_t lazy_state = lazy_side == 0 ? p0 : p1;
      const uint32_t other_state = lazy_side == 0 ? p1 : p0;
      EXPECT_EQ(dfa_run(other_dfa, s), other_state) << text;
      EXPECT_EQ(dfa_run(lazy_dfa, s), lazy_state) << text;
      EXPECT_EQ(rt.find(p0, p1), q) << text;
    }
    // Every coordinate of the runtime is a closed key found again by find.
    for (uint32_t i = 0; i < rt.lazy_runtime->num_states; ++i) {
      EXPECT_EQ(rt.lazy_runtime->find(rt.lazy_runtime->coordinates[i]),
                rt.lazy_runtime->first_state + i);
    }
  }
}

TEST(LazyZeroMinRepeatIntersection, PrefixTheOtherSideCannotReadLeavesOnlyTheStart) {
  const Expr rep = Expr::raw_seq({lit("q"), Expr::repeat(cls("bc"), 0, 2000), lit("x")});
  auto got = lazy_zero_min_repeat_intersection(rep, finite_dfa(kLazyRepeatWords), false);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  const LexerDfa& dfa = std::get<LexerDfa>(*(*got)->component);
  EXPECT_EQ(dfa.num_states(), 1u);
  EXPECT_FALSE(dfa.state(0).finalizers.contains(0));
}

TEST(LazyZeroMinRepeatIntersection, InfiniteOtherSideIsDeclined) {
  const Expr infinite = Expr::repeat(cls("abcx"), 0, std::nullopt);
  auto got = lazy_zero_min_repeat_intersection(simple_repeat(2000), infinite, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace quorvel::lexer
