#include "quorvel/grammar/expression_simplification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::lit;
using testing::opt;
using testing::plus;
using testing::range;
using testing::ref;
using testing::seq;
using testing::star;

GrammarExpr void_() { return GrammarExpr::choice({}); }
GrammarExpr empty() { return GrammarExpr::empty(); }

struct Case {
  std::string name;
  GrammarExpr input;
  GrammarExpr expected;
};

TEST(ExpressionSimplificationTest, CaseTable) {
  std::vector<Case> cases;
  cases.push_back({"empty item dropped", seq({empty(), lit("a")}), lit("a")});
  cases.push_back({"void in sequence", seq({lit("a"), void_(), lit("b")}), void_()});
  cases.push_back({"nested sequence spliced", seq({lit("a"), seq({lit("b"), ref("X")})}),
                   seq({lit("a"), lit("b"), ref("X")})});
  cases.push_back({"empty sequence", seq({}), empty()});
  cases.push_back({"choice flattened, void dropped", alt({lit("a"), alt({lit("b"), lit("c")}), void_()}),
                   alt({lit("a"), lit("b"), lit("c")})});
  cases.push_back({"choice of empty", alt({empty()}), empty()});
  cases.push_back({"equal alternatives kept", alt({lit("a"), lit("a")}), alt({lit("a"), lit("a")})});
  cases.push_back({"star of plus", star(plus(ref("x"))), star(ref("x"))});
  cases.push_back({"plus of optional", plus(opt(ref("x"))), star(ref("x"))});
  cases.push_back({"plus of plus", plus(plus(ref("x"))), plus(ref("x"))});
  cases.push_back({"optional of star", opt(star(ref("x"))), star(ref("x"))});
  cases.push_back({"optional of optional", opt(opt(ref("x"))), opt(ref("x"))});
  cases.push_back({"optional of range", opt(range(ref("x"), 2, 3)), opt(range(ref("x"), 2, 3))});
  cases.push_back({"range 1..1", range(ref("x"), 1, 1), ref("x")});
  cases.push_back({"range 0..1", range(ref("x"), 0, 1), opt(ref("x"))});
  cases.push_back({"range 0..0", range(ref("x"), 0, 0), empty()});
  cases.push_back({"range 0.. stays", range(ref("x"), 0, std::nullopt), range(ref("x"), 0, std::nullopt)});
  cases.push_back({"plus of void", plus(void_()), void_()});
  cases.push_back({"star of void", star(void_()), empty()});
  cases.push_back({"star of empty", star(empty()), empty()});
  cases.push_back({"range of void min 1", range(void_(), 1, 4), void_()});
  cases.push_back({"range of void min 0", range(void_(), 0, 4), empty()});
  cases.push_back({"group blocks", GrammarExpr::group(seq({lit("a")})), GrammarExpr::group(seq({lit("a")}))});
  cases.push_back({"subtract sides", GrammarExpr::subtract(seq({lit("a")}), alt({lit("b")})),
                   GrammarExpr::subtract(lit("a"), lit("b"))});
  for (Case& c : cases) {
    EXPECT_EQ(simplify_grammar_expr(c.input), c.expected) << c.name;
  }
}

TEST(ExpressionSimplificationTest, SimplifyOptional) {
  EXPECT_EQ(simplify_optional(void_()), empty());
  EXPECT_EQ(simplify_optional(plus(ref("x"))), star(ref("x")));
  EXPECT_EQ(simplify_optional(seq({ref("x")})), opt(ref("x")));
}

TEST(ExpressionSimplificationTest, NamedRulesKeepTheirLanguage) {
  NamedGrammar g = testing::grammar_of(
      seq({alt({lit("a"), seq({empty(), lit("b")})}), star(plus(ref("T"))), range(lit("c"), 0, 1)}),
      {testing::terminal("T", seq({lit("d"), empty()}))});
  NamedGrammar simplified = g;
  simplify_named_rules(simplified);
  ASSERT_EQ(simplified.rules.size(), 2u);
  EXPECT_EQ(simplified.rules[1].expr, lit("d"));
  EXPECT_NE(simplified.rules[0].expr, g.rules[0].expr);
  EXPECT_EQ(testing::reference_language(simplified, "abcd", 5),
            testing::reference_language(g, "abcd", 5));
}

TEST(ExpressionSimplificationTest, VeryDeepInputDoesNotExhaustTheStack) {
  GrammarExpr e = lit("x");
  for (int i = 0; i < 200000; ++i) {
    std::vector<GrammarExpr> items;
    items.push_back(std::move(e));
    e = GrammarExpr::sequence(std::move(items));
  }
  GrammarExpr s = simplify_grammar_expr(std::move(e));
  EXPECT_GT(s.node_count(), 0u);
}

}  // namespace
}  // namespace quorvel::grammar
