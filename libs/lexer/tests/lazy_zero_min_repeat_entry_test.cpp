// The entry of the lazy zero-minimum repeat product: plan shapes, switches
// and the order of the strategies; products checked against the plain
// meaning of the intersection on every short string.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::lexer {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<Bytes> out{{}};
  for (size_t begin = 0, len = 0; len < max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) {
        Bytes s = out[i];
        s.push_back(static_cast<uint8_t>(c));
        out.push_back(std::move(s));
      }
    begin = end;
  }
  return out;
}

// The state reached from 0 on `s`, none when a byte has no move.
std::optional<uint32_t> run(const LexerDfa& dfa, const Bytes& s) {
  uint32_t q = 0;
  for (uint8_t b : s) {
    auto t = dfa.transition(q, b);
    if (!t) return std::nullopt;
    q = *t;
  }
  return q;
}

bool accepts(const LexerDfa& dfa, const Bytes& s) {
  auto q = run(dfa, s);
  return q && dfa.state(*q).finalizers.contains(0);
}

// The same walk over a class-row segment (local targets).
std::optional<uint32_t> run_segment(const CompressedTransitionSegment& seg, const Bytes& s) {
  uint32_t q = 0;
  for (uint8_t b : s) {
    const uint8_t c = (*seg.byte_to_class)[b];
    std::optional<uint32_t> next;
    for (uint32_t e = (*seg.row_offsets)[q]; e < (*seg.row_offsets)[q + 1]; ++e)
      if ((*seg.entry_classes)[e] == c) next = (*seg.entry_targets)[e];
    if (!next) return std::nullopt;
    q = *next;
  }
  return q;
}

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }

// A finite other side as a compiled Dfa node.
Expr finite_dfa(std::vector<std::string> words) {
  std::vector<Expr> arms;
  for (const auto& w : words) arms.push_back(lit(w));
  auto dfa = compile_expr_via_nfa(Expr::raw_choice(std::move(arms)));
  EXPECT_TRUE(dfa.has_value());
  return Expr::dfa(std::make_shared<const LexerDfa>(std::move(*dfa)));
}

bool both_match(const Expr& repeat_side, const Expr& other, const Bytes& s) {
  const LexerDfa& o = *other.as<Expr::Dfa>()->dfa;
  return test_support::ref_matches(repeat_side, s) && accepts(o, s);
}

const std::vector<std::string> kWords = {"abx", "abcbx", "ax",   "acccx", "ab",
                                         "bx",  "abbbx", "abcx", "aax",   "abcbcbcx"};

// prefix "a", body [bc] (one byte per iteration), suffix "x".
Expr simple_repeat(uint64_t max) {
  return Expr::raw_seq({lit("a"), Expr::repeat(cls("bc"), 0, max), lit("x")});
}
// body "bc*": its accepting state continues, so an iteration can end while
// the next one runs: several counters are active at once.
Expr restarting_repeat(uint64_t max) {
  return Expr::raw_seq(
      {lit("a"), Expr::repeat(Expr::raw_seq({lit("b"), Expr::repeat(lit("c"), 0, std::nullopt)}),
                              0, max),
       lit("x")});
}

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
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kWords)));
  plans.back().visible_groups = 2;
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kWords)));
  plans.back().exclusions = {{0, {1}}};
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kWords)));
  plans.back().intersections = {{1, {0}}};
  plans.push_back(pair_plan(simple_repeat(2000), finite_dfa(kWords)));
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

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CompileLazyZeroMinRepeatProduct, StrategiesFollowTheSwitchesAndTheShape) {
  ScopedEnv no_defer("QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION", "0");
  {
    // Compact runtime first when runtimes are allowed.
    auto got = compile_lazy_zero_min_repeat_product(
        pair_plan(simple_repeat(2000), finite_dfa(kWords)), 0, true);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->declined());
    EXPECT_TRUE(std::holds_alternative<ComponentAutomaton::DfaWithSegment>(*got->component));
  }
  {
    // Without runtimes the lazy intersection takes it.
    auto got = compile_lazy_zero_min_repeat_product(
        pair_plan(simple_repeat(2000), finite_dfa(kWords)), 0, false);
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
    const Expr other = finite_dfa(kWords);
    auto got = compile_lazy_zero_min_repeat_product(pair_plan(rep, other), 0, false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_FALSE(got->declined());
    ASSERT_TRUE(std::holds_alternative<DenseProductComponent>(*got->component));
    EXPECT_EQ(got->runtime_kind(), 1u);
    auto dfa = materialize_deferred_dense_rows(
        std::move(std::get<DenseProductComponent>(*got->component)));
    ASSERT_TRUE(dfa.has_value());
    for (const Bytes& s : all_strings("abcx", 6)) {
      EXPECT_EQ(accepts(*dfa, s), both_match(rep, other, s)) << std::string(s.begin(), s.end());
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
