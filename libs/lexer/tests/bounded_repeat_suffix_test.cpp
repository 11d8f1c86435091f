// Bounded repeats followed by a suffix: the literal-suffix layers, the
// explicit body/suffix product and the zero-minimum counter product accept
// exactly Seq[Repeat, suffix] when they build, and decline in the ambiguous
// and oversized cases instead of guessing.
#include "quorvel/lexer/bounded_repeat_suffix.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::choice;
using ::quorvel::test_support::cls;
using ::quorvel::test_support::lit;
using ::quorvel::test_support::random_expr;
using ::quorvel::test_support::ref_matches;
using ::quorvel::test_support::rep;
using testing::all_strings;
using testing::bytes_of;
using testing::dfa_accepts;

std::optional<LexerDfa> regex_suffix(std::vector<Expr> items, bool trace = false) {
  auto got = bounded_repeat_regex_suffix(items, trace, nullptr);
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : std::nullopt;
}

void expect_language(const LexerDfa& dfa, const Expr& e, std::string_view alphabet, size_t len) {
  for (const auto& s : all_strings(alphabet, len))
    ASSERT_EQ(dfa_accepts(dfa, s), ref_matches(e, s))
        << std::string(s.begin(), s.end()) << " in " << e.debug_string();
}

TEST(BoundedRepeatSuffixTest, LettersThenColon) {
  const Expr letters = Expr::byte_class(U8Set::from_range('a', 'z'));
  auto dfa = regex_suffix({rep(letters, 1, 3), lit(":")});
  ASSERT_TRUE(dfa.has_value());
  for (const char* s : {"a:", "abc:", "zz:"}) EXPECT_TRUE(dfa_accepts(*dfa, bytes_of(s))) << s;
  for (const char* s : {":", "abcd:", "ab", ""}) EXPECT_FALSE(dfa_accepts(*dfa, bytes_of(s))) << s;
}

