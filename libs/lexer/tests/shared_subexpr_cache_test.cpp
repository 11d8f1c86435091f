// Shared sub-expression cache: which automata may stand in for a repeat body
// (prefix-free, not nullable), cache hits and misses, large bounded repeat
// recognisers, the literal-framed repeat estimate, and the scan that shares
// frequent large sub-expressions without changing any terminal's language.
#include "quorvel/lexer/shared_subexpr_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::choice;
using ::quorvel::test_support::cls;
using ::quorvel::test_support::lit;
using ::quorvel::test_support::ref_matches;
using ::quorvel::test_support::rep;
using test_support::ScopedEnv;
using ::quorvel::test_support::seq;
using testing::all_strings;
using testing::Edge;
using testing::make_dfa;

// ---- is_prefix_free -----------------------------------------------------------

TEST(SharedSubexprCacheTest, PrefixFreeCases) {
  struct Case {
    const char* name;
    LexerDfa dfa;
    bool prefix_free;
  };
  std::vector<Case> cases;
  cases.push_back({"no_states", LexerDfa(), true});
  cases.push_back({"accepts_nothing", make_dfa(2, 1, {{0, 'a', 1}}), true});
  cases.push_back({"accepts_empty", make_dfa(1, 1, {}, {{0, 0}}), false});
  // {a, b}: both words end in states without moves.
  cases.push_back({"two_words", make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, 0}}), true});
  // {a, ab}: a is a proper prefix of ab.
  cases.push_back(
      {"word_and_extension", make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, 0}, {2, 0}}), false});
  // {a} plus a move from the accepting state into a dead end: still prefix-free.
  cases.push_back({"move_into_dead_state", make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, 0}}),
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_prefix_free(c.dfa), c.prefix_free);
  }
}

// ---- SharedSubexprDfaCache::get --------------------------------------------------

TEST(SharedSubexprCacheTest, GetHitsByStructureAndFollowsShared) {
  SharedSubexprDfaCache cache;
  auto stored = std::make_shared<const LexerDfa>(make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}}));
  cache.insert(seq({lit("a"), cls("bc")}), stored);
  // An equal expression built separately, behind a Shared wrapper: a hit,
  // the very automaton stored (not a recompile of the expression).
  auto hit = SharedSubexprDfaCache::get(Expr::share(seq({lit("a"), cls("bc")})), &cache);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->get(), stored.get());
  // find() itself does not look through Shared.
  EXPECT_EQ(cache.find(Expr::share(seq({lit("a"), cls("bc")}))), nullptr);
}

TEST(SharedSubexprCacheTest, GetMissCompilesOnlyUsableBodies) {
  SharedSubexprDfaCache cache;
  cache.insert(lit("zz"), std::make_shared<const LexerDfa>(make_dfa(1, 1, {})));
  struct Case {
    const char* name;
    Expr body;
    bool usable;
  };
  const Case cases[] = {
      {"literal", lit("ab"), true},
      {"class_choice", choice({lit("ab"), lit("c")}), true},
      {"nullable", rep(lit("a"), 0, 1), false},
      {"word_is_prefix_of_other", choice({lit("a"), lit("ab")}), false},
      {"open_repeat", rep(lit("a"), 1, std::nullopt), false},
      {"group_operation", Expr::intersect(lit("a"), cls("ab")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const SharedSubexprDfaCache* cp : {static_cast<const SharedSubexprDfaCache*>(nullptr),
                                            static_cast<const SharedSubexprDfaCache*>(&cache)}) {
      auto got = SharedSubexprDfaCache::get(c.body, cp);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got != nullptr, c.usable);
      if (*got == nullptr) continue;
      // The miss compiled the body itself: same language.
      for (const auto& s : all_strings("abc", 4))
        EXPECT_EQ(testing::dfa_accepts(**got, s), ref_matches(c.body, s));
    }
  }
  // The cache was only read.
  EXPECT_EQ(cache.size(), 1u);
}

