// Tests of the product component builder. The products are checked against
// the reference matcher on every short string: in plain mode each group
// accepts exactly its expression, in direct mode group 0 accepts where the
// visible expression matches, every intersected one matches and no excluded
// one does. Futures are checked against a recompute (exact in direct mode,
// never missing a reachable acceptance otherwise). Then the component
// cache's sharing, the choice of the special paths (seen in their profile
// lines), serial == parallel, and the exact profile texts.
#include "quorvel/lexer/product_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepts;
using test_support::random_expr;
using test_support::ref_matches;
using test_support::ScopedEnv;

std::string text(const std::vector<uint8_t>& s) { return std::string(s.begin(), s.end()); }

ProductBuild build(std::span<const Expr> exprs, uint64_t visible,
                   const LexerDfa::GroupRelation& exclusions = {},
                   const LexerDfa::GroupRelation& intersections = {}, bool structural = false,
                   bool serial_small = false) {
  auto r = build_product_components(exprs, std::nullopt, visible, exclusions, intersections,
                                    structural, serial_small, false);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  return std::move(*r);
}

// Every true strict future is present (exact when `exact`).
void expect_futures(const LexerDfa& dfa, bool exact) {
  LexerDfa strict = dfa.clone();
  strict.recompute_future_groups();
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    for (uint32_t g = 0; g < dfa.num_groups(); ++g) {
      const bool want = strict.state(s).possible_future_group_ids.contains(g);
      const bool have = dfa.state(s).possible_future_group_ids.contains(g);
      if (exact) {
        EXPECT_EQ(have, want) << "state " << s << " group " << g;
      } else if (want) {
        EXPECT_TRUE(have) << "state " << s << " group " << g;
      }
    }
  }
}

TEST(ProductBuilder, SeveralTerminalsEachAcceptTheirOwnLanguage) {
  std::mt19937_64 rng(11);
  const auto strings = all_strings("abc", 5);
  for (int round = 0; round < 25; ++round) {
    std::vector<Expr> exprs;
    for (size_t n = 2 + rng() % 3; n > 0; --n) exprs.push_back(random_expr(rng, 2));
    // Sometimes a repeated group, so that sharing is exercised too.
    if (rng() % 3 == 0) exprs.push_back(exprs[0]);
    SCOPED_TRACE("round " + std::to_string(round));
    ProductBuild b = build(exprs, exprs.size());
    ASSERT_FALSE(b.direct_single_visible_group);
    ASSERT_EQ(b.dfa.num_groups(), exprs.size());
    for (const auto& s : strings) {
      for (uint32_t g = 0; g < exprs.size(); ++g) {
        ASSERT_EQ(dfa_accepts(b.dfa, s, g), ref_matches(exprs[g], s))
            << "group " << g << " on \"" << text(s) << "\": " << exprs[g].debug_string();
      }
    }
    expect_futures(b.dfa, /*exact=*/false);
  }
}

struct RelationCase {
  const char* name;
  LexerDfa::GroupRelation exclusions;
  LexerDfa::GroupRelation intersections;
};

TEST(ProductBuilder, DirectModeAppliesIntersectionsAndExclusions) {
  const std::vector<RelationCase> cases = {
      {"intersect_one", {}, {{0, {1}}}},
      {"intersect_two", {}, {{0, {1, 2}}}},
      {"exclude_one", {{0, {1}}}, {}},
      {"exclude_two", {{0, {1, 2}}}, {}},
      {"exclude_and_intersect", {{0, {1}}}, {{0, {2}}}},
  };
  std::mt19937_64 rng(5);
  const auto strings = all_strings("abc", 5);
  for (const RelationCase& c : cases) {
    for (int round = 0; round < 15; ++round) {
      std::vector<Expr> exprs;
      for (int i = 0; i < 3; ++i) exprs.push_back(random_expr(rng, 2));
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      ProductBuild b = build(exprs, 1, c.exclusions, c.intersections);
      ASSERT_TRUE(b.direct_single_visible_group);
      ASSERT_EQ(b.dfa.num_groups(), 1u);
      for (const auto& s : strings) {
        bool want = ref_matches(exprs[0], s);
        if (auto it = c.intersections.find(0); it != c.intersections.end()) {
          for (uint32_t g : it->second) want = want && ref_matches(exprs[g], s);
        }
        if (auto it = c.exclusions.find(0); it != c.exclusions.end()) {
          for (uint32_t g : it->second) want = want && !ref_matches(exprs[g], s);
        }
        ASSERT_EQ(dfa_accepts(b.dfa, s, 0), want) << "\"" << text(s) << "\"";
      }
      expect_futures(b.dfa, /*exact=*/true);
    }
  }
}

