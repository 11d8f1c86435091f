// Single-expression compile: the DFA accepts exactly the expression's
// language (checked against a brute-force matcher over Expr on every short
// string), both entry points agree, group operations and blow-ups are
// Compilation errors, and the timing switch controls the profile line.
#include "quorvel/lexer/expr_compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::Positions;
using ::quorvel::test_support::ends;
using ::quorvel::test_support::ref_matches;

// Whether the compiled DFA accepts `in` in group 0.
bool dfa_accepts(const LexerDfa& dfa, const std::vector<uint8_t>& in) {
  if (dfa.num_states() == 0) return false;
  uint32_t s = 0;
  for (uint8_t b : in) {
    auto t = dfa.states()[s].transition(b);
    if (!t) return false;
    s = *t;
  }
  return dfa.states()[s].finalizers.contains(0);
}

std::vector<uint8_t> str(std::string_view s) { return {s.begin(), s.end()}; }
Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}

// Every string of length <= 5 over {a, b, c, d}.
std::vector<std::vector<uint8_t>> short_inputs() {
  std::vector<std::vector<uint8_t>> inputs{{}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() == 5) continue;
    for (uint8_t ch : {'a', 'b', 'c', 'd'}) {
      auto next = inputs[i];
      next.push_back(ch);
      inputs.push_back(std::move(next));
    }
  }
  return inputs;
}

using ::quorvel::test_support::random_expr;

void expect_language(const LexerDfa& dfa, const Expr& e) {
  ASSERT_EQ(dfa.num_groups(), 1u);
  for (const auto& in : short_inputs())
    ASSERT_EQ(dfa_accepts(dfa, in), ref_matches(e, in)) << std::string(in.begin(), in.end());
}

TEST(ExprCompileTest, RandomExpressionsCompileToTheirLanguage) {
  ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  std::mt19937_64 rng(0x7c31);
  for (int round = 0; round < 150; ++round) {
    Expr e = random_expr(rng, 3);
    SCOPED_TRACE(e.debug_string());
    auto via_nfa = compile_expr_via_nfa(e);
    ASSERT_TRUE(via_nfa.has_value()) << via_nfa.error().message();
    expect_language(*via_nfa, e);
    auto leaf = single_expr_path(e);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    expect_language(leaf->dfa, e);
    if (leaf->path == SingleExprPathKind::kNfaDfa) {
      EXPECT_TRUE(leaf->dfa == *via_nfa) << "both entry points must give the same DFA";
    } else {
      // The direct route: group 0 spans the expression's bytes and the
      // future sets are strict, as the NFA route leaves them.
      EXPECT_EQ(leaf->dfa.group_id_to_u8set()[0], expr_alphabet(e));
      LexerDfa strict = leaf->dfa.clone();
      strict.recompute_future_groups();
      EXPECT_TRUE(strict == leaf->dfa);
    }
  }
}

TEST(ExprCompileTest, DirectShapesTakeTheDirectRoute) {
  ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  const Expr direct[] = {
      lit("abc"),
      Expr::byte_class(U8Set::from_bytes("ab")),
      Expr::raw_seq({lit("a"), Expr::raw_choice({lit("b"), lit("cd")})}),
      Expr::raw_choice({Expr::epsilon(), lit("ab")}),
      rep(lit("ab"), 0, 40),
  };
  for (const Expr& e : direct) {
    SCOPED_TRACE(e.debug_string());
    auto leaf = single_expr_path(e);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->path, SingleExprPathKind::kDirect);
    EXPECT_EQ(leaf->dfa.group_id_to_u8set()[0], expr_alphabet(e));
    expect_language(leaf->dfa, e);
  }
  // No direct form: an open repeat, a short bounded repeat, a three-arm choice.
  const Expr general[] = {rep(lit("a"), 1, std::nullopt), rep(lit("a"), 0, 31),
                          Expr::raw_choice({lit("a"), lit("b"), rep(lit("c"), 0, 2)})};
  for (const Expr& e : general) {
    SCOPED_TRACE(e.debug_string());
    auto leaf = single_expr_path(e);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->path, SingleExprPathKind::kNfaDfa);
  }
}