// ---- Large bounded repeats ----------------------------------------------------------

TEST(SharedSubexprCacheTest, LargeBoundedRepeatDetection) {
  EXPECT_FALSE(has_large_bounded_repeat(rep(lit("a"), 0, 4095)));
  EXPECT_TRUE(has_large_bounded_repeat(rep(lit("a"), 0, 4096)));
  EXPECT_FALSE(has_large_bounded_repeat(rep(lit("a"), 5000, std::nullopt)));
  EXPECT_TRUE(has_large_bounded_repeat(
      seq({lit("x"), Expr::share(Expr::exclude(lit("y"), rep(rep(lit("a"), 0, 9000), 0, 2)))})));
  EXPECT_FALSE(has_large_bounded_repeat(Expr::dfa(std::make_shared<const LexerDfa>(make_dfa(1, 1, {})))));
}

TEST(SharedSubexprCacheTest, LargeBoundedRepeatConditions) {
  auto got = large_bounded_repeat(rep(cls("ab"), 3, 5000), 4096);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->min, 3u);
  EXPECT_EQ((*got)->max, 5000u);
  EXPECT_EQ((*got)->body->num_states(), 2u);
  // Below the threshold; then, with threshold 0: max below min; nullable body;
  // body holding a large repeat itself; bounds past u32.
  auto below = large_bounded_repeat(rep(cls("ab"), 0, 4095), 4096);
  ASSERT_TRUE(below.has_value());
  EXPECT_FALSE(below->has_value());
  const Expr refused[] = {rep(cls("ab"), 7, 6),
                          rep(rep(lit("a"), 0, 1), 0, 5000),
                          rep(seq({lit("a"), rep(lit("b"), 0, 4096)}), 0, 5000),
                          rep(lit("a"), 0, uint64_t{1} << 32)};
  for (const Expr& e : refused) {
    auto r = large_bounded_repeat(e, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << e.debug_string();
  }
  // Threshold 0 still requires max >= min; max == min is fine.
  auto equal = large_bounded_repeat(rep(lit("a"), 4, 4), 0);
  ASSERT_TRUE(equal.has_value());
  EXPECT_TRUE(equal->has_value());
}

TEST(SharedSubexprCacheTest, LargeBoundedRepeatPlanAndIntersection) {
  auto plan = large_bounded_repeat_plan(Expr::share(rep(cls("ab"), 0, 5000)));
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ((*plan)->alphabet, U8Set::from_bytes("ab"));
  EXPECT_EQ((*plan)->repeat.body.get(), (*plan)->second.body.get());
  // An empty alphabet (a choice of nothing) gives none even when the body is usable.
  auto none = large_bounded_repeat_plan(rep(Expr::raw_choice({}), 0, 5000));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto meet = large_bounded_repeat_intersection(
      Expr::intersect(rep(cls("ab"), 0, 5000), rep(cls("bc"), 0, 10)));
  ASSERT_TRUE(meet.has_value() && meet->has_value());
  EXPECT_EQ((*meet)->alphabet, U8Set::from_bytes("b"));
  EXPECT_EQ((*meet)->right.max, 10u);
  const Expr refused[] = {
      Expr::intersect(rep(cls("ab"), 0, 100), rep(cls("bc"), 0, 10)),   // neither large
      Expr::intersect(rep(cls("ab"), 1, 5000), rep(cls("bc"), 0, 10)),  // min not 0
      Expr::intersect(rep(cls("ab"), 0, 5000), rep(cls("cd"), 0, 10)),  // disjoint alphabets
      rep(cls("ab"), 0, 5000),                                           // no intersection
  };
  for (const Expr& e : refused) {
    auto r = large_bounded_repeat_intersection(e);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << e.debug_string();
  }
}

