// Choice of literals and precompiled DFAs: the product accepts exactly the
// union, shares trie nodes, and declines every other shape, multi-group or
// epsilon DFA arms, and whenever the switch is present.
#include "quorvel/lexer/dfa_literal_choice.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::lit;
using ::quorvel::test_support::ref_matches;
using test_support::ScopedEnv;
using testing::all_strings;
using testing::dfa_accepts;
using testing::make_dfa;

Expr dfa_arm(LexerDfa d) { return Expr::dfa(std::make_shared<const LexerDfa>(std::move(d))); }

// (ab)*c with a full rejecting sink on every other byte.
LexerDfa with_sink() {
  LexerDfa d = make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 0}, {0, 'c', 2}}, {{2, 0}});
  for (uint32_t b = 0; b < 256; ++b) {
    d.set_transition(3, static_cast<uint8_t>(b), 3);
    if (b != 'a' && b != 'c') d.set_transition(0, static_cast<uint8_t>(b), 3);
  }
  return d;
}

TEST(DfaLiteralChoiceTest, UnionOfLiteralsAndDfas) {
  ScopedEnv on{"QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt};
  const Expr e = Expr::raw_choice({lit("ab"), dfa_arm(with_sink()), Expr::epsilon(),
                                   Expr::share(lit("abab")), lit("ba"), lit("ab")});
  auto got = compile_dfa_literal_choice(e);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->num_groups(), 1u);
  EXPECT_FALSE(got->has_epsilons());
  for (const auto& s : all_strings("abc", 7))
    ASSERT_EQ(dfa_accepts(*got, s), ref_matches(e, s)) << std::string(s.begin(), s.end());
}

TEST(DfaLiteralChoiceTest, DeclinedShapes) {
  ScopedEnv on{"QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt};
  const LexerDfa one = make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}});
  const Expr cases[] = {
      Expr::raw_choice({lit("a"), lit("b")}),                                        // no DFA arm
      Expr::raw_choice({dfa_arm(one.clone()), dfa_arm(one.clone())}),                // no literal arm
      Expr::raw_choice({lit("a"), dfa_arm(make_dfa(2, 2, {{0, 'x', 1}}, {{1, 1}}))}),  // two groups
      Expr::raw_choice({lit("a"), dfa_arm(make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}}, {{0, 1}}))}),
      Expr::raw_choice({lit("a"), dfa_arm(one.clone()), Expr::repeat(lit("a"), 0, 2)}),  // other arm
      lit("a"),                                                                      // no choice
  };
  for (const Expr& e : cases) EXPECT_FALSE(compile_dfa_literal_choice(e).has_value()) << e.debug_string();
  // A one-byte class inside a sequence counts as a literal.
  const Expr classy = Expr::raw_choice(
      {Expr::raw_seq({Expr::byte_class(U8Set::from_bytes("q")), lit("r")}), dfa_arm(one.clone())});
  auto got = compile_dfa_literal_choice(classy);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(dfa_accepts(*got, testing::bytes_of("qr")));
  EXPECT_TRUE(dfa_accepts(*got, testing::bytes_of("x")));
  // Presence of the switch disables it, even "0".
  ScopedEnv off{"QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", "0"};
  EXPECT_FALSE(compile_dfa_literal_choice(classy).has_value());
}

TEST(DfaLiteralChoiceTest, RandomArms) {
  ScopedEnv on{"QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt};
  std::mt19937_64 rng(5150);
  for (int round = 0; round < 100; ++round) {
    std::vector<Expr> arms;
    for (size_t n = 2 + rng() % 4; n > 0; --n) {
      if (rng() % 2) {
        std::string s;
        for (size_t k = rng() % 4; k > 0; --k) s.push_back(static_cast<char>('a' + rng() % 3));
        arms.push_back(lit(s));
      } else {
        testing::RandomDfaShape shape{static_cast<uint32_t>(1 + rng() % 5), 1, 3, 0.6, 0.3, 0.0,
                                      rng() % 2 == 0};
        arms.push_back(dfa_arm(testing::random_dfa(rng, shape)));
      }
    }
    const Expr e = Expr::raw_choice(std::move(arms));
    auto got = compile_dfa_literal_choice(e);
    if (!got) continue;
    for (const auto& s : all_strings("abc", 6))
      ASSERT_EQ(dfa_accepts(*got, s), ref_matches(e, s)) << e.debug_string();
  }
}

}  // namespace
}  // namespace quorvel::lexer
