// Shape queries over hand-built expression trees.
#include "quorvel/lexer/expr_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }
Expr seq(std::vector<Expr> items) { return Expr::raw_seq(std::move(items)); }
Expr alt(std::vector<Expr> items) { return Expr::raw_choice(std::move(items)); }
Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ExprShapeTest, GroupOpQueries) {
  Expr ex = Expr::exclude(lit("a"), lit("x"));
  struct Case {
    std::string name;
    Expr e;
    bool has;
    uint64_t count;
  } cases[] = {
      {"literal", lit("a"), false, 0},
      {"exclude", ex, true, 1},
      {"nested", Expr::intersect(ex, Expr::exclude(lit("b"), ex)), true, 4},
      {"in seq", seq({lit("a"), ex}), true, 1},
      {"in choice twice", alt({ex, ex}), true, 2},
      {"in repeat", rep(ex, 0, std::nullopt), true, 1},
      {"behind shared", Expr::share(seq({ex})), true, 1},
      {"plain seq", seq({lit("a"), rep(cls("bc"), 1, 3)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_group_op(c.e), c.has);
    EXPECT_EQ(group_op_count(c.e), c.count);
  }
}

TEST(ExprShapeTest, GroupOpOccurrencesCountsEqualNodesTogether) {
  Expr ex = Expr::exclude(lit("a"), lit("x"));
  GroupOpCounts counts;
  group_op_occurrences(alt({ex, ex}), counts);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at(ex), 2u);

  // Nested operations are keys of their own; Shared targets are visited.
  GroupOpCounts nested;
  Expr outer = Expr::intersect(ex, lit("a"));
  group_op_occurrences(Expr::share(outer), nested);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.at(outer), 1u);
  EXPECT_EQ(nested.at(ex), 1u);
}

TEST(ExprShapeTest, SplitGroupChain) {
  Expr a = lit("a"), b = lit("b"), x = lit("x"), y = lit("y");
  {
    GroupChain c = split_group_chain(Expr::exclude(Expr::intersect(a, b), x));
    EXPECT_EQ(c.base, a);
    EXPECT_EQ(c.intersected, std::vector<Expr>{b});
    EXPECT_EQ(c.excluded, std::vector<Expr>{x});
  }
  {
    // Innermost first; a Shared group op in the chain is followed.
    GroupChain c = split_group_chain(
        Expr::exclude(Expr::share(Expr::exclude(Expr::intersect(a, b), x)), y));
    EXPECT_EQ(c.base, a);
    EXPECT_EQ(c.intersected, std::vector<Expr>{b});
    EXPECT_EQ(c.excluded, (std::vector<Expr>{x, y}));
  }
  {
    // A Shared base that is not a group op stays wrapped.
    Expr shared_base = Expr::share(seq({a, b}));
    GroupChain c = split_group_chain(Expr::intersect(shared_base, x));
    EXPECT_EQ(c.base, shared_base);
    EXPECT_EQ(c.base.kind(), ExprKind::kShared);
  }
  {
    // Only a Shared directly over a group op is opened, not a Shared chain.
    Expr twice = Expr::share(Expr::share(Expr::intersect(a, b)));
    GroupChain c = split_group_chain(Expr::exclude(twice, x));
    EXPECT_EQ(c.base, twice);
    EXPECT_TRUE(c.intersected.empty());
    EXPECT_EQ(c.excluded, std::vector<Expr>{x});
  }
}