TEST(SharedSubexprCacheTest, RepeatSequenceStateEstimate) {
  // "ab", [xy]{1,5}, ";": 2 + 1 + 6 layers x 2 body states.
  const Expr framed = seq({lit("ab"), rep(cls("xy"), 1, 5), lit(";")});
  auto est = repeat_sequence_state_estimate(framed);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(*est, std::optional<uint64_t>(15));
  // No suffix: none.
  auto none = repeat_sequence_state_estimate(seq({lit("ab"), rep(cls("xy"), 1, 5)}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The maximum over nested nodes: the bigger frame wins wherever it sits.
  const Expr bigger = seq({rep(cls("xy"), 0, 99), lit(";")});  // 1 + 100 * 2
  auto mx = max_repeat_sequence_state_estimate(
      choice({framed.clone(), Expr::share(rep(bigger.clone(), 0, 3)), lit("q")}));
  ASSERT_TRUE(mx.has_value());
  EXPECT_EQ(*mx, std::optional<uint64_t>(201));
  auto nothing = max_repeat_sequence_state_estimate(lit("q"));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// ---- The scan ---------------------------------------------------------------------------

// Counts Dfa nodes anywhere in the tree.
size_t dfa_nodes(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kDfa:
      return 1;
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const auto& items = e.kind() == ExprKind::kSeq ? e.as<Expr::Seq>()->items
                                                     : e.as<Expr::Choice>()->items;
      size_t n = 0;
      for (const Expr& x : items) n += dfa_nodes(x);
      return n;
    }
    case ExprKind::kRepeat:
      return dfa_nodes(*e.as<Expr::Repeat>()->expr);
    case ExprKind::kShared:
      return dfa_nodes(*e.as<Expr::Shared>()->target);
    default:
      return 0;
  }
}

// A sub-expression of exactly 7 census nodes (a Seq of six classes).
Expr big_sub(char base) {
  std::vector<Expr> items;
  for (int i = 0; i < 6; ++i) items.push_back(cls(std::string{static_cast<char>(base + i % 3)}));
  return seq(std::move(items));
}

struct ScanEnv {
  ScopedEnv force{"QUORVEL_FORCE_SHARED_SUBEXPR_DFA_CACHE", ""};
  ScopedEnv disable{"QUORVEL_DISABLE_SHARED_SUBEXPR_DFA_CACHE", std::nullopt};
  ScopedEnv min_size{"QUORVEL_SHARED_SUBEXPR_MIN_SIZE", "+7"};
  ScopedEnv min_occ{"QUORVEL_SHARED_SUBEXPR_MIN_OCCURRENCES", std::nullopt};
  ScopedEnv total{"QUORVEL_SHARED_SUBEXPR_MIN_TOTAL_SIZE", std::nullopt};
};

void expect_same_language(std::span<const Expr> before, std::span<const Expr> after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i)
    for (const auto& s : all_strings("abcx", 7))
      ASSERT_EQ(ref_matches(before[i], s), ref_matches(after[i], s)) << i;
}

TEST(SharedSubexprCacheTest, ScanSharesFrequentSubexpressionsOnly) {
  ScanEnv env;
  for (size_t occurrences : {11u, 12u}) {
    SCOPED_TRACE(occurrences);
    std::vector<Expr> terminals;
    for (size_t i = 0; i < occurrences; ++i)
      terminals.push_back(seq({lit(std::string(1 + i % 2, 'x')), big_sub('a')}));
    auto out = build_shared_subexpr_dfa_cache(terminals);
    ASSERT_TRUE(out.has_value());
    if (occurrences == 11) {
      EXPECT_FALSE(out->has_value());
      continue;
    }
    ASSERT_TRUE(out->has_value());
    size_t shared = 0;
    for (const Expr& t : **out) shared += dfa_nodes(t);
    EXPECT_EQ(shared, occurrences);
    expect_same_language(terminals, **out);
  }
}