// The special paths announce themselves in their profile lines.
std::string build_with_timing(std::span<const Expr> exprs, uint64_t visible,
                              const LexerDfa::GroupRelation& intersections, LexerDfa* out) {
  ScopedEnv timing("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  ProductBuild b = build(exprs, visible, {}, intersections);
  std::string err = ::testing::internal::GetCapturedStderr();
  *out = std::move(b.dfa);
  return err;
}

TEST(ProductBuilder, TwoDfaComponentsTakeTheDenseIntersection) {
  // (a|b)*c and a(a|b|c)*: neither a byte-set sequence nor a bounded repeat.
  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  U8Set abc = ab;
  abc.insert('c');
  const std::vector<Expr> exprs = {
      Expr::raw_seq({Expr::repeat(Expr::byte_class(ab), 0, std::nullopt), Expr::bytes("c")}),
      Expr::raw_seq({Expr::bytes("a"), Expr::repeat(Expr::byte_class(abc), 0, std::nullopt)})};
  LexerDfa dfa;
  const std::string err = build_with_timing(exprs, 1, {{0, {1}}}, &dfa);
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] dense_binary_intersection "), std::string::npos)
      << err;
  EXPECT_NE(err.find("direct_single_visible_group=true"), std::string::npos) << err;
  for (const auto& s : all_strings("abc", 6)) {
    ASSERT_EQ(dfa_accepts(dfa, s, 0), ref_matches(exprs[0], s) && ref_matches(exprs[1], s))
        << text(s);
  }
  expect_futures(dfa, true);
}

TEST(ProductBuilder, FiniteSideAndBoundedRepeatTakeTheSparseIntersection) {
  for (bool swapped : {false, true}) {
    std::vector<Expr> exprs = {
        Expr::raw_choice({Expr::bytes("ab"), Expr::bytes("abab"), Expr::bytes("aba")}),
        Expr::repeat(Expr::bytes("ab"), 2, 3)};
    if (swapped) std::swap(exprs[0], exprs[1]);
    LexerDfa dfa;
    const std::string err = build_with_timing(exprs, 1, {{0, {1}}}, &dfa);
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] sparse_virtual_repeat_finite_intersection "
                       "repeat_component=" +
                       std::string(swapped ? "0" : "1")),
              std::string::npos)
        << err;
    for (const auto& s : all_strings("ab", 7)) {
      ASSERT_EQ(dfa_accepts(dfa, s, 0), ref_matches(exprs[0], s) && ref_matches(exprs[1], s))
          << text(s);
    }
    expect_futures(dfa, true);
  }
}

TEST(ProductBuilder, TwoIntersectedGroupsUseTheGeneralProduct) {
  const std::vector<Expr> exprs = {Expr::raw_choice({Expr::bytes("ab"), Expr::bytes("abab")}),
                                   Expr::repeat(Expr::bytes("ab"), 1, 3),
                                   Expr::repeat(Expr::bytes("ab"), 2, 2)};
  LexerDfa dfa;
  const std::string err = build_with_timing(exprs, 1, {{0, {1, 2}}}, &dfa);
  EXPECT_EQ(err.find("sparse_virtual_repeat_finite_intersection"), std::string::npos);
  EXPECT_EQ(err.find("dense_binary_intersection"), std::string::npos);
  EXPECT_NE(err.find("product_phases groups=3 coordinates=3"), std::string::npos) << err;
  EXPECT_EQ(dfa.num_groups(), 1u);
  for (const auto& s : all_strings("ab", 7)) {
    ASSERT_EQ(dfa_accepts(dfa, s, 0), text(s) == "abab") << text(s);
  }
}

