// The entry of the lazy zero-minimum repeat product: plan shapes, switches
// and the order of the strategies; products checked against the plain
// meaning of the intersection on every short string.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lazy_repeat_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::both_match;
using testing::dfa_accepts;
using testing::finite_dfa;
using testing::kLazyRepeatWords;
using testing::simple_repeat;
using test_support::lit;
using Bytes = std::vector<uint8_t>;

// ---- Entry ----------------------------------------------------------------------------

TokenizerCompilePlan pair_plan(Expr c0, Expr c1) {
  TokenizerCompilePlan plan;
  plan.groups = {std::move(c0), std::move(c1)};
  plan.visible_groups = 1;
  plan.intersections = {{0, {1}}};
  return plan;
}

TEST(CompileLazyZeroMinRepeatProduct, OtherPlanShapesComeBackUnchanged) {
  std::vector<TokenizerCompilePlan> plans;
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)));
  plans.back().visible_groups = 2;
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)));
  plans.back().exclusions = {{0, {1}}};
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)));
  plans.back().intersections = {{1, {0}}};
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)));
  plans.back().groups.push_back(lit("z"));
  for (TokenizerCompilePlan& plan : plans) {
    const std::vector<Expr> groups = plan.groups;
    auto got = compile_lazy_zero_min_repeat_product(std::move(plan), 0, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->declined());
    EXPECT_EQ(got->runtime_kind(), UINT64_MAX);
    ASSERT_TRUE(got->declined_plan.has_value());
    EXPECT_EQ(got->declined_plan->groups, groups);
  }
}

using test_support::ScopedEnv;

TEST(CompileLazyZeroMinRepeatProduct, StrategiesFollowTheSwitchesAndTheShape) {
  ScopedEnv no_defer("QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION", "0");
  {
    // Compact runtime first when runtimes are allowed.
    auto got = compile_lazy_zero_min_repeat_product(
        pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)), 0, true);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->declined());
    EXPECT_TRUE(std::holds_alternative<ComponentAutomaton::DfaWithSegment>(*got->component));
  }
  {
    // Without runtimes the lazy intersection takes it.
    auto got = compile_lazy_zero_min_repeat_product(
        pair_plan(simple_repeat(2000), finite_dfa(kLazyRepeatWords)), 0, false);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->declined());
    EXPECT_TRUE(std::holds_alternative<LexerDfa>(*got->component));
    EXPECT_EQ(got->runtime_kind(), 1u);
  }
  {
    // The switch is a presence test: "0" still disables both repeat paths,
    // and the deferred dense product runs.
    ScopedEnv off("QUORVEL_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT", "0");
    const Expr rep = simple_repeat(2000);
    const Expr other = finite_dfa(kLazyRepeatWords);
    auto got = compile_lazy_zero_min_repeat_product(pair_plan(rep, other), 0, false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_FALSE(got->declined());
    ASSERT_TRUE(std::holds_alternative<DenseProductComponent>(*got->component));
    EXPECT_EQ(got->runtime_kind(), 1u);
    auto dfa = materialize_deferred_dense_rows(
        std::move(std::get<DenseProductComponent>(*got->component)));
    ASSERT_TRUE(dfa.has_value());
    for (const Bytes& s : all_strings("abcx", 6)) {
      EXPECT_EQ(dfa_accepts(*dfa, s), both_match(rep, other, s)) << std::string(s.begin(), s.end());
    }
    // A minimum product size above the pair count declines.
    auto declined = compile_lazy_zero_min_repeat_product(pair_plan(rep, other), UINT64_MAX, false);
    ASSERT_TRUE(declined.has_value());
    EXPECT_TRUE(declined->declined());
    // A bound of 4096 or more keeps the repeat paths on.
    auto large = compile_lazy_zero_min_repeat_product(pair_plan(simple_repeat(4096), other), 0,
                                                      true);
    ASSERT_TRUE(large.has_value());
    ASSERT_FALSE(large->declined());
    EXPECT_TRUE(std::holds_alternative<ComponentAutomaton::DfaWithSegment>(*large->component));
  }
}

}  // namespace
}  // namespace quorvel::lexer
