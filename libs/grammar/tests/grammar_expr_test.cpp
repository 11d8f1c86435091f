// GrammarExpr value semantics (deep copy, moves, destruction at any depth),
// structural equality and hashing, node_count, and the NamedGrammar queries.
#include "quorvel/grammar/grammar_expr.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::grammar {
namespace {

using E = GrammarExpr;

std::shared_ptr<const lexer::LexerDfa> make_dfa_ab() {
  auto dfa = std::make_shared<lexer::LexerDfa>(2);
  dfa->set_num_groups(1);
  dfa->set_transition(0, 'a', 1);
  dfa->set_transition(0, 'b', 1);
  dfa->set_state_groups(1, base::BitSet::from_indices(1, {0}), base::BitSet(1));
  return dfa;
}

ExprNFA small_nfa(const std::string& label) {
  ExprNFA b = ExprNFA::create();
  const auto s1 = b.add_state();
  b.add_transition(0, E::literal(label), s1);
  b.nfa.states[s1].is_accepting = true;
  return std::move(b).finish();
}

// One value of every variant, pairwise different.
std::vector<E> one_of_each() {
  std::vector<E> v;
  v.push_back(E::ref("a"));
  v.push_back(E::group(E::ref("a")));
  v.push_back(E::sequence({E::ref("a"), E::literal("x")}));
  v.push_back(E::choice({E::ref("a"), E::literal("x")}));
  v.push_back(E::empty());
  v.push_back(E::subtract(E::ref("a"), E::literal("x")));
  v.push_back(E::intersect(E::ref("a"), E::literal("x")));
  v.push_back(E::repeat(E::ref("a"), Quantifier::one_or_more()));
  v.push_back(E::literal("x"));
  v.push_back(E::token(7));
  v.push_back(E::char_class("a-z", false, true));
  v.push_back(E::regex("a+"));
  v.push_back(E::dfa(make_dfa_ab()));
  v.push_back(E::any_byte());
  std::vector<std::pair<E, std::optional<Quantifier>>> items;
  items.emplace_back(E::ref("a"), std::nullopt);
  items.emplace_back(E::ref("b"), Quantifier::optional());
  v.push_back(E::separated_sequence(std::move(items), E::literal(","), true));
  v.push_back(E::expr_nfa(small_nfa("x")));
  return v;
}

TEST(GrammarExprTest, KindsFollowDeclarationOrder) {
  const std::vector<E> all = one_of_each();
  ASSERT_EQ(all.size(), kGrammarExprVariantCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all[i].kind()), i) << all[i].debug_string();
  }
}

TEST(GrammarExprTest, EveryVariantEqualsItsCopyAndDiffersFromTheOthers) {
  const std::vector<E> all = one_of_each();
  const std::vector<E> again = one_of_each();  // built separately
  for (std::size_t i = 0; i < all.size(); ++i) {
    const E copy = all[i];
    EXPECT_EQ(copy, all[i]) << i;
    EXPECT_EQ(again[i], all[i]) << i;
    EXPECT_EQ(again[i].fx_hash(), all[i].fx_hash()) << i;
    for (std::size_t j = 0; j < all.size(); ++j) {
      if (i != j) {
        EXPECT_NE(all[i], all[j]) << i << " vs " << j;
      }
    }
  }
}