TEST(BoundedRepeatSuffixTest, DeclinedShapes) {
  struct Case {
    const char* name;
    std::vector<Expr> items;
  };
  std::vector<Case> cases;
  cases.push_back({"nullable_body", {rep(rep(lit("a"), 0, 1), 2, 4), lit("b")}});
  cases.push_back({"nullable_suffix", {rep(lit("a"), 1, 4), rep(lit("b"), 0, 1)}});
  cases.push_back({"one_item", {rep(lit("a"), 1, 4)}});
  cases.push_back({"unbounded", {rep(lit("a"), 1, std::nullopt), lit("b")}});
  cases.push_back({"max_zero", {rep(lit("a"), 0, 0), lit("b")}});
  // On 'a' the body can continue where an iteration completes and the suffix starts.
  cases.push_back({"body_or_suffix", {rep(rep(lit("a"), 1, std::nullopt), 1, 3), lit("a")}});
  // After one 'a' the body can continue where a new iteration could start.
  cases.push_back({"body_or_restart", {rep(choice({lit("a"), lit("aa")}), 2, 2), lit("b")}});
  cases.push_back({"group_operation", {rep(lit("a"), 1, 2), Expr::exclude(lit("b"), lit("c"))}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(regex_suffix(std::move(c.items)).has_value());
  }
}

TEST(BoundedRepeatSuffixTest, SameByteRepeatThenSameByte) {
  auto dfa = regex_suffix({rep(lit("a"), 1, 2), lit("a")});
  ASSERT_TRUE(dfa.has_value());
  for (size_t n = 0; n < 6; ++n)
    EXPECT_EQ(dfa_accepts(*dfa, bytes_of(std::string(n, 'a'))), n == 2 || n == 3) << n;
}

TEST(BoundedRepeatSuffixTest, KeySlotBound) {
  // nb = 499 (a 498-byte body), ns = 3 (a 2-byte suffix), min 1:
  // (500)(4)(250) = 500,000 slots build; max 250 gives 502,000 and none.
  const Expr body = lit(std::string(498, 'a'));
  auto fits = regex_suffix({rep(body, 1, 249), lit("xy")});
  ASSERT_TRUE(fits.has_value());
  EXPECT_TRUE(dfa_accepts(*fits, bytes_of(std::string(498 * 3, 'a') + "xy")));
  EXPECT_FALSE(dfa_accepts(*fits, bytes_of(std::string(498 * 3 + 1, 'a') + "xy")));
  EXPECT_FALSE(regex_suffix({rep(body, 1, 250), lit("xy")}).has_value());
}

TEST(BoundedRepeatSuffixTest, ZeroMinimumCounterProduct) {
  auto body = compile_expr_via_nfa(choice({lit("ab"), lit("a")}));
  auto suffix = compile_expr_via_nfa(lit("ac"));
  ASSERT_TRUE(body.has_value() && suffix.has_value());
  const Expr e = Expr::raw_seq({rep(choice({lit("ab"), lit("a")}), 0, 3), lit("ac")});
  // Trace mode keeps one key per state and skips minimization.
  auto traced = build_zero_min_repeat_suffix_product(*body, *suffix, 3, true);
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(traced->states.size(), traced->dfa.num_states());
  EXPECT_EQ(traced->state_index.size(), traced->dfa.num_states());
  expect_language(traced->dfa, e, "abc", 8);
  auto plain = build_zero_min_repeat_suffix_product(*body, *suffix, 3, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->states.empty());
  expect_language(plain->dfa, e, "abc", 8);
  // The public entry takes this route for min 0 (the explicit product would
  // decline: 'a' continues the body and starts the suffix).
  auto via_entry = regex_suffix({rep(choice({lit("ab"), lit("a")}), 0, 3), lit("ac")});
  ASSERT_TRUE(via_entry.has_value());
  expect_language(*via_entry, e, "abc", 8);
  // min 1 takes the explicit product, which also handles this case: the body
  // never continues on the byte that starts the suffix or a new iteration.
  const Expr e1 = Expr::raw_seq({rep(choice({lit("ab"), lit("a")}), 1, 3), lit("ac")});
  auto explicit_product = regex_suffix({rep(choice({lit("ab"), lit("a")}), 1, 3), lit("ac")});
  ASSERT_TRUE(explicit_product.has_value());
  expect_language(*explicit_product, e1, "abc", 8);
  // Refusals.
  EXPECT_FALSE(build_zero_min_repeat_suffix_product(*body, *suffix, 0, false).has_value());
  EXPECT_FALSE(build_zero_min_repeat_suffix_product(LexerDfa(), *suffix, 3, false).has_value());
}

TEST(BoundedRepeatSuffixTest, LargeCounterProductStaysUnminimized) {
  // A product above 2048 states is returned as built, keys included.
  auto body = compile_expr_via_nfa(Expr::byte_class(U8Set::from_bytes("ab")));
  std::vector<Expr> tail;
  for (int i = 0; i < 12; ++i) tail.push_back(cls("ab"));
  tail.push_back(lit("c"));
  auto suffix = compile_expr_via_nfa(Expr::raw_seq(std::move(tail)));
  ASSERT_TRUE(body.has_value() && suffix.has_value());
  auto product = build_zero_min_repeat_suffix_product(*body, *suffix, 100, false);
  ASSERT_TRUE(product.has_value());
  if (product->dfa.num_states() > 2048) {
    EXPECT_EQ(product->states.size(), product->dfa.num_states());
  } else {
    EXPECT_TRUE(product->states.empty());
  }
}

TEST(BoundedRepeatSuffixTest, LiteralSuffixLayers) {
  // min 0: the literal alone is accepted.
  const std::vector<Expr> items{rep(cls("ab"), 0, 3), lit("xy")};
  auto got = bounded_repeat_literal_dfa(items, nullptr);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->copied);
  expect_language((*got)->dfa, Expr::raw_seq(items), "abxy", 6);
  EXPECT_TRUE(dfa_accepts((*got)->dfa, bytes_of("xy")));
  // Refusals: the body's start reads the literal's first byte into a live
  // state; an unbounded repeat; a non-literal rest; a single item.
  const std::vector<Expr> ambiguous{rep(cls("ab"), 0, 3), lit("ab")};
  const std::vector<Expr> open{rep(cls("ab"), 0, std::nullopt), lit("x")};
  const std::vector<Expr> not_literal{rep(cls("ab"), 0, 3), cls("x")};
  const std::vector<Expr> alone{rep(cls("ab"), 0, 3)};
  for (const auto* list : {&ambiguous, &open, &not_literal, &alone}) {
    auto r = bounded_repeat_literal_dfa(*list, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  // In the last layer only the literal's entry moves.
  const std::vector<Expr> two{rep(lit("a"), 2, 2), lit("b")};
  auto last = bounded_repeat_literal_dfa(two, nullptr);
  ASSERT_TRUE(last.has_value() && last->has_value());
  const LexerDfa& d = (*last)->dfa;
  // body "a" has 2 states; layer 2 = states 4, 5.
  EXPECT_EQ(d.state(4).transitions.size(), 1u);
  EXPECT_TRUE(d.state(5).transitions.empty());
  expect_language(d, Expr::raw_seq(two), "ab", 5);
}

TEST(BoundedRepeatSuffixTest, RandomSequencesMatchTheReference) {
  std::mt19937_64 rng(0xb0d1);
  int regex_built = 0, literal_built = 0;
  for (int round = 0; round < 400; ++round) {
    const uint64_t min = rng() % 3;
    const uint64_t max = min + rng() % 4;
    std::vector<Expr> items{rep(random_expr(rng, 2), min, max)};
    for (size_t n = 1 + rng() % 2; n > 0; --n)
      items.push_back(rng() % 2 ? random_expr(rng, 1) : lit(std::string(1 + rng() % 2, 'a' + rng() % 3)));
    const Expr e = Expr::raw_seq(items);
    SCOPED_TRACE(e.debug_string());
    auto regex = bounded_repeat_regex_suffix(items, rng() % 2 == 0, nullptr);
    ASSERT_TRUE(regex.has_value()) << regex.error().message();
    if (regex->has_value()) {
      ++regex_built;
      expect_language(**regex, e, "abc", 6);
    }
    auto literal = bounded_repeat_literal_dfa(items, nullptr);
    ASSERT_TRUE(literal.has_value()) << literal.error().message();
    if (literal->has_value()) {
      ++literal_built;
      expect_language((*literal)->dfa, e, "abc", 6);
    }
  }
  EXPECT_GT(regex_built, 20);
  EXPECT_GT(literal_built, 10);
}

}  // namespace
}  // namespace quorvel::lexer
