// Tests of the product component path: which path a side of a product
// takes (seen in its profile line), that both give a one-group DFA of the
// expression's language (checked with the reference matcher), that copied
// automata come back epsilon-free, and the partition job's fallback to the
// plan, its index check and the runtime-record check.
#include "quorvel/lexer/product_component_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepts;
using test_support::ref_matches;

void expect_language(const LexerDfa& dfa, const Expr& e, std::string_view alphabet, size_t len) {
  for (const auto& s : all_strings(alphabet, len)) {
    ASSERT_EQ(dfa_accepts(dfa, s), ref_matches(e, s)) << std::string(s.begin(), s.end());
  }
}

// Compiles with the timing switch on and returns the captured lines.
std::string compile_timed(const Expr& e, LexerDfa* out) {
  ::setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  auto r = compile_product_component(e, false, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  EXPECT_TRUE(r.has_value());
  if (r) *out = std::move(*r);
  return err;
}

TEST(ProductComponentPath, ByteChainTakesTheDirectPath) {
  const Expr e = Expr::raw_seq({Expr::bytes("ab"), Expr::byte_class(U8Set::from_bytes("bc"))});
  LexerDfa dfa;
  const std::string err = compile_timed(e, &dfa);
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] product_component_path path=direct states=" +
                     std::to_string(dfa.num_states()) +
                     " transitions=" + std::to_string(dfa.transition_count()) + " direct_ms="),
            std::string::npos)
      << err;
  EXPECT_EQ(dfa.num_groups(), 1u);
  EXPECT_EQ(dfa.group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  expect_language(dfa, e, "abc", 4);
}

TEST(ProductComponentPath, NestedChoiceOfRepeatsFallsBackToThePlan) {
  const Expr e = Expr::raw_choice(
      {Expr::repeat(Expr::raw_choice({Expr::bytes("a"), Expr::bytes("bc")}), 0, std::nullopt),
       Expr::raw_seq({Expr::bytes("c"), Expr::repeat(Expr::bytes("ab"), 1, std::nullopt)})});
  LexerDfa dfa;
  const std::string err = compile_timed(e, &dfa);
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] product_component_path path=fallback states=" +
                     std::to_string(dfa.num_states()) + " transitions="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" direct_attempt_ms="), std::string::npos);
  EXPECT_NE(err.find(" fallback_ms="), std::string::npos);
  EXPECT_EQ(dfa.num_groups(), 1u);
  expect_language(dfa, e, "abc", 6);
}

TEST(ProductComponentPath, NoLineWithoutTheSwitch) {
  ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  ::testing::internal::CaptureStderr();
  auto r = compile_product_component(Expr::bytes("xy"), false, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.has_value());
  expect_language(*r, Expr::bytes("xy"), "xy", 3);
}

TEST(ProductComponentPath, CopiedAutomatonWithEpsilonsComesBackEpsilonFree) {
  // 0 -eps-> 1 -a-> 2 (accepts), 0 -b-> 2.
  LexerDfa d = testing::make_dfa(3, 1, {{1, 'a', 2}, {0, 'b', 2}}, {{2, 0}}, {{0, 1}});
  const Expr e = Expr::dfa(std::make_shared<const LexerDfa>(std::move(d)));
  auto r = compile_product_component(e, false, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_epsilons());
  EXPECT_TRUE(dfa_accepts(*r, {'a'}));
  EXPECT_TRUE(dfa_accepts(*r, {'b'}));
  EXPECT_FALSE(dfa_accepts(*r, {}));
  EXPECT_FALSE(dfa_accepts(*r, {'a', 'a'}));
}

TEST(ProductComponentPath, PartitionWithoutLazyShapeRunsThePlan) {
  const std::vector<Expr> terminals = {
      Expr::bytes("if"), Expr::repeat(Expr::byte_class(U8Set::from_bytes("fi")), 1, std::nullopt),
      Expr::exclude(Expr::repeat(Expr::byte_class(U8Set::from_bytes("fi")), 1, std::nullopt),
                    Expr::bytes("if"))};
  PartitionComponentContext ctx{terminals, std::nullopt, nullptr};
  auto r = compile_partition_component(ctx, PartitionItem{{2, 0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->terminal_indices, (std::vector<uint64_t>{2, 0}));
  ASSERT_TRUE(std::holds_alternative<LexerDfa>(r->outcome));
  EXPECT_FALSE(r->runtime.has_value());
  // Exactly the plan's DFA.
  const std::vector<Expr> picked = {terminals[2], terminals[0]};
  NestedGroupOpContext nested;
  auto plan = plan_nested_groups(picked, std::nullopt, nested);
  ASSERT_TRUE(plan.has_value());
  auto compiled = run_tokenizer_compile_plan(std::move(*plan));
  ASSERT_TRUE(compiled.has_value());
  const LexerDfa& dfa = std::get<LexerDfa>(r->outcome);
  EXPECT_EQ(dfa, compiled->dfa);
  // Group 0 is terminal 2 (fi+ without "if"), group 1 terminal 0.
  EXPECT_TRUE(dfa_accepts(dfa, {'f', 'i'}));
  EXPECT_FALSE(dfa_accepts(dfa, {'i', 'f'}));
}

TEST(ProductComponentPath, PartitionIndexOutOfRangeIsFatal) {
  const std::vector<Expr> terminals = {Expr::bytes("a")};
  PartitionComponentContext ctx{terminals, std::nullopt, nullptr};
  try {
    (void)compile_partition_component(ctx, PartitionItem{{0, 1}});
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "partition terminal index out of range");
  }
}

TEST(ProductComponentPath, RuntimeRecordMustMatchItsComponent) {
  auto side = std::make_shared<const LexerDfa>(testing::make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}));
  DeferredExactRuntime rt;
  rt.pairs = {{0, 0}, {1, 1}};
  rt.operands = {ProductOperand(ProductOperand::Dfa{side}), ProductOperand(ProductOperand::Dfa{side})};
  rt.operand_groups = {{0}, {1}};
  rt.pair_table = {0, kNoState, kNoState, 1};
  rt.right_states = 2;
  const ZeroMinRepeatProductResult::Component two_states =
      testing::make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  EXPECT_TRUE(accept_deferred_exact_runtime(two_states, rt));
  // One pair per product state.
  const ZeroMinRepeatProductResult::Component three_states = LexerDfa(3);
  EXPECT_FALSE(accept_deferred_exact_runtime(three_states, rt));
  // A pair whose index points elsewhere.
  DeferredExactRuntime crossed = rt;
  crossed.pair_table = {1, kNoState, kNoState, 0};
  EXPECT_FALSE(accept_deferred_exact_runtime(two_states, crossed));
  // Operand groups must be [[0], [1]].
  DeferredExactRuntime groups = rt;
  groups.operand_groups = {{0}, {0}};
  EXPECT_FALSE(accept_deferred_exact_runtime(two_states, groups));
}

}  // namespace
}  // namespace quorvel::lexer