TEST(SharedSubexprCacheTest, ScanChoosesOutermostAndStillSharesInnerElsewhere) {
  ScanEnv env;
  // A = Seq[x, B, B] holds B twice; A occurs 12 times, B also 12 times alone.
  const Expr b = big_sub('a');
  const Expr a = seq({lit("x"), b.clone(), b.clone()});
  std::vector<Expr> terminals;
  for (int i = 0; i < 12; ++i) terminals.push_back(a.clone());
  for (int i = 0; i < 12; ++i)
    terminals.push_back(choice({b.clone(), lit(std::string(i + 1, 'c'))}));
  auto out = build_shared_subexpr_dfa_cache(terminals);
  ASSERT_TRUE(out.has_value() && out->has_value());
  for (int i = 0; i < 12; ++i) {
    // A became one Dfa node (B inside it was not substituted separately).
    EXPECT_EQ((**out)[i].kind(), ExprKind::kDfa);
    EXPECT_EQ(dfa_nodes((**out)[12 + i]), 1u);
  }
  // Every A occurrence shares one automaton.
  EXPECT_EQ((**out)[0].as<Expr::Dfa>()->dfa.get(), (**out)[11].as<Expr::Dfa>()->dfa.get());
  expect_same_language(terminals, **out);
}

TEST(SharedSubexprCacheTest, ScanSwitches) {
  std::vector<Expr> terminals;
  for (int i = 0; i < 12; ++i) terminals.push_back(big_sub('a'));
  {
    ScanEnv env;
    ScopedEnv off{"QUORVEL_DISABLE_SHARED_SUBEXPR_DFA_CACHE", "0"};  // presence counts
    auto out = build_shared_subexpr_dfa_cache(terminals);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
  }
  {
    // Not forced: 12 * 7 nodes is far below the default total of 40000.
    ScanEnv env;
    ScopedEnv unforced{"QUORVEL_FORCE_SHARED_SUBEXPR_DFA_CACHE", std::nullopt};
    auto out = build_shared_subexpr_dfa_cache(terminals);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    // ... but a total minimum of 50 lets it run.
    ScopedEnv total{"QUORVEL_SHARED_SUBEXPR_MIN_TOTAL_SIZE", "50"};
    out = build_shared_subexpr_dfa_cache(terminals);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->has_value());
  }
  {
    // A minimum size of "1" means the default 80: nothing is that large.
    ScanEnv env;
    ScopedEnv one{"QUORVEL_SHARED_SUBEXPR_MIN_SIZE", "1"};
    auto out = build_shared_subexpr_dfa_cache(terminals);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
  }
  {
    // Large bounded repeats are never shared.
    ScanEnv env;
    std::vector<Expr> big;
    for (int i = 0; i < 12; ++i) big.push_back(seq({big_sub('a'), rep(lit("a"), 0, 4096)}));
    auto out = build_shared_subexpr_dfa_cache(big);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->has_value());  // the inner big_sub is still shared
    for (const Expr& t : **out) EXPECT_EQ(t.kind(), ExprKind::kSeq);
  }
}

TEST(SharedSubexprCacheTest, SubstituteOutermostFirst) {
  SharedSubexprDfaCache cache;
  auto outer = std::make_shared<const LexerDfa>(make_dfa(1, 1, {}));
  auto inner = std::make_shared<const LexerDfa>(make_dfa(1, 1, {}));
  const Expr in = seq({lit("a"), lit("b")});
  const Expr out = choice({in.clone(), lit("c")});
  cache.insert(out.clone(), outer);
  cache.insert(in.clone(), inner);
  const Expr top = seq({out.clone(), rep(in.clone(), 0, 2), Expr::share(lit("q"))});
  const Expr got = substitute_cached_subexpr_dfas(top, cache);
  const auto& items = got.as<Expr::Seq>()->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].as<Expr::Dfa>()->dfa.get(), outer.get());
  EXPECT_EQ(items[1].as<Expr::Repeat>()->expr->as<Expr::Dfa>()->dfa.get(), inner.get());
  // An untouched Shared node keeps its target.
  EXPECT_EQ(items[2].as<Expr::Shared>()->target.get(),
            top.as<Expr::Seq>()->items[2].as<Expr::Shared>()->target.get());
}

}  // namespace
}  // namespace quorvel::lexer