TEST(ExprCompileTest, EdgeCaseLanguages) {
  struct Case {
    const char* name;
    Expr expr;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  std::vector<Case> cases;
  cases.push_back({"epsilon", Expr::epsilon(), {""}, {"a"}});
  cases.push_back({"empty class is the empty language", Expr::byte_class(U8Set{}), {}, {"", "a"}});
  cases.push_back({"max below min is empty", rep(lit("a"), 3, 1), {}, {"", "a", "aaa"}});
  cases.push_back({"literal", lit("abc"), {"abc"}, {"", "ab", "abcd"}});
  cases.push_back({"star", rep(lit("ab"), 0, std::nullopt), {"", "ab", "abab"}, {"a", "aba"}});
  cases.push_back({"choice with prefix", Expr::raw_choice({lit("a"), lit("ab")}),
                   {"a", "ab"}, {"", "b", "abb"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dfa = single_expr_path(c.expr);
    ASSERT_TRUE(dfa.has_value());
    ASSERT_EQ(dfa->dfa.num_groups(), 1u);
    for (const auto& s : c.accepted) EXPECT_TRUE(dfa_accepts(dfa->dfa, str(s))) << s;
    for (const auto& s : c.rejected) EXPECT_FALSE(dfa_accepts(dfa->dfa, str(s))) << s;
  }
}

TEST(ExprCompileTest, UnsupportedAndOversizedExpressionsAreCompilationErrors) {
  struct Case {
    const char* name;
    Expr expr;
  };
  std::vector<Case> cases;
  cases.push_back({"intersect", Expr::intersect(lit("a"), lit("a"))});
  cases.push_back({"nested exclude",
                   Expr::raw_seq({lit("x"), Expr::exclude(rep(lit("a"), 0, 3), lit("aa"))})});
  cases.push_back({"repeat beyond the copy budget", rep(lit("a"), 1u << 20, 1u << 20)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto via_nfa = compile_expr_via_nfa(c.expr);
    ASSERT_FALSE(via_nfa.has_value());
    EXPECT_EQ(via_nfa.error().kind(), base::ErrorKind::kCompilation);
    auto leaf = single_expr_path(c.expr);
    ASSERT_FALSE(leaf.has_value());
    EXPECT_EQ(leaf.error().kind(), base::ErrorKind::kCompilation);
  }
}

TEST(ExprCompileTest, TimingSwitchWritesOneLinePerCall) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    size_t lines;
  };
  const Case cases[] = {{"unset", nullptr, 0}, {"empty value", "", 1}, {"zero", "0", 1}};
  const Expr e = rep(Expr::byte_class(U8Set::from_range('a', 'c')), 1, std::nullopt);
  const Expr direct = lit("abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", c.value, 1);
    else ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
    ::testing::internal::CaptureStderr();
    auto dfa = single_expr_path(direct);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dfa.has_value());
    const std::string head = "[quorvel/profile][tokenizer] single_expr_path path=direct states=4 "
                             "transitions=3 direct_ms=";
    EXPECT_EQ(err.find(head) != std::string::npos ? 1u : 0u, c.lines) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(c.lines)) << err;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", c.value, 1);
    else ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
    ::testing::internal::CaptureStderr();
    auto dfa = single_expr_path(e);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dfa.has_value());
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("[quorvel/profile][tokenizer] single_expr_path ", at)) !=
                        std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, c.lines) << err;
    if (c.lines == 1) {
      const std::string head = "[quorvel/profile][tokenizer] single_expr_path path=nfa_dfa states=" +
                               std::to_string(dfa->dfa.num_states()) + " transitions=" +
                               std::to_string(dfa->dfa.transition_count()) +
                               " direct_attempt_ms=";
      EXPECT_NE(err.find(head), std::string::npos) << err;
      for (const char* key : {" nfa_ms=", " condense_ms=", " determinize_ms="})
        EXPECT_NE(err.find(key), std::string::npos) << key;
      EXPECT_EQ(err.back(), '\n');
    }
  }
  ::unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
}

TEST(ExprCompileTest, ProfileLineFormatsMillisecondsWithThreeDecimals) {
  EXPECT_EQ(single_expr_direct_profile_line(4, 3, 0.0125),
            "[quorvel/profile][tokenizer] single_expr_path path=direct states=4 transitions=3 "
            "direct_ms=0.013");
  EXPECT_EQ(single_expr_nfa_profile_line(3, 7, 0.0, 1.5, 0.0004, 12.3456),
            "[quorvel/profile][tokenizer] single_expr_path path=nfa_dfa states=3 transitions=7 "
            "direct_attempt_ms=0.000 nfa_ms=1.500 condense_ms=0.000 determinize_ms=12.346");
}

}  // namespace
}  // namespace quorvel::lexer
