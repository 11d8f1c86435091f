// Direct structural build: every shape's DFA accepts exactly the expression's
// language (reference matcher and the NFA path as models), the trie handles
// large literal sets, shapes without a direct form decline, the switches
// and limits behave, and the direct compile normalizes copied DFAs.
#include "quorvel/lexer/direct_build.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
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
using test_support::ScopedEnv;
using ::quorvel::test_support::seq;
using testing::all_strings;
using testing::bytes_of;
using testing::dfa_accepts;
using testing::make_dfa;

// "Accepts" for copied DFAs means some group accepts, as for Dfa leaves.
bool accepts_any(const LexerDfa& dfa, const std::vector<uint8_t>& in) {
  const auto s = testing::dfa_run(dfa, in);
  return s && !dfa.state(*s).finalizers.is_empty();
}

std::optional<DirectDfa> direct(const Expr& e, const SharedSubexprDfaCache* cache = nullptr) {
  auto got = build_direct_expr_dfa(e, false, cache);
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : std::nullopt;
}

void expect_language(const LexerDfa& dfa, const Expr& e, std::string_view alphabet = "abc",
                     size_t len = 5) {
  for (const auto& s : all_strings(alphabet, len))
    ASSERT_EQ(accepts_any(dfa, s), ref_matches(e, s))
        << std::string(s.begin(), s.end()) << " in " << e.debug_string();
}

TEST(DirectBuildTest, ChainShapes) {
  auto abc = direct(lit("abc"));
  ASSERT_TRUE(abc.has_value());
  EXPECT_FALSE(abc->copied);
  EXPECT_EQ(abc->dfa.num_states(), 4u);
  EXPECT_EQ(abc->dfa.group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  EXPECT_TRUE(abc->dfa.state(3).finalizers.contains(0));
  expect_language(abc->dfa, lit("abc"));

  const Expr hex = seq({Expr::byte_class(U8Set::from_range('0', '9')),
                        Expr::byte_class(U8Set::from_range('a', 'f'))});
  auto chain = direct(hex);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->dfa.num_states(), 3u);
  expect_language(chain->dfa, hex, "09af", 3);

  auto empty = direct(lit(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->dfa.num_states(), 1u);
  EXPECT_TRUE(dfa_accepts(empty->dfa, {}));

  auto eps = direct(Expr::epsilon());
  ASSERT_TRUE(eps.has_value());
  EXPECT_TRUE(eps->dfa.group_id_to_u8set()[0].is_empty());
  EXPECT_TRUE(dfa_accepts(eps->dfa, {}));
}

TEST(DirectBuildTest, FiniteLiteralTrie) {
  // if | in | int, written so that it is no byte-class chain.
  const Expr kw = seq({lit("i"), choice({lit("f"), seq({lit("n"), choice({Expr::epsilon(), lit("t")})})})});
  ScopedEnv off{"QUORVEL_DISABLE_FINITE_LITERAL_TRIE_DIRECT", std::nullopt};
  ScopedEnv timing{"QUORVEL_PROFILE_TOKENIZER_TIMING", ""};
  ::testing::internal::CaptureStderr();
  auto got = direct(kw);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] finite_literal_trie_direct alternatives=3 "
                     "trie_nodes=5 final_states="),
            std::string::npos)
      << err;
  expect_language(got->dfa, kw, "fint", 4);
  {
    // Disabled by presence, even with the empty value: no trie line, same language.
    ScopedEnv disabled{"QUORVEL_DISABLE_FINITE_LITERAL_TRIE_DIRECT", ""};
    ::testing::internal::CaptureStderr();
    auto other = direct(kw);
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(err.find("finite_literal_trie_direct"), std::string::npos) << err;
    expect_language(other->dfa, kw, "fint", 4);
  }
  // One string only (a choice inside a sequence): no trie line.
  ::testing::internal::CaptureStderr();
  auto single = direct(seq({lit("a"), choice({lit("b")})}));
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(err.find("finite_literal_trie_direct"), std::string::npos) << err;
}