TEST(ProductBuilder, ComponentCacheSharesEqualExpressions) {
  const Expr x = Expr::raw_choice({Expr::bytes("ab"), Expr::repeat(Expr::bytes("c"), 1, std::nullopt)});
  const Expr y = Expr::bytes("abc");
  const std::vector<Expr> exprs = {x, Expr::share(x), y, x};
  auto cache = compile_product_component_cache(exprs, true, false, true);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->cache_hits, 2u);
  EXPECT_EQ(cache->distinct_index, (std::vector<uint64_t>{0, 0, 1, 0}));
  ASSERT_EQ(cache->components.size(), 4u);
  EXPECT_EQ(cache->components[0].dfa, cache->components[1].dfa);  // one compile, shared
  EXPECT_EQ(cache->components[0].dfa, cache->components[3].dfa);
  EXPECT_TRUE(cache->components[2].is_byte_set_sequence());
  ASSERT_TRUE(cache->profiles.has_value());
  ASSERT_EQ(cache->profiles->size(), 2u);
  EXPECT_EQ((*cache->profiles)[0].first_group_index, 0u);
  EXPECT_EQ((*cache->profiles)[0].uses, 3u);
  EXPECT_EQ((*cache->profiles)[1].first_group_index, 2u);
  EXPECT_EQ((*cache->profiles)[1].uses, 1u);
  // Without detail no profiles.
  auto quiet = compile_product_component_cache(exprs, false, false, true);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->profiles.has_value());
}

TEST(ProductBuilder, ComponentKindsFollowTheExpressionShape) {
  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  const std::vector<Expr> exprs = {
      Expr::raw_seq({Expr::bytes("x"), Expr::byte_class(ab)}),      // byte sets
      Expr::repeat(Expr::bytes("ab"), 1, 5),                        // virtual repeat
      Expr::repeat(Expr::bytes("a"), 0, std::nullopt),              // DFA
      Expr::repeat(Expr::repeat(Expr::bytes("a"), 0, std::nullopt), 0, 3),  // body not prefix-free
  };
  auto cache = compile_product_component_cache(exprs, false, false, true);
  ASSERT_TRUE(cache.has_value());
  EXPECT_TRUE(cache->components[0].is_byte_set_sequence());
  EXPECT_EQ(cache->components[0].length, 2u);
  EXPECT_TRUE(cache->components[1].is_virtual_repeat());
  EXPECT_EQ(cache->components[1].min, 1u);
  EXPECT_EQ(cache->components[1].max, 5u);
  EXPECT_EQ(cache->components[2].tag, ProductComponent::Tag::kDfa);
  EXPECT_EQ(cache->components[3].tag, ProductComponent::Tag::kDfa);
  // The compile flag makes DFA components tag 1.
  auto flagged = compile_product_component_cache(exprs, false, true, true);
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(flagged->components[2].tag, ProductComponent::Tag::kCompiledDfa);
}

