// Expression prefix and length operations: which leading positions count as
// literal, what remains, literal concatenation, and the longest match length
// with its failure cases (cycles through live states, dead starts).
#include "quorvel/lexer/expr_ops.hpp"

#include <gtest/gtest.h>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }

TEST(ExprOpsTest, SplitLiteralPrefix) {
  const Expr r = Expr::repeat(lit("x"), 0, std::nullopt);
  struct Case {
    const char* name;
    Expr e;
    std::vector<PrefixItem> prefix;
    std::optional<Expr> rest;
  };
  const Case cases[] = {
      {"seq_stops_at_repeat",
       Expr::raw_seq({lit("ab"), cls("cd"), r, lit("z")}),
       {uint8_t{'a'}, uint8_t{'b'}, U8Set::from_bytes("cd")},
       Expr::raw_seq({r, lit("z")})},
      {"remainder_alone_when_last", Expr::raw_seq({lit("a"), r}), {uint8_t{'a'}}, r},
      {"all_consumed_through_shared", Expr::share(Expr::raw_seq({lit("a"), Expr::share(cls("b"))})),
       {uint8_t{'a'}, U8Set::from_bytes("b")}, std::nullopt},
      {"empty_string_consumed", lit(""), {}, std::nullopt},
      {"epsilon_is_remainder", Expr::epsilon(), {}, Expr::epsilon()},
      {"choice_is_remainder", Expr::raw_choice({lit("a")}), {}, Expr::raw_choice({lit("a")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PrefixItem> prefix{uint8_t{'!'}};  // appended to, not replaced
    std::optional<Expr> rest = split_literal_prefix(c.e, prefix);
    std::vector<PrefixItem> want{uint8_t{'!'}};
    want.insert(want.end(), c.prefix.begin(), c.prefix.end());
    EXPECT_EQ(prefix, want);
    ASSERT_EQ(rest.has_value(), c.rest.has_value());
    if (rest) {
      EXPECT_EQ(*rest, *c.rest) << rest->debug_string();
    }
  }
}

TEST(ExprOpsTest, ConcatLiteralExprs) {
  EXPECT_EQ(concat_literal_exprs({}), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
  const Expr eps[] = {Expr::epsilon(), Expr::share(Expr::epsilon())};
  EXPECT_EQ(concat_literal_exprs(eps), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
  const Expr parts[] = {lit("ab"), Expr::epsilon(), Expr::share(lit("c"))};
  EXPECT_EQ(concat_literal_exprs(parts), std::optional<std::vector<uint8_t>>({'a', 'b', 'c'}));
  const Expr bad[] = {lit("ab"), cls("c")};
  EXPECT_EQ(concat_literal_exprs(bad), std::nullopt);
}

// A DFA with finalizers {0} at `accepting` and futures {0} at `future`.
LexerDfa with_groups(LexerDfa dfa, std::vector<uint32_t> accepting, std::vector<uint32_t> future) {
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    BitSet fin(1), fut(1);
    if (std::ranges::find(accepting, s) != accepting.end()) fin.insert(0);
    if (std::ranges::find(future, s) != future.end()) fut.insert(0);
    dfa.set_state_groups(s, fin, fut);
  }
  return dfa;
}

TEST(ExprOpsTest, LongestMatchLength) {
  // 0 -a-> 1 -b-> 2(acc); 0 -c-> 2; 1 -d-> 3 (dead).
  LexerDfa chain = with_groups(make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 2}, {1, 'd', 3}}),
                               {2}, {0, 1});
  LongestMatchMemo memo(chain.num_states());
  EXPECT_EQ(longest_match_length(chain, 0, memo), std::make_pair(true, 2u));
  EXPECT_EQ(longest_match_length(chain, 2, memo), std::make_pair(true, 0u));  // accepting leaf
  EXPECT_EQ(longest_match_length(chain, 3, memo), std::make_pair(false, 0u));  // dead

  // A live self-loop: every state reaching it is not ok.
  LexerDfa loop = with_groups(make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 1}, {1, 'b', 2}}), {2}, {0, 1});
  LongestMatchMemo memo2(loop.num_states());
  EXPECT_EQ(longest_match_length(loop, 0, memo2).first, false);
  // An accepting state whose only move is a loop back to a live state.
  LexerDfa acc_loop = with_groups(make_dfa(1, 1, {{0, 'a', 0}}), {0}, {0});
  LongestMatchMemo memo3(1);
  EXPECT_EQ(longest_match_length(acc_loop, 0, memo3).first, false);
}

}  // namespace
}  // namespace quorvel::lexer
