// Expression simplification: structural clean-up, the literal-choice
// shortcut, Shared handling with and without a replacement map, the three
// intersection rules (including where they must not apply), and a
// differential check that random expressions keep their language.
#include "quorvel/lexer/expr_simplify.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using ::quorvel::test_support::cls;
using ::quorvel::test_support::lit;
using ::quorvel::test_support::random_expr;
using ::quorvel::test_support::ref_matches;
using ::quorvel::test_support::rep;
using ::quorvel::test_support::seq;
using testing::all_strings;

Expr empty_language() { return Expr::byte_class(U8Set{}); }

struct Case {
  const char* name;
  Expr in;
  Expr out;
};

TEST(ExprSimplifyTest, Cases) {
  const Expr x = lit("x"), y = lit("y");
  // E: prefix-free, cannot start with ';' or ','.
  const Expr e = seq({cls("ab"), lit("c")});
  const Case cases[] = {
      // Structure.
      {"seq_splices_and_drops_epsilon", seq({Expr::epsilon(), seq({x, y}), Expr::epsilon()}),
       seq({x, y})},
      {"seq_of_epsilons", seq({Expr::epsilon(), seq({})}), Expr::epsilon()},
      {"seq_single_item", seq({Expr::epsilon(), x}), x},
      {"seq_keeps_empty_literal", seq({lit(""), x}), seq({lit(""), x})},
      {"shared_unwrapped", Expr::share(seq({x, Expr::epsilon()})), x},
      {"repeat_body", rep(seq({x}), 1, 2), rep(x, 1, 2)},
      {"exclude_operands", Expr::exclude(seq({x}), seq({y})), Expr::exclude(x, y)},
      // Rule B: single-byte bodies.
      {"byte_sets_meet", Expr::intersect(rep(x, 2, 5), rep(cls("xyz"), 3, 9)),
       rep(cls("x"), 3, 5)},
      {"byte_sets_disjoint_zero_min", Expr::intersect(rep(lit("a"), 0, 3), rep(lit("b"), 0, 4)),
       Expr::epsilon()},
      {"byte_sets_disjoint", Expr::intersect(rep(lit("a"), 1, 3), rep(lit("b"), 0, 4)),
       empty_language()},
      {"byte_sets_bounds_cross", Expr::intersect(rep(lit("a"), 5, 6), rep(lit("a"), 1, 3)),
       empty_language()},
      // Rule A: equal frames.
      {"frames_meet",
       Expr::intersect(seq({lit("ab"), rep(e, 0, 5000), lit(";")}),
                       seq({lit("ab"), rep(e, 10, 20), lit(";")})),
       seq({lit("ab"), rep(e, 10, 20), lit(";")})},
      {"frames_different_suffix",
       Expr::intersect(seq({lit("ab"), rep(e, 0, 5000), lit(";")}),
                       seq({lit("ab"), rep(e, 10, 20), lit(",")})),
       empty_language()},
      {"frames_suffix_can_continue_body",
       Expr::intersect(seq({lit("ab"), rep(cls("a;"), 0, 5000), lit(";")}),
                       seq({lit("ab"), rep(cls("a;"), 10, 20), lit(";")})),
       Expr::intersect(seq({lit("ab"), rep(cls("a;"), 0, 5000), lit(";")}),
                       seq({lit("ab"), rep(cls("a;"), 10, 20), lit(";")}))},
      // Rule C: equal prefix-free bodies.
      {"bodies_meet", Expr::intersect(rep(e, 1, 5000), rep(e, 0, 9000)), rep(e, 1, 5000)},
      {"bodies_both_zero_min", Expr::intersect(rep(e, 0, 5000), rep(e, 0, 9000)),
       Expr::intersect(rep(e, 0, 5000), rep(e, 0, 9000))},
      {"bodies_short_bounds", Expr::intersect(rep(e, 1, 50), rep(e, 2, 90)),
       Expr::intersect(rep(e, 1, 50), rep(e, 2, 90))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr got = simplify(c.in.clone());
    EXPECT_EQ(got, c.out) << got.debug_string();
  }
}

TEST(ExprSimplifyTest, LiteralChoiceShortcutAt64Arms) {
  for (size_t n : {63u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<Expr> arms;
    for (size_t i = 0; i < n; ++i) {
      std::string s = "k" + std::to_string(i);
      arms.push_back(i == 0 ? Expr::share(lit(s)) : lit(s));
    }
    const Expr in = Expr::raw_choice(arms);
    const Expr got = simplify(in.clone());
    if (n == 64) {
      EXPECT_EQ(got, in);  // untouched, Shared arm still wrapped
    } else {
      EXPECT_NE(got, in);  // factored by the choice simplification
      for (const auto& s : {"k0", "k62", "k63", "k", "x1"})
        EXPECT_EQ(ref_matches(got, testing::bytes_of(s)), ref_matches(in, testing::bytes_of(s)));
    }
  }
}

TEST(ExprSimplifyTest, SharedReplacementMap) {
  auto target = std::make_shared<const Expr>(seq({lit("a"), Expr::epsilon()}));
  auto mapped = std::make_shared<const Expr>(lit("a"));
  SharedReplacementMap map{{target.get(), mapped}};
  const Expr in = seq({Expr::shared(target), lit("b")});
  const Expr with = simplify(in.clone(), &map);
  ASSERT_EQ(with.kind(), ExprKind::kSeq);
  const Expr& first = with.as<Expr::Seq>()->items[0];
  ASSERT_EQ(first.kind(), ExprKind::kShared);
  EXPECT_EQ(first.as<Expr::Shared>()->target.get(), mapped.get());
  // Without a map (or an empty one) the copy is unshared.
  SharedReplacementMap none;
  EXPECT_EQ(simplify(in.clone(), &none), seq({lit("a"), lit("b")}));
  EXPECT_EQ(simplify(in.clone()), seq({lit("a"), lit("b")}));
}

bool has_group_op_node(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kIntersect:
    case ExprKind::kExclude:
      return true;
    case ExprKind::kSeq:
      for (const Expr& x : e.as<Expr::Seq>()->items)
        if (has_group_op_node(x)) return true;
      return false;
    case ExprKind::kChoice:
      for (const Expr& x : e.as<Expr::Choice>()->items)
        if (has_group_op_node(x)) return true;
      return false;
    case ExprKind::kRepeat:
      return has_group_op_node(*e.as<Expr::Repeat>()->expr);
    case ExprKind::kShared:
      return has_group_op_node(*e.as<Expr::Shared>()->target);
    default:
      return false;
  }
}

TEST(ExprSimplifyTest, RandomExpressionsKeepTheirLanguage) {
  std::mt19937_64 rng(20261217);
  const auto strings = all_strings("abc", 5);
  for (int iter = 0; iter < 300; ++iter) {
    const Expr e = random_expr(rng, 4);
    const Expr s = simplify(e.clone());
    ASSERT_FALSE(has_group_op_node(s));
    for (const auto& in : strings)
      ASSERT_EQ(ref_matches(s, in), ref_matches(e, in)) << e.debug_string() << "\n"
                                                        << s.debug_string();
  }
}

TEST(ExprSimplifyTest, IntersectionRulesKeepTheLanguage) {
  // Top-level intersections of repeats: the rewritten form must accept
  // exactly the words both sides accept.
  std::mt19937_64 rng(7);
  const Expr bodies[] = {lit("a"), cls("ab"), Expr::raw_choice({lit("a"), lit("b")}),
                         seq({cls("ab"), lit("c")})};
  const auto strings = all_strings("abc;", 7);
  for (int iter = 0; iter < 200; ++iter) {
    const Expr& b1 = bodies[rng() % 4];
    const Expr& b2 = rng() % 2 ? b1 : bodies[rng() % 4];
    const uint64_t a1 = rng() % 3, a2 = rng() % 3;
    const uint64_t m1 = rng() % 3 == 0 ? 5000 : a1 + rng() % 4;
    const uint64_t m2 = rng() % 3 == 0 ? 4096 : a2 + rng() % 4;
    const Expr l = rep(b1.clone(), a1, m1);
    const Expr r = rep(b2.clone(), a2, m2);
    const Expr s = simplify(Expr::intersect(l.clone(), r.clone()));
    if (s.kind() == ExprKind::kIntersect) continue;
    for (const auto& in : strings)
      ASSERT_EQ(ref_matches(s, in), ref_matches(l, in) && ref_matches(r, in))
          << l.debug_string() << " & " << r.debug_string() << " -> " << s.debug_string();
  }
}

}  // namespace
}  // namespace quorvel::lexer