// Pairs that differ in exactly one payload field.
TEST(GrammarExprTest, EachFieldTakesPartInEquality) {
  struct Case {
    const char* what;
    E a;
    E b;
  };
  std::vector<Case> cases;
  cases.push_back({"ref name", E::ref("a"), E::ref("b")});
  cases.push_back({"group child", E::group(E::ref("a")), E::group(E::ref("b"))});
  cases.push_back({"sequence length", E::sequence({E::ref("a")}),
                   E::sequence({E::ref("a"), E::ref("a")})});
  cases.push_back({"sequence order", E::sequence({E::ref("a"), E::ref("b")}),
                   E::sequence({E::ref("b"), E::ref("a")})});
  cases.push_back({"empty sequence vs Empty", E::sequence({}), E::empty()});
  cases.push_back({"choice item", E::choice({E::ref("a")}), E::choice({E::ref("b")})});
  cases.push_back({"subtract right", E::subtract(E::ref("a"), E::ref("b")),
                   E::subtract(E::ref("a"), E::ref("c"))});
  cases.push_back({"subtract vs intersect", E::subtract(E::ref("a"), E::ref("b")),
                   E::intersect(E::ref("a"), E::ref("b"))});
  cases.push_back({"repeat quantifier", E::repeat(E::ref("a"), Quantifier::optional()),
                   E::repeat(E::ref("a"), Quantifier::range(0, 1))});
  cases.push_back({"range max", E::repeat(E::ref("a"), Quantifier::range(1, 3)),
                   E::repeat(E::ref("a"), Quantifier::range(1, std::nullopt))});
  cases.push_back({"range min", E::repeat(E::ref("a"), Quantifier::range(1, 3)),
                   E::repeat(E::ref("a"), Quantifier::range(2, 3))});
  cases.push_back({"literal bytes", E::literal(std::string("a\0", 2)), E::literal("a")});
  cases.push_back({"token id", E::token(1), E::token(2)});
  cases.push_back({"class text", E::char_class("a", false, false), E::char_class("b", false, false)});
  cases.push_back({"class negated", E::char_class("a", false, false), E::char_class("a", true, false)});
  cases.push_back({"class utf8", E::char_class("a", false, false), E::char_class("a", false, true)});
  cases.push_back({"regex", E::regex("a"), E::regex("b")});
  cases.push_back({"literal vs regex", E::literal("a"), E::regex("a")});
  {
    std::vector<std::pair<E, std::optional<Quantifier>>> x, y;
    x.emplace_back(E::ref("a"), std::nullopt);
    y.emplace_back(E::ref("a"), Quantifier::one_or_more());
    cases.push_back({"separated item quantifier",
                     E::separated_sequence(std::move(x), E::literal(","), false),
                     E::separated_sequence(std::move(y), E::literal(","), false)});
  }
  {
    std::vector<std::pair<E, std::optional<Quantifier>>> x, y;
    x.emplace_back(E::ref("a"), std::nullopt);
    y.emplace_back(E::ref("a"), std::nullopt);
    cases.push_back({"separated allow_empty",
                     E::separated_sequence(std::move(x), E::literal(","), false),
                     E::separated_sequence(std::move(y), E::literal(","), true)});
  }
  {
    std::vector<std::pair<E, std::optional<Quantifier>>> x, y;
    x.emplace_back(E::ref("a"), std::nullopt);
    y.emplace_back(E::ref("a"), std::nullopt);
    cases.push_back({"separated separator",
                     E::separated_sequence(std::move(x), E::literal(","), false),
                     E::separated_sequence(std::move(y), E::literal(";"), false)});
  }
  cases.push_back({"expr nfa symbol", E::expr_nfa(small_nfa("x")), E::expr_nfa(small_nfa("y"))});
  for (const Case& c : cases) {
    EXPECT_NE(c.a, c.b) << c.what;
    EXPECT_NE(c.a.fx_hash(), c.b.fx_hash()) << c.what;  // FxHash separates these
  }
}

TEST(GrammarExprTest, SeparatelyBuiltEqualDfasAreEqualAndHashAlike) {
  const E a = E::dfa(make_dfa_ab());
  const E b = E::dfa(make_dfa_ab());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.fx_hash(), b.fx_hash());
  auto other = std::make_shared<lexer::LexerDfa>(2);
  other->set_num_groups(1);
  other->set_transition(0, 'a', 1);
  other->set_state_groups(1, base::BitSet::from_indices(1, {0}), base::BitSet(1));
  EXPECT_NE(a, E::dfa(other));
}

TEST(GrammarExprTest, ExprNfaIgnoresNamesAndFlags) {
  ExprNFA x = small_nfa("x");
  ExprNFA y = small_nfa("x").with_state_names({"s0", "s1"});
  y.right_linear = true;
  y.minimized = true;
  EXPECT_EQ(E::expr_nfa(x), E::expr_nfa(y));
  EXPECT_EQ(E::expr_nfa(x).fx_hash(), E::expr_nfa(y).fx_hash());
}

TEST(GrammarExprTest, CopyIsDeepAndDfaShared) {
  auto dfa = make_dfa_ab();
  E original = E::sequence({E::literal("a"), E::dfa(dfa)});
  E copy = original;
  copy.as<E::Sequence>()->items[0] = E::literal("changed");
  EXPECT_EQ(original.as<E::Sequence>()->items[0], E::literal("a"));
  EXPECT_EQ(copy.as<E::Sequence>()->items[1].as<E::Dfa>()->dfa.get(), dfa.get());

  E nfa = E::expr_nfa(small_nfa("x"));
  E nfa_copy = nfa;
  nfa_copy.as<E::ExprNFA>()->automaton->symbols[0] = E::literal("y");
  EXPECT_EQ(nfa.as<E::ExprNFA>()->automaton->symbols[0], E::literal("x"));
}

