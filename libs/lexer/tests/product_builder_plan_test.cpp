// The product builder as the compile plan drives it: terminals with
// intersections and exclusions, split by the plan into product groups, must
// keep their set semantics (checked with the reference matcher on both
// operands of every short string).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepts;
using test_support::random_expr;
using test_support::ref_matches;

TEST(ProductBuilderThroughPlan, IntersectionsAndExclusionsKeepSetSemantics) {
  std::mt19937_64 rng(21);
  const auto strings = all_strings("abc", 5);
  for (int round = 0; round < 20; ++round) {
    const Expr a = random_expr(rng, 2);
    const Expr b = random_expr(rng, 2);
    const Expr c = random_expr(rng, 1);
    const std::vector<Expr> terminals = {Expr::intersect(a, b), Expr::exclude(a, b),
                                         Expr::exclude(Expr::intersect(a, c), b)};
    SCOPED_TRACE("round " + std::to_string(round));
    auto plan = build_tokenizer_compile_plan(terminals, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    auto compiled = run_tokenizer_compile_plan(std::move(*plan));
    ASSERT_TRUE(compiled.has_value());
    for (const auto& s : strings) {
      const bool ra = ref_matches(a, s);
      const bool rb = ref_matches(b, s);
      const bool rc = ref_matches(c, s);
      const std::string t(s.begin(), s.end());
      ASSERT_EQ(dfa_accepts(compiled->dfa, s, 0), ra && rb) << t;
      ASSERT_EQ(dfa_accepts(compiled->dfa, s, 1), ra && !rb) << t;
      ASSERT_EQ(dfa_accepts(compiled->dfa, s, 2), ra && rc && !rb) << t;
    }
  }
}

TEST(ProductBuilderThroughPlan, OneIntersectionTerminalAlone) {
  // One terminal: direct mode; the finite side against a bounded repeat.
  const Expr finite = Expr::raw_choice({Expr::bytes("ab"), Expr::bytes("abab"), Expr::bytes("")});
  const Expr repeat = Expr::repeat(Expr::bytes("ab"), 0, 3);
  const std::vector<Expr> terminals = {Expr::intersect(finite, repeat)};
  auto plan = build_tokenizer_compile_plan(terminals, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  auto compiled = run_tokenizer_compile_plan(std::move(*plan));
  ASSERT_TRUE(compiled.has_value());
  for (const auto& s : all_strings("ab", 6)) {
    ASSERT_EQ(dfa_accepts(compiled->dfa, s, 0), ref_matches(finite, s) && ref_matches(repeat, s))
        << std::string(s.begin(), s.end());
  }
}

}  // namespace
}  // namespace quorvel::lexer