TEST(ProductBuilder, RepeatBodyReenteringItsStartStaysExact) {
  // Body (a*b): its start state loops on a. As a virtual repeat the start
  // must not count as an iteration boundary after "a".
  const Expr body = Expr::raw_seq({Expr::repeat(Expr::bytes("a"), 0, std::nullopt), Expr::bytes("b")});
  const std::vector<Expr> exprs = {Expr::repeat(body, 0, 3),
                                   Expr::repeat(Expr::byte_class(U8Set::from_bytes("ab")), 0, 6)};
  auto cache = compile_product_component_cache(exprs, false, false, true);
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE(cache->components[0].is_virtual_repeat());
  ProductBuild b = build(exprs, 2);
  for (const auto& s : all_strings("ab", 7)) {
    ASSERT_EQ(dfa_accepts(b.dfa, s, 0), ref_matches(exprs[0], s)) << text(s);
    ASSERT_EQ(dfa_accepts(b.dfa, s, 1), ref_matches(exprs[1], s)) << text(s);
  }
  // The same through the sparse intersection.
  const std::vector<Expr> finite = {Expr::raw_choice({Expr::bytes("a"), Expr::bytes("ab"), Expr::bytes("aab"), Expr::bytes("")}),
                                    Expr::repeat(body, 0, 3)};
  ProductBuild d = build(finite, 1, {}, {{0, {1}}});
  for (const auto& s : all_strings("ab", 5)) {
    ASSERT_EQ(dfa_accepts(d.dfa, s, 0), ref_matches(finite[0], s) && ref_matches(finite[1], s))
        << text(s);
  }
}

TEST(ProductBuilder, SerialAndParallelGiveTheSameProduct) {
  std::mt19937_64 rng(99);
  std::vector<Expr> exprs;
  for (int i = 0; i < 40; ++i) exprs.push_back(random_expr(rng, 2));
  for (int i = 0; i < 5; ++i) exprs.push_back(exprs[static_cast<size_t>(i) * 3]);
  auto serial_cache = compile_product_component_cache(exprs, false, false, true);
  auto parallel_cache = compile_product_component_cache(exprs, false, false, false);
  ASSERT_TRUE(serial_cache.has_value() && parallel_cache.has_value());
  EXPECT_EQ(serial_cache->distinct_index, parallel_cache->distinct_index);
  for (size_t g = 0; g < exprs.size(); ++g) {
    const ProductComponent& a = serial_cache->components[g];
    const ProductComponent& b = parallel_cache->components[g];
    ASSERT_EQ(a.tag, b.tag);
    if (a.dfa) {
      EXPECT_EQ(*a.dfa, *b.dfa) << g;
    }
  }
  // 12 groups keeps the product small enough to compare quickly.
  std::span<const Expr> some(exprs.data(), 12);
  ProductBuild s = build(some, some.size(), {}, {}, false, true);
  ProductBuild p = build(some, some.size(), {}, {}, false, false);
  EXPECT_EQ(s.dfa, p.dfa);
}

TEST(ProductBuilder, SharedCoordinatesUnlessTraced) {
  const Expr x = Expr::raw_choice({Expr::bytes("ab"), Expr::repeat(Expr::bytes("c"), 1, std::nullopt)});
  const std::vector<Expr> exprs = {x, x};
  for (bool trace : {false, true}) {
    ScopedEnv timing("QUORVEL_PROFILE_TOKENIZER_TIMING", "");
    ScopedEnv t("QUORVEL_PROFILE_TOKENIZER_TRACE", trace ? "1" : nullptr);
    ::testing::internal::CaptureStderr();
    ProductBuild b = build(exprs, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] product_component_cache groups=2 "
                       "unique_components=1 cache_hits=1\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(trace ? "product_phases groups=2 coordinates=2 "
                             : "product_phases groups=2 coordinates=1 "),
              std::string::npos)
        << err;
    for (const auto& s : all_strings("abc", 4)) {
      ASSERT_EQ(dfa_accepts(b.dfa, s, 0), ref_matches(x, s));
      ASSERT_EQ(dfa_accepts(b.dfa, s, 1), ref_matches(x, s));
    }
  }
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ProductBuilder, RankLinesStopAtTwentyUnlessTraced) {
  std::vector<Expr> exprs;
  for (int i = 0; i < 21; ++i) {
    // Finite and distinct, so that the product stays small.
    exprs.push_back(Expr::raw_choice(
        {Expr::bytes(std::string(static_cast<size_t>(i) + 1, 'a')), Expr::bytes("b")}));
  }
  const std::string omitted =
      "[quorvel/profile][tokenizer/component-rank] omitted=1 set "
      "QUORVEL_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output\n";
  {
    ScopedEnv d("QUORVEL_PROFILE_TOKENIZER_DETAIL", "0");
    ::testing::internal::CaptureStderr();
    (void)build(exprs, exprs.size());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[quorvel/profile][tokenizer/component-rank] rank="), 20u) << err;
    EXPECT_EQ(count_of(err, omitted), 1u) << err;
    EXPECT_NE(err.find("[quorvel/profile][tokenizer] product_components groups=21 "
                       "unique_components=21 cache_hits=0 compile_components_ms="),
              std::string::npos);
  }
  {
    ScopedEnv t("QUORVEL_PROFILE_TOKENIZER_TRACE", "");
    ::testing::internal::CaptureStderr();
    (void)build(std::span<const Expr>(exprs.data(), 21), 21);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[quorvel/profile][tokenizer/component-rank] rank="), 21u);
    EXPECT_EQ(count_of(err, "omitted="), 0u);
  }
}