TEST(GrammarExprTest, MoveLeavesEmptyAndMoveFromOwnChildWorks) {
  E a = E::group(E::sequence({E::literal("a"), E::ref("r")}));
  E b = std::move(a);
  EXPECT_EQ(a.kind(), GrammarExprKind::kEmpty);  // NOLINT(bugprone-use-after-move)
  // Replace a node by its own child (unwrapping a group).
  b = std::move(*b.as<E::Group>()->child);
  EXPECT_EQ(b, E::sequence({E::literal("a"), E::ref("r")}));
  // Copy-assign from a descendant.
  E c = E::repeat(E::literal("z"), Quantifier::zero_or_more());
  c = *c.as<E::Repeat>()->child;
  EXPECT_EQ(c, E::literal("z"));
}

TEST(GrammarExprTest, NodeCount) {
  EXPECT_EQ(E::repeat(E::literal("a"), Quantifier::optional()).node_count(), 2u);
  EXPECT_EQ(E::choice({}).node_count(), 1u);
  EXPECT_EQ(E::sequence({E::ref("a"), E::group(E::ref("b"))}).node_count(), 4u);
  EXPECT_EQ(E::subtract(E::ref("a"), E::ref("b")).node_count(), 3u);
  EXPECT_EQ(E::expr_nfa(small_nfa("x")).node_count(), 1u);
  std::vector<std::pair<E, std::optional<Quantifier>>> items;
  items.emplace_back(E::ref("a"), Quantifier::one_or_more());
  items.emplace_back(E::group(E::ref("b")), std::nullopt);
  // 1 + 1 + 2 + separator 1.
  EXPECT_EQ(E::separated_sequence(std::move(items), E::literal(","), true).node_count(), 5u);
}

TEST(GrammarExprTest, Quantifier) {
  struct Case {
    Quantifier q;
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    bool required;
  };
  const Case cases[] = {
      {Quantifier::optional(), 0, 1, false},
      {Quantifier::zero_or_more(), 0, std::nullopt, false},
      {Quantifier::one_or_more(), 1, std::nullopt, true},
      {Quantifier::range(0, 4), 0, 4, false},
      {Quantifier::range(3, std::nullopt), 3, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.q.min_count(), c.min) << c.q.debug_string();
    EXPECT_EQ(c.q.max_count(), c.max) << c.q.debug_string();
    EXPECT_EQ(c.q.is_required(), c.required) << c.q.debug_string();
  }
  EXPECT_NE(Quantifier::optional(), Quantifier::range(0, 1));
  EXPECT_EQ(Quantifier::range(2, 5).debug_string(), "Range { min: 2, max: Some(5) }");
}

TEST(GrammarExprTest, UsableAsHashMapKey) {
  base::FxHashMap<E, int> fx;
  absl::flat_hash_map<E, int> plain;
  const std::vector<E> all = one_of_each();
  for (std::size_t i = 0; i < all.size(); ++i) {
    fx.emplace(all[i], static_cast<int>(i));
    plain.emplace(all[i], static_cast<int>(i));
  }
  const std::vector<E> again = one_of_each();
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(fx.at(again[i]), static_cast<int>(i));
    EXPECT_EQ(plain.at(again[i]), static_cast<int>(i));
  }
}

// A chain 100000 levels deep: every walk must use its own stack.
TEST(GrammarExprTest, DeepChainsDoNotOverflowTheStack) {
  constexpr int kDepth = 100000;
  const auto build = [](const std::string& leaf) {
    E e = E::literal(leaf);
    for (int i = 0; i < kDepth; ++i) {
      switch (i % 4) {
        case 0:
          e = E::group(std::move(e));
          break;
        case 1: {
          // Not an initializer list: that would copy the whole chain.
          std::vector<E> items;
          items.push_back(E::ref("r"));
          items.push_back(std::move(e));
          e = E::sequence(std::move(items));
          break;
        }
        case 2:
          e = E::repeat(std::move(e), Quantifier::zero_or_more());
          break;
        default:
          e = E::subtract(std::move(e), E::empty());
          break;
      }
    }
    return e;
  };
  const E a = build("x");
  const E b = build("x");
  const E c = build("y");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.fx_hash(), b.fx_hash());
  // Leaf, plus 1 per level, plus the extra Ref of each sequence level, plus
  // the Empty of each subtract level.
  EXPECT_EQ(a.node_count(), 1u + kDepth + kDepth / 4 + kDepth / 4);
  E copy = a;
  EXPECT_TRUE(copy == a);
  copy = c;  // destroys the old deep value
  EXPECT_TRUE(copy == c);
  NamedGrammar g;
  g.rules.push_back(NamedRule{"start", a, false, false});
  // The leaf sits below Subtract levels, which stay lexical.
  EXPECT_EQ(g.anonymous_literals(), (std::set<std::string>{}));
  const std::string text = a.debug_string();
  EXPECT_NE(text.find(".."), std::string::npos);
  // a, b, c, copy and g destroyed here.
}