TEST(ExprShapeTest, NodeCountAndStructuralEmptiness) {
  EXPECT_EQ(node_count(lit("ab")), 1u);
  EXPECT_EQ(node_count(seq({lit("a"), rep(cls("b"), 0, 1)})), 4u);
  EXPECT_EQ(node_count(Expr::share(Expr::exclude(lit("a"), lit("b")))), 4u);

  struct Case {
    std::string name;
    Expr e;
    bool empty;
  } cases[] = {
      {"epsilon", Expr::epsilon(), true},
      {"empty literal", lit(""), true},
      {"empty seq", seq({}), true},
      {"seq of empties", seq({Expr::epsilon(), Expr::share(lit(""))}), true},
      {"shared epsilon", Expr::share(Expr::epsilon()), true},
      {"literal", lit("a"), false},
      {"repeat zero", rep(lit("a"), 0, 0), false},
      {"empty choice", alt({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_structurally_empty(c.e), c.empty);
  }
}

TEST(ExprShapeTest, LiteralBytes) {
  struct Case {
    std::string name;
    std::vector<Expr> items;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"literal and shared literal", {lit("ab"), Expr::share(lit("c"))}, bytes("abc")},
      {"no bytes", {lit("")}, std::nullopt},
      {"epsilon item", {lit("a"), Expr::epsilon()}, std::nullopt},
      {"empty list", {}, std::nullopt},
      {"shared two levels", {Expr::share(Expr::share(lit("a")))}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(literal_bytes(c.items), c.want);
  }
}

TEST(ExprShapeTest, SingleByteSet) {
  struct Case {
    std::string name;
    Expr e;
    std::optional<U8Set> want;
  } cases[] = {
      {"choice", alt({lit("a"), cls("bc")}), U8Set::from_bytes("abc")},
      {"two bytes", lit("ab"), std::nullopt},
      {"seq of one", seq({lit("a")}), std::nullopt},
      {"intersect", Expr::intersect(cls("abc"), Expr::share(cls("bcd"))), U8Set::from_bytes("bc")},
      {"empty choice", alt({}), U8Set{}},
      {"arm without set", alt({lit("a"), lit("bc")}), std::nullopt},
      {"exclude", Expr::exclude(cls("ab"), lit("a")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(single_byte_set(c.e), c.want);
  }
}

TEST(ExprShapeTest, OptionalArmItems) {
  Expr x = lit("x"), y = cls("yz");
  struct Case {
    std::string name;
    Expr e;
    std::optional<std::vector<Expr>> want;
  } cases[] = {
      {"epsilon first", alt({Expr::epsilon(), seq({x, y})}), std::vector<Expr>{x, y}},
      {"empty literal second", alt({x, lit("")}), std::vector<Expr>{x}},
      {"three arms", alt({Expr::epsilon(), x, y}), std::nullopt},
      {"no empty arm", alt({x, y}), std::nullopt},
      {"both empty", alt({Expr::epsilon(), lit("")}), std::vector<Expr>{lit("")}},
      {"shared seq arm", alt({Expr::epsilon(), Expr::share(seq({x, y}))}),
       std::vector<Expr>{seq({x, y})}},
      {"shared optional arm", alt({Expr::epsilon(), Expr::share(alt({x, Expr::epsilon()}))}),
       std::vector<Expr>{x}},
      {"not a choice", x, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optional_arm_items(c.e), c.want);
  }
}

TEST(ExprShapeTest, SeqWithoutFirstAndLast) {
  Expr a = lit("a"), b = cls("b"), c = lit("c");
  EXPECT_EQ(seq_without_first(seq({a, b})), b);
  EXPECT_EQ(seq_without_last(seq({a, b})), a);
  EXPECT_EQ(seq_without_first(seq({a, b, c})), seq({b, c}));
  EXPECT_EQ(seq_without_last(Expr::share(seq({a, b, c}))), seq({a, b}));
  EXPECT_EQ(seq_without_first(seq({a})), Expr::epsilon());
  EXPECT_EQ(seq_without_first(seq({})), Expr::epsilon());
  EXPECT_EQ(seq_without_first(a), Expr::epsilon());
}

struct FrameWant {
  std::string prefix;
  Expr body;
  uint64_t min, max;
  std::string suffix;
};

void expect_frame(const std::optional<BoundedRepeatFrame>& got,
                  const std::optional<FrameWant>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->prefix, bytes(want->prefix));
  EXPECT_EQ(got->body, want->body);
  EXPECT_EQ(got->min, want->min);
  EXPECT_EQ(got->max, want->max);
  EXPECT_EQ(got->suffix, bytes(want->suffix));
}

TEST(ExprShapeTest, BoundedRepeatFrame) {
  Expr x = lit("x");
  Expr r = rep(x, 1, 5);
  struct Case {
    std::string name;
    Expr e;
    std::optional<FrameWant> want;
  } cases[] = {
      {"framed", seq({lit("ab"), Expr::epsilon(), r, lit(";")}), FrameWant{"ab", x, 1, 5, ";"}},
      {"second bounded repeat", seq({lit("ab"), r, lit(";"), r}), std::nullopt},
      {"repeat nested", seq({seq({lit("ab"), r}), lit(";")}), std::nullopt},
      {"shared items", Expr::share(seq({Expr::share(r), Expr::share(lit(";"))})),
       FrameWant{"", x, 1, 5, ";"}},
      {"no suffix bytes", seq({lit("ab"), r, lit("")}), std::nullopt},
      {"unbounded", seq({rep(x, 1, std::nullopt), lit(";")}), std::nullopt},
      {"class in prefix", seq({cls("ab"), r, lit(";")}), std::nullopt},
      {"unbounded repeat beside", seq({rep(x, 0, std::nullopt), r, lit(";")}), std::nullopt},
      {"empty seq", seq({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_frame(bounded_repeat_frame(c.e), c.want);
  }
}

TEST(ExprShapeTest, FlattenedBoundedRepeatFrame) {
  Expr x = lit("x");
  Expr r = rep(x, 1, 5);
  struct Case {
    std::string name;
    Expr e;
    std::optional<FrameWant> want;
  } cases[] = {
      {"nested repeat", seq({seq({lit("ab"), r}), lit(";")}), FrameWant{"ab", x, 1, 5, ";"}},
      {"empty prefix", seq({r, lit(";")}), FrameWant{"", x, 1, 5, ";"}},
      {"no suffix", seq({lit("ab"), r}), std::nullopt},
      {"no maximum", seq({lit("ab"), rep(x, 1, std::nullopt), lit(";")}), std::nullopt},
      {"shared inner seq", seq({Expr::share(seq({lit("a"), r})), lit(";"), Expr::share(lit("!"))}),
       FrameWant{"a", x, 1, 5, ";!"}},
      {"first of two repeats", seq({r, rep(lit("y"), 0, 2), lit(";")}), std::nullopt},
      {"non-literal prefix", seq({cls("ab"), r, lit(";")}), std::nullopt},
      {"not a seq", r, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_frame(flattened_bounded_repeat_frame(c.e), c.want);
  }
}

constexpr uint64_t kK = 0x517cc1b727220a95ULL;
uint64_t mix(uint64_t h, uint64_t x) { return ((h << 5 | h >> 59) ^ x) * kK; }

TEST(ExprShapeTest, CensusHashesFollowTheMixingRule) {
  std::vector<CensusHashSize> pre;
  CensusMap census;
  EXPECT_EQ(subexpr_census(Expr::epsilon(), pre, census, 100).hash, 0xdd62cf7060325f3dULL);

  // "abcdefghijklm": one 8-byte word, a 4-byte and a 1-byte tail.
  uint64_t h = mix(0, 13);
  h = mix(h, 0x6867666564636261ULL);
  h = mix(h, 0x6c6b6a69ULL);
  h = mix(h, 0x6dULL);
  EXPECT_EQ(subexpr_census(lit("abcdefghijklm"), pre, census, 100).hash, h);

  U8Set set = U8Set::from_bytes("A\xC8");  // bytes 65 and 200: words 1 and 3
  uint64_t hc = (set.words()[0] ^ 0x2f9836e4e44152aaULL) * kK;
  hc = mix(mix(mix(hc, set.words()[1]), set.words()[2]), set.words()[3]);
  EXPECT_EQ(subexpr_census(Expr::byte_class(set), pre, census, 100).hash, hc);

  uint64_t hr = mix(mix((2 ^ 0x4d2980423dc94267ULL) * kK, 1), 7);
  hr = mix(hr, 0xdd62cf7060325f3dULL);
  EXPECT_EQ(subexpr_census(rep(Expr::epsilon(), 2, 7), pre, census, 100),
            (CensusHashSize{hr, 2}));
  uint64_t hs = (0xdd62cf7060325f3dULL ^ 0x7cc1b727220a9511ULL) * kK;
  EXPECT_EQ(subexpr_census(Expr::share(Expr::epsilon()), pre, census, 100),
            (CensusHashSize{hs, 1}));
  EXPECT_TRUE(census.empty());
}

TEST(ExprShapeTest, CensusCountsRepeatedSubtreesInPreorder) {
  Expr sub = seq({lit("ab"), rep(cls("xy"), 0, 3)});  // size 4
  Expr root = alt({sub, Expr::intersect(sub, lit("q")), lit("z")});
  std::vector<CensusHashSize> pre;
  CensusMap census;
  CensusHashSize top = subexpr_census(root, pre, census, 4);
  // Nodes: choice, sub(4), intersect, sub(4), q, z.
  ASSERT_EQ(pre.size(), 1u + 4 + 1 + 4 + 1 + 1);
  EXPECT_EQ(pre[0], top);
  EXPECT_EQ(top.size, 12u);
  EXPECT_EQ(pre[1].size, 4u);
  EXPECT_EQ(pre[1], pre[6]);  // both copies of sub hash alike
  EXPECT_EQ(pre[5].size, 6u);

  // Recorded: sub (twice), the intersect (size 6), the root.
  ASSERT_EQ(census.size(), 3u);
  const auto& bucket = census.at(pre[1].hash);
  ASSERT_EQ(bucket.size(), 1u);
  EXPECT_EQ(bucket[0].count, 2u);
  EXPECT_EQ(bucket[0].size, 4u);
  EXPECT_EQ(*bucket[0].expr, sub);
  EXPECT_EQ(bucket[0].expr, &root.as<Expr::Choice>()->items[0]);  // points into the input
}

}  // namespace
}  // namespace quorvel::lexer