TEST(DirectBuildTest, LargeLiteralSet) {
  std::mt19937_64 rng(42);
  std::set<std::string> words;
  while (words.size() < 3000) {
    std::string w;
    for (size_t n = 1 + rng() % 8; n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 4));
    words.insert(w);
  }
  std::vector<Expr> arms;
  for (const auto& w : words) arms.push_back(lit(w));
  const Expr e = seq({lit("<"), choice(std::move(arms)), lit(">")});
  auto got = direct(e);
  ASSERT_TRUE(got.has_value());
  for (const auto& w : words) EXPECT_TRUE(dfa_accepts(got->dfa, bytes_of("<" + w + ">"))) << w;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (size_t n = rng() % 10; n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 5));
    EXPECT_EQ(dfa_accepts(got->dfa, bytes_of("<" + w + ">")), words.contains(w)) << w;
  }
  // Minimized: no more states than the canonical DFA of the NFA path.
  auto via_nfa = compile_expr_via_nfa(e);
  ASSERT_TRUE(via_nfa.has_value());
  EXPECT_EQ(got->dfa.num_states(), via_nfa->num_states());
}

TEST(DirectBuildTest, FiniteLiteralSetLimits) {
  // 64 x 64 = 4096 strings fit; one more arm on one side does not.
  std::vector<Expr> arms64, arms65;
  for (int i = 0; i < 64; ++i) arms64.push_back(lit(std::string(1, static_cast<char>(i))));
  arms65 = arms64;
  arms65.push_back(lit("zz"));
  auto fits = finite_literal_set(seq({choice(arms64), choice(arms64)}));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 4096u);
  EXPECT_EQ((*fits)[1], (std::vector<uint8_t>{0, 1}));  // first item outermost
  EXPECT_FALSE(finite_literal_set(seq({choice(arms65), choice(arms64)})).has_value());
  // 1,048,576 bytes in all.
  EXPECT_TRUE(finite_literal_set(lit(std::string(1048576, 'a'))).has_value());
  EXPECT_FALSE(finite_literal_set(seq({lit(std::string(1048576, 'a')), lit("b")})).has_value());
  EXPECT_FALSE(finite_literal_set(seq({lit("a"), cls("ab")})).has_value());
  auto with_eps = finite_literal_set(Expr::share(choice({Expr::epsilon(), lit("a"), lit("a")})));
  ASSERT_TRUE(with_eps.has_value());
  EXPECT_EQ(with_eps->size(), 3u);  // duplicates kept
}

TEST(DirectBuildTest, OptionalArm) {
  auto got = direct(choice({Expr::epsilon(), lit("x")}));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(dfa_accepts(got->dfa, {}));
  EXPECT_TRUE(dfa_accepts(got->dfa, bytes_of("x")));
  EXPECT_FALSE(dfa_accepts(got->dfa, bytes_of("xx")));
  // Former fault: an arm whose automaton re-enters its start state. Marking
  // state 0 accepting in place would also accept "ab" here. (The literal-and-
  // DFA choice product would take this choice first; it is switched off to
  // reach the optional-arm rule.)
  ScopedEnv no_mixed{"QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", ""};
  auto loop = std::make_shared<const LexerDfa>(make_dfa(2, 1, {{0, 'a', 1}, {1, 'b', 0}}, {{1, 0}}));
  const Expr opt = choice({Expr::dfa(loop), seq({})});
  auto copied = direct(opt);
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(copied->copied);
  expect_language(copied->dfa, opt, "ab", 6);
  // Any other choice declines.
  auto three = direct(choice({Expr::epsilon(), lit("x"), lit("y")}));
  EXPECT_FALSE(three.has_value());
}

