// Expression utilities: alphabets, Shared detection, sequence item
// replacement, group-op folding, byte-table lookup, product-state union
// groups and the nested group-op cache.
#include "quorvel/lexer/expr_utilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::make_dfa;

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ExprUtilitiesTest, Alphabet) {
  auto dfa = std::make_shared<const LexerDfa>(
      make_dfa(3, 1, {Edge{0, 'p', 1}, Edge{2, 'q', 0}}, {Accept{1, 0}}));
  struct Case {
    std::string name;
    Expr e;
    U8Set want;
  } cases[] = {
      {"exclude", Expr::exclude(Expr::raw_choice({lit("a"), lit("b")}), lit("b")),
       U8Set::from_bytes("ab")},
      {"intersect", Expr::intersect(Expr::byte_class(U8Set::from_range('a', 'c')),
                                    Expr::byte_class(U8Set::from_range('b', 'd'))),
       U8Set::from_bytes("bc")},
      {"repeat zero", Expr::repeat(lit("x"), 0, 0), U8Set::from_bytes("x")},
      {"epsilon", Expr::epsilon(), U8Set{}},
      {"empty seq", Expr::raw_seq({}), U8Set{}},
      {"seq", Expr::raw_seq({lit("hi"), Expr::share(cls("!?"))}), U8Set::from_bytes("hi!?")},
      // Unreachable state 2 still contributes: every transition label counts.
      {"dfa", Expr::dfa(dfa), U8Set::from_bytes("pq")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expr_alphabet(c.e), c.want);
  }
}

TEST(ExprUtilitiesTest, ContainsShared) {
  Expr s = Expr::share(lit("a"));
  struct Case {
    std::string name;
    Expr e;
    bool want;
  } cases[] = {
      {"shared", s, true},
      {"literal", lit("a"), false},
      {"in exclude operand", Expr::exclude(lit("a"), s), true},
      {"in intersect operand", Expr::intersect(s, lit("a")), true},
      {"in choice", Expr::raw_choice({lit("b"), s}), true},
      {"in repeat", Expr::repeat(Expr::raw_seq({s}), 0, std::nullopt), true},
      {"none", Expr::raw_seq({lit("a"), Expr::repeat(cls("bc"), 1, 2)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expr_contains_shared(c.e), c.want);
  }
}

TEST(ExprUtilitiesTest, WithSeqItemReplacedNormalizes) {
  std::vector<Expr> items{lit("a"), cls("xy"), lit("c")};
  // Replacing the class by a literal merges the three literals.
  EXPECT_EQ(with_seq_item_replaced(items, 1, lit("b")), lit("abc"));
  EXPECT_EQ(with_seq_item_replaced(items, 0, Expr::epsilon()),
            Expr::raw_seq({cls("xy"), lit("c")}));
  EXPECT_EQ(items[1], cls("xy"));  // the input is untouched
  EXPECT_THROW(with_seq_item_replaced(items, 3, lit("b")), base::FatalError);
}

TEST(ExprUtilitiesTest, FoldGroupOpMember) {
  GroupOpFoldState st{{lit("v"), lit("i"), lit("x")}, {}, lit("v")};
  struct Step {
    uint32_t group;
    GroupOpKind kind;
    bool ok;
  } steps[] = {
      {0, GroupOpKind::kIntersect, false},  // the visible group itself
      {1, GroupOpKind::kIntersect, true},
      {3, GroupOpKind::kExclude, false},  // past the groups
      {2, GroupOpKind::kExclude, true},
      {2, GroupOpKind::kExclude, false},  // seen already
  };
  Expr want = Expr::exclude(Expr::intersect(lit("v"), lit("i")), lit("x"));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.group);
    EXPECT_EQ(fold_group_op_member(st, s.group, s.kind), s.ok);
  }
  EXPECT_EQ(st.accumulated, want);
}

TEST(ExprUtilitiesTest, SortedByteTableLookup) {
  std::vector<ByteTableEntry> table{{'a', 2}, {'m', 0}, {'z', 1}};
  std::vector<uint8_t> out{'X', 'Y', 'Z'};
  struct Case {
    std::string text;
    uint8_t want;
  } cases[] = {{"a", 'Z'}, {"mq", 'X'}, {"z", 'Y'}, {"b", 0}, {"\xff", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sorted_byte_table_lookup(table, out, bytes(c.text)), c.want);
  }
  EXPECT_EQ(sorted_byte_table_lookup({}, out, bytes("a")), 0);
  EXPECT_THROW(sorted_byte_table_lookup(table, out, {}), base::FatalError);
  std::vector<ByteTableEntry> bad{{'a', 9}};
  EXPECT_THROW(sorted_byte_table_lookup(bad, out, bytes("a")), base::FatalError);
}

TEST(ExprUtilitiesTest, SetUnionProductStateGroups) {
  LexerDfa a = make_dfa(2, 2, {}, {Accept{1, 0}, Accept{0, 1}});
  a.set_future_groups(0, BitSet::from_indices(2, {0}));
  LexerDfa b = make_dfa(2, 1, {}, {});
  std::vector<const LexerDfa*> comps{&a, &b};
  struct Case {
    std::string name;
    std::vector<ComponentStateRef> coords;
    bool fin, fut;
  } cases[] = {
      {"accepting coordinate", {{1, 0}, {0, 1}}, true, false},
      {"future only", {{0, 0}, {1, 1}}, false, true},  // group 1 accepting does not count
      {"none", {{1, 1}}, false, false},
      {"empty tuple", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexerDfa out = make_dfa(1, 1, {});
    set_union_product_state_groups(out, 0, c.coords, comps);
    EXPECT_EQ(out.states()[0].finalizers.contains(0), c.fin);
    EXPECT_EQ(out.states()[0].possible_future_group_ids.contains(0), c.fut);
  }
  LexerDfa out = make_dfa(1, 1, {});
  std::vector<ComponentStateRef> bad{{2, 0}};
  EXPECT_THROW(set_union_product_state_groups(out, 0, bad, comps), base::FatalError);
}

TEST(ExprUtilitiesTest, NestedGroupOpCacheSlots) {
  Expr marked = Expr::exclude(lit("a"), lit("b"));
  Expr other = Expr::intersect(lit("a"), lit("b"));
  base::FxHashSet<Expr> set;
  set.insert(marked);
  NestedGroupOpCache cache(std::move(set));

  EXPECT_FALSE(cache.slot(other).has_value());
  auto s1 = cache.slot(marked);
  ASSERT_TRUE(s1.has_value());
  auto s2 = cache.slot(Expr::exclude(lit("a"), lit("b")));  // equal, not identical
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s1->get(), s2->get());
  EXPECT_FALSE(cache.slot(other).has_value());  // still none with slots present
  EXPECT_EQ(cache.slot_count(), 1u);

  NestedGroupOpCache empty;
  EXPECT_FALSE(empty.slot(marked).has_value());
}

TEST(ExprUtilitiesTest, NestedGroupOpCacheHandsOneSlotToAllThreads) {
  Expr marked = Expr::exclude(lit("a"), lit("b"));
  base::FxHashSet<Expr> set;
  set.insert(marked);
  NestedGroupOpCache cache(std::move(set));
  std::vector<NestedGroupOpSlot*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = cache.slot(marked)->get(); });
  }
  for (auto& t : threads) t.join();
  for (NestedGroupOpSlot* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
}  // namespace quorvel::lexer