TEST(GrammarExprTest, DeepSeparatedAndChoiceChains) {
  E e = E::literal("x");
  for (int i = 0; i < 50000; ++i) {
    if (i % 2 == 0) {
      std::vector<E> alternatives;
      alternatives.push_back(std::move(e));
      e = E::choice(std::move(alternatives));
    } else {
      std::vector<std::pair<E, std::optional<Quantifier>>> items;
      items.emplace_back(std::move(e), std::nullopt);
      e = E::separated_sequence(std::move(items), E::literal(","), false);
    }
  }
  const E copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.node_count(), 1u + 50000 + 25000);
  NamedGrammar g;
  g.rules.push_back(NamedRule{"start", std::move(e), false, false});
  EXPECT_EQ(g.anonymous_literals(), (std::set<std::string>{",", "x"}));
}

TEST(GrammarExprTest, WithoutGroups) {
  const E e = E::group(E::group(E::ref("a")));
  EXPECT_EQ(e.without_groups(), E::ref("a"));
  EXPECT_EQ(E::ref("b").without_groups(), E::ref("b"));
}

TEST(NamedGrammarTest, TerminalRuleNames) {
  NamedGrammar g;
  g.rules.push_back(NamedRule{"start", E::ref("A"), false, false});
  g.rules.push_back(NamedRule{"A", E::literal("a"), true, false});
  g.rules.push_back(NamedRule{"_B", E::literal("b"), true, true});
  g.rules.push_back(NamedRule{"helper", E::ref("A"), false, true});
  const auto names = g.terminal_rule_names();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("A"));
  EXPECT_TRUE(names.contains("_B"));  // internal terminal rules count
  EXPECT_FALSE(names.contains("helper"));
}

TEST(NamedGrammarTest, AnonymousLiterals) {
  NamedGrammar g;
  std::vector<std::pair<E, std::optional<Quantifier>>> items;
  items.emplace_back(E::literal("item"), Quantifier::zero_or_more());
  ExprNFA b = ExprNFA::create();
  b.add_transition(0, E::literal("nfa"), b.add_state());
  g.rules.push_back(NamedRule{
      "start",
      E::sequence({
          E::literal("a"),
          E::literal(""),  // never anonymous
          E::group(E::literal("b")),
          E::repeat(E::literal("c"), Quantifier::one_or_more()),
          E::choice({E::literal("d"), E::literal("a")}),
          E::subtract(E::literal("sub"), E::literal("sub2")),
          E::intersect(E::literal("int"), E::literal("int2")),
          E::separated_sequence(std::move(items), E::literal("sep"), true),
      }),
      false, false});
  g.rules.push_back(NamedRule{"auto", E::expr_nfa(std::move(b).finish()), false, false});
  g.rules.push_back(NamedRule{"T", E::literal("terminal_only"), true, false});
  EXPECT_EQ(g.anonymous_literals(),
            (std::set<std::string>{"a", "b", "c", "d", "item", "nfa", "sep"}));
}

TEST(NamedGrammarTest, EqualityAndFindRule) {
  NamedGrammar a;
  a.rules.push_back(NamedRule{"start", E::ref("x"), false, false});
  a.start = "start";
  NamedGrammar b = a;
  EXPECT_EQ(a, b);
  b.literal_lexer_groups["x"] = "g";
  EXPECT_NE(a, b);
  ASSERT_NE(a.find_rule("start"), nullptr);
  EXPECT_EQ(a.find_rule("start")->expr, E::ref("x"));
  EXPECT_EQ(a.find_rule("nope"), nullptr);
}

}  // namespace
}  // namespace quorvel::grammar