TEST(DirectBuildTest, LongBoundedRepeats) {
  EXPECT_FALSE(direct(rep(lit("ab"), 0, 31)).has_value());
  EXPECT_FALSE(direct(rep(lit("ab"), 0, std::nullopt)).has_value());
  // Nullable and non-prefix-free bodies have no layered form.
  EXPECT_FALSE(direct(rep(rep(lit("a"), 0, 1), 0, 40)).has_value());
  EXPECT_FALSE(direct(rep(choice({lit("a"), lit("ab")}), 0, 40)).has_value());
  const Expr r = rep(choice({lit("ab"), lit("c")}), 3, 32);
  auto got = direct(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dfa.group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  expect_language(got->dfa, r, "abc", 7);
  const std::string longest(64, 'c');
  EXPECT_TRUE(dfa_accepts(got->dfa, bytes_of(std::string(32, 'c'))));
  EXPECT_FALSE(dfa_accepts(got->dfa, bytes_of(std::string(33, 'c'))));
  // The body comes from the cache when it holds it.
  SharedSubexprDfaCache cache;
  auto only_c = std::make_shared<const LexerDfa>(make_dfa(2, 1, {{0, 'c', 1}}, {{1, 0}}));
  cache.insert(choice({lit("ab"), lit("c")}), only_c);
  auto cached = direct(r, &cache);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(dfa_accepts(cached->dfa, bytes_of("ababab")));
  EXPECT_TRUE(dfa_accepts(cached->dfa, bytes_of("ccc")));
}

TEST(DirectBuildTest, DfaNodesAreCopied) {
  auto two_groups = std::make_shared<const LexerDfa>(
      make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}}, {{1, 0}, {2, 1}}));
  auto got = direct(Expr::share(Expr::dfa(two_groups)));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->copied);
  EXPECT_TRUE(got->dfa == *two_groups);
  // The direct compile folds the groups into group 0.
  auto compiled = compile_expr_direct(Expr::dfa(two_groups), 0, nullptr);
  ASSERT_TRUE(compiled.has_value() && compiled->has_value());
  EXPECT_EQ((*compiled)->dfa.num_groups(), 1u);
  EXPECT_TRUE(dfa_accepts((*compiled)->dfa, bytes_of("a")));
  EXPECT_TRUE(dfa_accepts((*compiled)->dfa, bytes_of("b")));
  EXPECT_TRUE((*compiled)->recompute_future_groups);
  // Epsilon edges are left to the general path; so is a too deep nesting.
  auto eps = std::make_shared<const LexerDfa>(
      make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}, {{1, 0}}));
  auto declined = compile_expr_direct(Expr::dfa(eps), 0, nullptr);
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
  auto deep = compile_expr_direct(lit("a"), kMaxDirectCompileDepth + 1, nullptr);
  ASSERT_TRUE(deep.has_value());
  EXPECT_FALSE(deep->has_value());
}

TEST(DirectBuildTest, GroupOperationsHaveNoDirectForm) {
  EXPECT_FALSE(direct(Expr::intersect(lit("a"), cls("ab"))).has_value());
  EXPECT_FALSE(direct(Expr::exclude(lit("a"), cls("ab"))).has_value());
  EXPECT_FALSE(direct(seq({lit("x"), rep(cls("ab"), 0, 2), Expr::exclude(lit("a"), lit("b"))}))
                   .has_value());
}

TEST(DirectBuildTest, RandomExpressionsMatchTheReferenceAndTheNfaPath) {
  std::mt19937_64 rng(0xd1ec7);
  int built = 0;
  for (int round = 0; round < 400; ++round) {
    const Expr e = random_expr(rng, 4);
    SCOPED_TRACE(e.debug_string());
    auto got = build_direct_expr_dfa(e, false, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (!got->has_value()) continue;
    ++built;
    expect_language((*got)->dfa, e, "abc", 5);
    auto compiled = compile_expr_direct(e, 0, nullptr);
    ASSERT_TRUE(compiled.has_value());
    if (!compiled->has_value()) continue;
    auto via_nfa = compile_expr_via_nfa(e);
    ASSERT_TRUE(via_nfa.has_value());
    for (const auto& s : all_strings("abc", 5))
      ASSERT_EQ(dfa_accepts((*compiled)->dfa, s), dfa_accepts(*via_nfa, s));
  }
  EXPECT_GT(built, 100);
}

TEST(DirectBuildTest, RandomSequencesOfBoundedRepeats) {
  // Long bounded repeats, framed: exercises the repeat builders inside the
  // sequence case.
  std::mt19937_64 rng(99);
  for (int round = 0; round < 150; ++round) {
    Expr body = random_expr(rng, 2);
    const uint64_t min = rng() % 3;
    const uint64_t max = rng() % 2 ? 32 + rng() % 4 : min + rng() % 4;
    std::vector<Expr> items{rep(std::move(body), min, max)};
    for (size_t n = 1 + rng() % 2; n > 0; --n) items.push_back(random_expr(rng, 2));
    const Expr e = seq(std::move(items));
    SCOPED_TRACE(e.debug_string());
    auto got = build_direct_expr_dfa(e, false, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (got->has_value()) expect_language((*got)->dfa, e, "abc", 6);
  }
}

}  // namespace
}  // namespace quorvel::lexer
