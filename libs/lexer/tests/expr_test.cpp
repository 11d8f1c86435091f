// Terminal expression tree: the smart constructors' flattening rules,
// normalization, nullability, last bytes, equality and copying, checked on
// hand-built trees against their debug forms.
#include "quorvel/lexer/expr.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view members) { return Expr::byte_class(U8Set::from_bytes(members)); }
Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }
std::vector<Expr> list(std::initializer_list<Expr> items) { return std::vector<Expr>(items); }

// A DFA accepting "a" from state 0 (state 1 accepts group 0); optionally
// with an epsilon edge from state 0 to state 1, and optionally accepting
// at state 0 as well.
std::shared_ptr<const LexerDfa> small_dfa(bool epsilon, bool start_accepts = false) {
  auto dfa = std::make_shared<LexerDfa>(2);
  dfa->set_num_groups(1);
  dfa->set_transition(0, 'a', 1);
  dfa->set_state_groups(1, BitSet::from_indices(1, {0}), BitSet::from_indices(1, {0}));
  if (start_accepts) {
    dfa->set_state_groups(0, BitSet::from_indices(1, {0}), BitSet::from_indices(1, {0}));
  }
  if (epsilon) dfa->add_epsilon(0, 1);
  return dfa;
}

struct DebugCase {
  std::string name;
  Expr actual;
  std::string expected;
};

void check_debug_cases(std::vector<DebugCase> cases) {
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.debug_string(), c.expected);
  }
}

TEST(ExprDebugForm, NamesVariantsAndFields) {
  std::vector<DebugCase> cases;
  cases.push_back({"literal", lit("ab"), "U8Seq([97, 98])"});
  cases.push_back({"empty literal", lit(""), "U8Seq([])"});
  cases.push_back({"class", cls("ab"), "U8Class(U8Set([97, 98]))"});
  cases.push_back({"dfa", Expr::dfa(small_dfa(false)), "DFA { .. }"});
  cases.push_back({"intersect", Expr::intersect(lit("a"), Expr::epsilon()),
                   "Intersect { expr: U8Seq([97]), intersect: Epsilon }"});
  cases.push_back({"exclude", Expr::exclude(lit("a"), lit("b")),
                   "Exclude { expr: U8Seq([97]), exclude: U8Seq([98]) }"});
  cases.push_back({"repeat unbounded", star(lit("a")),
                   "Repeat { expr: U8Seq([97]), min: 0, max: None }"});
  cases.push_back({"repeat bounded", Expr::repeat(lit("a"), 2, 3),
                   "Repeat { expr: U8Seq([97]), min: 2, max: Some(3) }"});
  cases.push_back({"seq and choice", Expr::raw_seq(list({Expr::raw_choice({}), lit("a")})),
                   "Seq([Choice([]), U8Seq([97])])"});
  cases.push_back({"shared", Expr::share(Expr::epsilon()), "Shared(Epsilon)"});
  check_debug_cases(std::move(cases));
}

TEST(ExprSmartConstructors, SeqFlattening) {
  std::vector<DebugCase> cases;
  cases.push_back({"empty list", Expr::seq({}), "Epsilon"});
  cases.push_back({"epsilons only", Expr::seq(list({Expr::epsilon(), Expr::epsilon()})),
                   "Epsilon"});
  cases.push_back({"literals and a one-member class merge",
                   Expr::seq(list({lit("ab"), cls("c"), lit("d")})), "U8Seq([97, 98, 99, 100])"});
  cases.push_back({"lone one-member class", Expr::seq(list({cls("x")})), "U8Seq([120])"});
  cases.push_back(
      {"one level spliced",
       Expr::seq(list({star(lit("a")), Expr::raw_seq(list({star(lit("b")),
                                                            Expr::raw_seq(list({star(lit("c"))}))}))})),
       "Seq([Repeat { expr: U8Seq([97]), min: 0, max: None }, Repeat { expr: U8Seq([98]), min: 0, "
       "max: None }, Seq([Repeat { expr: U8Seq([99]), min: 0, max: None }])])"});
  cases.push_back({"empty literal vanishes after a literal",
                   Expr::seq(list({lit("a"), lit(""), star(lit("b"))})),
                   "Seq([U8Seq([97]), Repeat { expr: U8Seq([98]), min: 0, max: None }])"});
  cases.push_back({"empty literal stays first",
                   Expr::seq(list({lit(""), star(lit("b"))})),
                   "Seq([U8Seq([]), Repeat { expr: U8Seq([98]), min: 0, max: None }])"});
  cases.push_back({"shared not looked through",
                   Expr::seq(list({lit("a"), Expr::share(lit("b"))})),
                   "Seq([U8Seq([97]), Shared(U8Seq([98]))])"});
  cases.push_back({"two-member class kept", Expr::seq(list({lit("a"), cls("bc")})),
                   "Seq([U8Seq([97]), U8Class(U8Set([98, 99]))])"});
  check_debug_cases(std::move(cases));
}

