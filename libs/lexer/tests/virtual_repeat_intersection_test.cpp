// Tests of the sparse virtual repeat finite intersection: the language of
// the built DFA against the reference matcher (finite side AND repeat) on
// every short string, the table of edge cases, futures against a recompute,
// and the fatal texts for coordinates of the wrong kinds.
#include "quorvel/lexer/virtual_repeat_intersection.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepts;
using test_support::ref_matches;

std::shared_ptr<const LexerDfa> compiled(const Expr& e) {
  auto r = compile_expr_via_nfa(e);
  EXPECT_TRUE(r.has_value());
  return std::make_shared<const LexerDfa>(std::move(*r));
}

struct Built {
  LexerDfa dfa;
  std::vector<ProductComponent> coords;
};

Built intersect(const ProductComponent& finite, const ProductComponent& repeat,
                uint32_t repeat_index) {
  Built b;
  b.coords = repeat_index == 1 ? std::vector<ProductComponent>{finite, repeat}
                               : std::vector<ProductComponent>{repeat, finite};
  const ByteClassPartition classes = product_byte_classes(b.coords);
  const std::vector<ComponentClassRows> rows = component_class_rows(b.coords, classes);
  b.dfa = sparse_virtual_repeat_finite_intersection(b.coords, rows, classes.class_members,
                                                    repeat_index, false);
  return b;
}

void expect_language(const LexerDfa& dfa, const Expr& finite, const Expr& repeat,
                     std::string_view alphabet, size_t max_len) {
  for (const auto& s : all_strings(alphabet, max_len)) {
    const bool want = ref_matches(finite, s) && ref_matches(repeat, s);
    ASSERT_EQ(dfa_accepts(dfa, s), want) << std::string(s.begin(), s.end());
  }
  // Futures: strict "accepts after at least one more byte".
  LexerDfa again = dfa.clone();
  again.recompute_future_groups();
  for (uint32_t st = 0; st < dfa.num_states(); ++st) {
    EXPECT_EQ(dfa.state(st).possible_future_group_ids.contains(0),
              again.state(st).possible_future_group_ids.contains(0))
        << "state " << st;
  }
}

TEST(SparseVirtualRepeatIntersection, OnlyTwoIterationsOfAbAccepted) {
  // F = {ab, abab}; R = (ab){2,3}: only "abab" is in both.
  const Expr f = Expr::raw_choice({Expr::bytes("ab"), Expr::bytes("abab")});
  const Expr r = Expr::repeat(Expr::bytes("ab"), 2, 3);
  for (uint32_t ri : {0u, 1u}) {
    Built b = intersect(ProductComponent::from_dfa(compiled(f)),
                        ProductComponent::virtual_repeat(2, 3, compiled(Expr::bytes("ab"))), ri);
    expect_language(b.dfa, f, r, "ab", 7);
    EXPECT_TRUE(dfa_accepts(b.dfa, {'a', 'b', 'a', 'b'}));
  }
}

TEST(SparseVirtualRepeatIntersection, MinZeroAndNullableFiniteAcceptsAtStart) {
  const Expr f = Expr::raw_choice({Expr::epsilon(), Expr::bytes("c")});
  const Expr r = Expr::repeat(Expr::bytes("c"), 0, 4);
  Built b = intersect(ProductComponent::from_dfa(compiled(f)),
                      ProductComponent::virtual_repeat(0, 4, compiled(Expr::bytes("c"))), 1);
  EXPECT_TRUE(b.dfa.state(0).finalizers.contains(0));
  expect_language(b.dfa, f, r, "c", 5);
}

TEST(SparseVirtualRepeatIntersection, ByteSetSequenceAsFiniteSide) {
  // F = [ab][ab][ab][ab] as a byte-set sequence; R = (a|bb){1,3}.
  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  const Expr f = Expr::raw_seq({Expr::byte_class(ab), Expr::byte_class(ab), Expr::byte_class(ab),
                                Expr::byte_class(ab)});
  const Expr body = Expr::raw_choice({Expr::bytes("a"), Expr::bytes("bb")});
  const Expr r = Expr::repeat(body, 1, 3);
  Built b = intersect(ProductComponent::byte_set_sequence({ab, ab, ab, ab}),
                      ProductComponent::virtual_repeat(1, 3, compiled(body)), 1);
  expect_language(b.dfa, f, r, "ab", 6);
}