TEST(ProductBuilder, RankLineSuffixUsesLabelsWhileTheyLast) {
  const std::vector<Expr> exprs = {Expr::repeat(Expr::bytes("a"), 1, std::nullopt),
                                   Expr::repeat(Expr::bytes("b"), 1, std::nullopt)};
  const std::vector<ComponentProfileLabel> labels = {{"NUM", "visible", false}};
  ScopedEnv d("QUORVEL_PROFILE_TOKENIZER_DETAIL", "");
  ::testing::internal::CaptureStderr();
  auto r = build_product_components(exprs, std::span<const ComponentProfileLabel>(labels), 2, {},
                                    {}, false, true, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(err.find(" name=NUM origin=visible shared=false expr=" +
                     truncate_profile_label(exprs[0]) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("first_group_index=1 "), std::string::npos);
  // Group 1 has no label: the expression alone.
  const size_t at = err.find("first_group_index=1 ");
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_EQ(line.find("name="), std::string::npos) << line;
  EXPECT_NE(line.find(" expr=" + truncate_profile_label(exprs[1])), std::string::npos) << line;
}

TEST(ProductBuilder, ProfileLineTexts) {
  ProductPhaseTimes t;
  t.groups = 3;
  t.coordinates = 2;
  t.classes = 5;
  t.direct_single_visible_group = true;
  t.component_compile_ms = 1.5;
  t.equivalence_classes_ms = 0.0004;
  t.class_transition_ms = 2.0;
  t.product_state_expand_ms = 10.25;
  t.direct_future_ms = 0.0;
  t.byte_expand_ms = 3.1415;
  EXPECT_EQ(product_phases_line(t),
            "[quorvel/profile][tokenizer] product_phases groups=3 coordinates=2 classes=5 "
            "direct_single_visible_group=true component_compile_ms=1.500 "
            "equivalence_classes_ms=0.000 class_transition_ms=2.000 "
            "product_state_expand_ms=10.250 direct_future_ms=0.000 byte_expand_ms=3.142");

  ComponentProfile p{4, 2, 0.25, 7, 9};
  const ComponentProfileLabel label{"ID", "internal_exclusion", true};
  const Expr e = Expr::bytes("x");
  EXPECT_EQ(component_rank_line(1, 3, p, &label, e),
            "[quorvel/profile][tokenizer/component-rank] rank=1 unique_index=3 "
            "first_group_index=4 uses=2 states=7 transitions=9 compile_ms=0.250 name=ID "
            "origin=internal_exclusion shared=true expr=U8Seq([120])");
  // An expression text longer than 80 bytes is cut to 77 bytes and "...".
  const Expr longer = Expr::bytes(std::string(30, 'a'));
  const std::string full = longer.debug_string();
  ASSERT_GT(full.size(), 80u);
  const std::string line = component_rank_line(2, 0, p, nullptr, longer);
  EXPECT_EQ(line.substr(line.find(" expr=")), " expr=" + full.substr(0, 77) + "...");
}

}  // namespace
}  // namespace quorvel::lexer