TEST(ExprSmartConstructors, ChoiceFlattening) {
  const Expr a = star(lit("a"));
  const Expr b = star(lit("b"));
  const Expr c = star(lit("c"));
  const Expr d = star(lit("d"));
  auto rep = [](char ch) {
    return "Repeat { expr: U8Seq([" + std::to_string(static_cast<int>(ch)) +
           "]), min: 0, max: None }";
  };
  std::vector<DebugCase> cases;
  cases.push_back({"two literals", Expr::choice(list({lit("a"), lit("b")})),
                   "U8Class(U8Set([97, 98]))"});
  cases.push_back({"one literal unchanged", Expr::choice(list({lit("a")})), "U8Seq([97])"});
  cases.push_back({"empty class vanishes", Expr::choice(list({cls(""), lit("ab")})),
                   "U8Seq([97, 98])"});
  cases.push_back({"lone empty class", Expr::choice(list({cls("")})), "U8Class(U8Set([]))"});
  cases.push_back({"empty list", Expr::choice({}), "Choice([])"});
  cases.push_back({"nested spliced in reverse",
                   Expr::choice(list({a, Expr::raw_choice(list({b, c})), d})),
                   "Choice([" + rep('d') + ", " + rep('c') + ", " + rep('b') + ", " + rep('a') +
                       "])"});
  cases.push_back({"byte alternatives go last",
                   Expr::choice(list({lit("x"), a, Expr::raw_choice(list({b, c})), d})),
                   "Choice([" + rep('d') + ", " + rep('c') + ", " + rep('b') + ", " + rep('a') +
                       ", U8Class(U8Set([120]))])"});
  cases.push_back({"duplicates kept", Expr::choice(list({a, a})),
                   "Choice([" + rep('a') + ", " + rep('a') + "])"});
  check_debug_cases(std::move(cases));
}

TEST(ExprNormalize, RebuildsThroughSmartConstructors) {
  std::vector<DebugCase> cases;
  cases.push_back({"repeat 0..0", Expr::normalize(Expr::repeat(lit("a"), 0, 0)), "Epsilon"});
  cases.push_back({"repeat 1..1 is the normalized body",
                   Expr::normalize(Expr::repeat(Expr::raw_seq(list({lit("a"), lit("b")})), 1, 1)),
                   "U8Seq([97, 98])"});
  cases.push_back({"repeat 0..inf stays", Expr::normalize(star(lit("a"))),
                   "Repeat { expr: U8Seq([97]), min: 0, max: None }"});
  cases.push_back({"nested seq and choice",
                   Expr::normalize(Expr::raw_seq(
                       list({lit("a"), Expr::raw_choice(list({lit("b"), lit("c")})),
                             Expr::raw_seq(list({lit("d"), Expr::epsilon()}))}))),
                   "Seq([U8Seq([97]), U8Class(U8Set([98, 99])), U8Seq([100])])"});
  cases.push_back({"inside exclude",
                   Expr::normalize(Expr::exclude(Expr::raw_seq(list({lit("a"), lit("b")})),
                                                 Expr::raw_choice(list({lit("a")})))),
                   "Exclude { expr: U8Seq([97, 98]), exclude: U8Seq([97]) }"});
  cases.push_back({"inside shared",
                   Expr::normalize(Expr::share(Expr::raw_seq(list({lit("a"), lit("b")})))),
                   "Shared(U8Seq([97, 98]))"});
  check_debug_cases(std::move(cases));
}