TEST(SparseVirtualRepeatIntersection, FiniteSideWithoutMoveOnAClassCutsIt) {
  // F = "aa" | "ab"; R = (a|b|c){0,5}: F has no move on c at all.
  const Expr f = Expr::raw_choice({Expr::bytes("aa"), Expr::bytes("ab")});
  U8Set abc;
  for (char c : {'a', 'b', 'c'}) abc.insert(static_cast<uint8_t>(c));
  const Expr body = Expr::byte_class(abc);
  const Expr r = Expr::repeat(body, 0, 5);
  Built b = intersect(ProductComponent::from_dfa(compiled(f)),
                      ProductComponent::virtual_repeat(0, 5, compiled(body)), 1);
  expect_language(b.dfa, f, r, "abc", 4);
  EXPECT_FALSE(b.dfa.transition(0, 'c').has_value());
}

TEST(SparseVirtualRepeatIntersection, RandomFiniteSidesAgainstReference) {
  std::mt19937_64 rng(7);
  const std::vector<Expr> bodies = {
      Expr::bytes("ab"), Expr::raw_choice({Expr::bytes("a"), Expr::bytes("bc")}),
      Expr::raw_seq({Expr::bytes("c"), Expr::raw_choice({Expr::bytes("a"), Expr::bytes("b")})})};
  for (int round = 0; round < 30; ++round) {
    // A finite side: a choice of up to five literals of length <= 5.
    std::vector<Expr> arms;
    for (size_t n = 1 + rng() % 5; n > 0; --n) {
      std::string s;
      for (size_t k = rng() % 6; k > 0; --k) s.push_back(static_cast<char>('a' + rng() % 3));
      arms.push_back(Expr::bytes(s));
    }
    const Expr f = Expr::raw_choice(std::move(arms));
    const Expr& body = bodies[rng() % bodies.size()];
    const uint32_t min = static_cast<uint32_t>(rng() % 3);
    const uint32_t max = min + static_cast<uint32_t>(rng() % 3);
    const Expr r = Expr::repeat(body, min, max);
    Built b = intersect(ProductComponent::from_dfa(compiled(f)),
                        ProductComponent::virtual_repeat(min, max, compiled(body)),
                        static_cast<uint32_t>(rng() % 2));
    SCOPED_TRACE(f.debug_string() + " & " + r.debug_string());
    expect_language(b.dfa, f, r, "abc", 6);
  }
}

TEST(SparseVirtualRepeatIntersection, WrongKindsAreFatal) {
  const auto f = ProductComponent::from_dfa(compiled(Expr::bytes("ab")));
  const auto r = ProductComponent::virtual_repeat(1, 2, compiled(Expr::bytes("ab")));
  const std::vector<ProductComponent> two_dfas{f, f};
  const ByteClassPartition classes = product_byte_classes(two_dfas);
  const auto rows = component_class_rows(two_dfas, classes);
  try {
    (void)sparse_virtual_repeat_finite_intersection(two_dfas, rows, classes.class_members, 1,
                                                    false);
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "identified virtual repeat component must expose an exact class row");
  }
  // Rows of the finite side that do not fit it.
  const std::vector<ProductComponent> coords{f, r};
  const ByteClassPartition c2 = product_byte_classes(coords);
  auto rows2 = component_class_rows(coords, c2);
  rows2[0].kind = ClassRowsKind::kByteSetSequence;
  try {
    (void)sparse_virtual_repeat_finite_intersection(coords, rows2, c2.class_members, 1, false);
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "finite intersection component must expose an exact class row");
  }
}

}  // namespace
}  // namespace quorvel::lexer