TEST(ExprNormalize, SharedTargetsBecomeDistinct) {
  auto target = std::make_shared<const Expr>(Expr::raw_seq(list({lit("a"), lit("b")})));
  Expr tree = Expr::raw_seq(list({Expr::shared(target), star(lit("c")), Expr::shared(target)}));
  const Expr normalized = Expr::normalize(std::move(tree));
  const auto& items = normalized.as<Expr::Seq>()->items;
  ASSERT_EQ(items.size(), 3u);
  const auto* first = items[0].as<Expr::Shared>();
  const auto* last = items[2].as<Expr::Shared>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_NE(first->target.get(), last->target.get());
  EXPECT_NE(first->target.get(), target.get());
  EXPECT_TRUE(items[0].eq(items[2]));
  // The original target is left as it was.
  EXPECT_EQ(target->debug_string(), "Seq([U8Seq([97]), U8Seq([98])])");
}

TEST(ExprAnalysis, Nullability) {
  struct Case {
    std::string name;
    Expr e;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({"empty literal", lit(""), true});
  cases.push_back({"literal", lit("a"), false});
  cases.push_back({"class", cls(""), false});
  cases.push_back({"dfa", Expr::dfa(small_dfa(false)), false});
  cases.push_back({"accepting dfa", Expr::dfa(small_dfa(false, true)), true});
  cases.push_back({"intersect", Expr::intersect(star(lit("a")), lit("")), true});
  cases.push_back({"intersect one side", Expr::intersect(star(lit("a")), lit("a")), false});
  cases.push_back({"empty seq", Expr::raw_seq({}), true});
  cases.push_back({"seq", Expr::raw_seq(list({star(lit("a")), lit("b")})), false});
  cases.push_back({"empty choice", Expr::raw_choice({}), false});
  cases.push_back({"choice", Expr::raw_choice(list({lit("a"), Expr::epsilon()})), true});
  cases.push_back({"exclude nullable", Expr::exclude(star(lit("a")), lit("a")), true});
  cases.push_back({"exclude excludes empty", Expr::exclude(star(lit("a")), lit("")), false});
  cases.push_back({"repeat min 0", Expr::repeat(lit("a"), 0, 3), true});
  cases.push_back({"repeat min 2", Expr::repeat(lit("a"), 2, std::nullopt), false});
  cases.push_back({"repeat nullable body", Expr::repeat(lit(""), 2, std::nullopt), true});
  cases.push_back({"shared", Expr::share(Expr::epsilon()), true});
  cases.push_back({"epsilon", Expr::epsilon(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.is_nullable(), c.nullable);
  }
}

TEST(ExprAnalysis, LastBytes) {
  struct Case {
    std::string name;
    Expr e;
    U8Set bytes;
    bool nullable;
  };
  const U8Set none;
  std::vector<Case> cases;
  cases.push_back({"seq with starred tail",
                   Expr::raw_seq(list({lit("ab"), star(lit("c"))})), U8Set::from_bytes("bc"),
                   false});
  cases.push_back({"seq of star only", Expr::raw_seq(list({star(lit("c"))})),
                   U8Set::from_bytes("c"), true});
  cases.push_back({"empty seq", Expr::raw_seq({}), none, true});
  cases.push_back({"empty choice", Expr::choice({}), none, false});
  cases.push_back({"choice", Expr::raw_choice(list({lit("ab"), lit("")})),
                   U8Set::from_bytes("b"), true});
  cases.push_back({"empty literal", lit(""), none, true});
  cases.push_back({"class", cls("xy"), U8Set::from_bytes("xy"), false});
  cases.push_back({"dfa", Expr::dfa(small_dfa(false)), U8Set::from_bytes("a"), false});
  cases.push_back({"dfa with epsilon", Expr::dfa(small_dfa(true)), U8Set::full(), true});
  cases.push_back({"intersect", Expr::intersect(cls("ab"), cls("bc")), U8Set::from_bytes("b"),
                   false});
  cases.push_back({"exclude keeps expr bytes", Expr::exclude(cls("ab"), lit("a")),
                   U8Set::from_bytes("ab"), false});
  cases.push_back({"exclude of nullable", Expr::exclude(star(lit("a")), lit("")),
                   U8Set::from_bytes("a"), false});
  cases.push_back({"repeat max 0", Expr::repeat(lit("a"), 3, 0), none, true});
  cases.push_back({"repeat min 2", Expr::repeat(lit("a"), 2, std::nullopt),
                   U8Set::from_bytes("a"), false});
  cases.push_back({"shared chain", Expr::share(Expr::share(lit("ab"))), U8Set::from_bytes("b"),
                   false});
  cases.push_back({"epsilon", Expr::epsilon(), none, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.last_bytes(), (LastBytes{c.bytes, c.nullable}));
  }
}

TEST(ExprEquality, StructuralRules) {
  auto dfa = small_dfa(false);
  struct Case {
    std::string name;
    Expr a;
    Expr b;
    bool equal;
  };
  std::vector<Case> cases;
  cases.push_back({"max present vs absent", Expr::repeat(lit("a"), 0, 0),
                   Expr::repeat(lit("a"), 0, std::nullopt), false});
  cases.push_back({"shared vs its target", Expr::share(lit("x")), lit("x"), false});
  cases.push_back({"shared over equal copies", Expr::share(lit("x")), Expr::share(lit("x")),
                   true});
  cases.push_back({"same dfa", Expr::dfa(dfa), Expr::dfa(dfa), true});
  cases.push_back({"equal dfas", Expr::dfa(small_dfa(false)), Expr::dfa(small_dfa(false)), true});
  cases.push_back({"different dfas", Expr::dfa(small_dfa(false)), Expr::dfa(small_dfa(true)),
                   false});
  cases.push_back({"seq lengths", Expr::raw_seq(list({lit("a")})),
                   Expr::raw_seq(list({lit("a"), lit("a")})), false});
  cases.push_back({"seq vs choice", Expr::raw_seq(list({lit("a")})),
                   Expr::raw_choice(list({lit("a")})), false});
  cases.push_back({"exclude operand order", Expr::exclude(lit("a"), lit("b")),
                   Expr::exclude(lit("b"), lit("a")), false});
  cases.push_back({"intersect equal", Expr::intersect(lit("a"), cls("ab")),
                   Expr::intersect(lit("a"), cls("ab")), true});
  cases.push_back({"classes", cls("ab"), cls("ba"), true});
  cases.push_back({"epsilons", Expr::epsilon(), Expr::epsilon(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.eq(c.b), c.equal);
    EXPECT_EQ(c.b.eq(c.a), c.equal);
  }
}

TEST(ExprEquality, CloneCopiesOwnedNodesAndSharesLeaves) {
  auto dfa = small_dfa(false);
  auto target = std::make_shared<const Expr>(lit("t"));
  const Expr original = Expr::raw_seq(list({Expr::dfa(dfa), Expr::shared(target), lit("a")}));
  const Expr copy = original.clone();
  EXPECT_TRUE(copy.eq(original));
  const auto& a = original.as<Expr::Seq>()->items;
  const auto& b = copy.as<Expr::Seq>()->items;
  EXPECT_NE(&a[2], &b[2]);
  EXPECT_EQ(a[0].as<Expr::Dfa>()->dfa.get(), b[0].as<Expr::Dfa>()->dfa.get());
  EXPECT_EQ(b[1].as<Expr::Shared>()->target.get(), target.get());
}

TEST(ExprEquality, DeepRightChainsCompareWithoutRecursion) {
  // Intersect and Exclude chains leaning right are walked by the loop.
  constexpr int kDepth = 200000;
  auto chain = [] {
    Expr e = lit("z");
    for (int i = 0; i < kDepth; ++i) e = Expr::exclude(lit("a"), std::move(e));
    return e;
  };
  Expr a = chain();
  Expr b = chain();
  EXPECT_TRUE(a.eq(b));
  EXPECT_EQ(a.hash(uint64_t{0}), b.hash(uint64_t{0}));
  // Release iteratively: the default destructor would recurse per level.
  for (Expr* e : {&a, &b}) {
    while (auto* x = std::get_if<Expr::Exclude>(&e->node())) {
      Expr next = std::move(*x->exclude);
      *e = std::move(next);
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
