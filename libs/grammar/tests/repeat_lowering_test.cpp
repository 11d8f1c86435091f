// Tests of the repeat lowering: shape switches, the shared repeat trees, the
// languages of lowered ranges in every shape, and the checks on malformed
// and oversized ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"
#include "quorvel/grammar/testing/rule_lists.hpp"
#include "quorvel/grammar/testing/shape_options.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::grammar_of;
using testing::lit;
using testing::opt;
using testing::range;
using testing::seq;

using test_support::ScopedEnv;

using testing::describe;
using testing::grammar_language;
using testing::grammar_lengths;
using testing::kAllRepeatTreeShapes;
using testing::Lang;
using testing::Lengths;
using testing::reference_language;
using testing::rules_of;
using testing::shape_options;
using testing::show;

// The repeat shapes under the default object shape.
constexpr OrderedObjectShape kDefaultObjectShape[] = {OrderedObjectShape::kLeft};

// ---------------------------------------------------------------------------
// Shape switches.

TEST(RepeatShapeSwitchTest, RepeatTreeShapeParseRule) {
  struct Case {
    std::optional<std::string> raw;
    RepeatTreeShape expected;
  };
  const Case cases[] = {
      {std::nullopt, RepeatTreeShape::kBalanced},
      {std::string("\xff"), RepeatTreeShape::kBalanced},  // not UTF-8: as unset
      {"balanced", RepeatTreeShape::kBalanced},
      {"left", RepeatTreeShape::kLeft},
      {"countdown", RepeatTreeShape::kCountdown},
      {"deterministic", RepeatTreeShape::kCountdown},
      {"leftbalanced", RepeatTreeShape::kLeftBalanced},
      {"left_balanced", RepeatTreeShape::kLeftBalanced},
      // Byte for byte: case, blanks and other spellings fall to Right.
      {"Left", RepeatTreeShape::kRight},
      {" left", RepeatTreeShape::kRight},
      {"left-balanced", RepeatTreeShape::kRight},
      {"", RepeatTreeShape::kRight},
      {"right", RepeatTreeShape::kRight},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> raw =
        c.raw.has_value() ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(parse_repeat_tree_shape(raw), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(RepeatShapeSwitchTest, OrderedObjectShapeParseRule) {
  struct Case {
    std::optional<std::string> raw;
    OrderedObjectShape expected;
  };
  const Case cases[] = {
      {std::nullopt, OrderedObjectShape::kLeft},
      {std::string("bal\xc3"), OrderedObjectShape::kLeft},
      {"", OrderedObjectShape::kLeft},
      {"balanced", OrderedObjectShape::kBalanced},
      {" BALANCED\t", OrderedObjectShape::kBalanced},
      {"left", OrderedObjectShape::kLeft},
      {"right", OrderedObjectShape::kRight},
      {"  Factored  ", OrderedObjectShape::kRight},
      {"leftbalanced", OrderedObjectShape::kLeftBalanced},
      {"Left-Balanced", OrderedObjectShape::kLeftBalanced},
      {"left_balanced", OrderedObjectShape::kLeftBalanced},
      {"left balanced", OrderedObjectShape::kLeft},
      {"countdown", OrderedObjectShape::kLeft},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> raw =
        c.raw.has_value() ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(parse_ordered_object_shape(raw), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(RepeatShapeSwitchTest, ShapesComeFromOptionsElseFromTheEnvironmentOnEveryUse) {
  AstLowering l;
  {
    ScopedEnv tree("QUORVEL_REPEAT_TREE_SHAPE", std::nullopt);
    ScopedEnv object("QUORVEL_ORDERED_OBJECT_SHAPE", std::nullopt);
    EXPECT_EQ(l.repeat_tree_shape(), RepeatTreeShape::kBalanced);
    EXPECT_EQ(l.ordered_object_shape(), OrderedObjectShape::kLeft);
  }
  {
    ScopedEnv tree("QUORVEL_REPEAT_TREE_SHAPE", "countdown");
    ScopedEnv object("QUORVEL_ORDERED_OBJECT_SHAPE", "right");
    EXPECT_EQ(l.repeat_tree_shape(), RepeatTreeShape::kCountdown);
    EXPECT_EQ(l.ordered_object_shape(), OrderedObjectShape::kRight);
    l.shape_options = ShapeOptions{OrderedObjectShape::kBalanced, RepeatTreeShape::kLeft, false};
    EXPECT_EQ(l.repeat_tree_shape(), RepeatTreeShape::kLeft);
    EXPECT_EQ(l.ordered_object_shape(), OrderedObjectShape::kBalanced);
  }
}

TEST(RepeatShapeSwitchTest, BucketSwitchesAreUntrimmedCounts) {
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 128}, {"5", 5},    {"+5", 5},   {" 5", 128}, {"", 128},
      {"+", 128},          {"-1", 128}, {"0", 0},    {"99999999999999999999", 128},
  };
  for (const Case& c : cases) {
    ScopedEnv left("QUORVEL_LEFT_REPEAT_RANGE_BACK_BUCKET", c.raw);
    ScopedEnv right("QUORVEL_RIGHT_REPEAT_RANGE_FRONT_BUCKET", c.raw);
    EXPECT_EQ(AstLowering::left_repeat_range_back_bucket(), c.expected) << c.raw.value_or("<unset>");
    EXPECT_EQ(AstLowering::right_repeat_range_front_bucket(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Repeat trees, built directly.

Symbol nt(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(RepeatTreeTest, ExactThreeSplitsByShape) {
  const Symbol x = Symbol::terminal(0);
  {
    // Balanced: R3 → R1 R2, R2 → R1 R1, R1 → x (floor half first).
    AstLowering l;
    const std::uint32_t r3 = *l.exact_repeat(x, 3, RepeatTreeShape::kBalanced);
    const auto top = rules_of(l.rules, r3);
    ASSERT_EQ(top.size(), 1u);
    ASSERT_EQ(top[0].size(), 2u);
    const Symbol r1 = top[0][0];
    const Symbol r2 = top[0][1];
    EXPECT_EQ(rules_of(l.rules, r1.id), (std::vector<std::vector<Symbol>>{{x}}));
    EXPECT_EQ(rules_of(l.rules, r2.id), (std::vector<std::vector<Symbol>>{{r1, r1}}));
  }
  {
    // Left: R3 → R2 R1.
    AstLowering l;
    const std::uint32_t r3 = *l.exact_repeat(x, 3, RepeatTreeShape::kLeft);
    const auto top = rules_of(l.rules, r3);
    ASSERT_EQ(top.size(), 1u);
    const Symbol r2 = top[0][0];
    const Symbol r1 = top[0][1];
    EXPECT_EQ(rules_of(l.rules, r1.id), (std::vector<std::vector<Symbol>>{{x}}));
    EXPECT_EQ(rules_of(l.rules, r2.id), (std::vector<std::vector<Symbol>>{{r1, r1}}));
  }
  {
    // Right: R3 → R1 R2 with R2 → R1 R1.
    AstLowering l;
    const std::uint32_t r3 = *l.exact_repeat(x, 3, RepeatTreeShape::kRight);
    const auto top = rules_of(l.rules, r3);
    ASSERT_EQ(top.size(), 1u);
    const Symbol r1 = top[0][0];
    const Symbol r2 = top[0][1];
    EXPECT_EQ(rules_of(l.rules, r1.id), (std::vector<std::vector<Symbol>>{{x}}));
    EXPECT_EQ(rules_of(l.rules, r2.id), (std::vector<std::vector<Symbol>>{{r1, r1}}));
  }
}

TEST(RepeatTreeTest, AtMostFiveSharesPowerOfTwoBlocks) {
  // at most 5 → at most 3 | exact 4 · at most 1; at most 3 → at most 1 |
  // exact 2 · at most 1; at most 1 → at most 0 | exact 1.
  const Symbol x = Symbol::terminal(0);
  AstLowering l;
  const std::uint32_t r = *l.range_repeat(x, 0, 5, RepeatTreeShape::kBalanced);
  std::vector<std::uint64_t> at_most;
  for (const auto& [key, id] : l.at_most_repeats) at_most.push_back(key.second);
  std::vector<std::uint64_t> exact;
  for (const auto& [key, id] : l.exact_repeats) exact.push_back(key.second);
  EXPECT_EQ(at_most, (std::vector<std::uint64_t>{0, 1, 3, 5}));
  EXPECT_EQ(exact, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_TRUE(l.range_repeats.empty());
  const auto m = [&](std::uint64_t n) { return nt(l.at_most_repeats.at({x, n})); };
  const auto e = [&](std::uint64_t n) { return nt(l.exact_repeats.at({x, n})); };
  EXPECT_EQ(r, m(5).id);
  EXPECT_EQ(rules_of(l.rules, m(5).id), (std::vector<std::vector<Symbol>>{{m(3)}, {e(4), m(1)}}));
  EXPECT_EQ(rules_of(l.rules, m(3).id), (std::vector<std::vector<Symbol>>{{m(1)}, {e(2), m(1)}}));
  EXPECT_EQ(rules_of(l.rules, m(1).id), (std::vector<std::vector<Symbol>>{{m(0)}, {e(1)}}));
  EXPECT_EQ(rules_of(l.rules, m(0).id), (std::vector<std::vector<Symbol>>{{}}));
}

TEST(RepeatTreeTest, BalancedRangeIsNotMemoisedButSharesItsParts) {
  const Symbol x = Symbol::terminal(0);
  AstLowering l;
  const std::uint32_t first = *l.range_repeat(x, 2, 5, RepeatTreeShape::kBalanced);
  const std::size_t at_most_entries = l.at_most_repeats.size();
  const std::size_t exact_entries = l.exact_repeats.size();
  const std::uint32_t second = *l.range_repeat(x, 2, 5, RepeatTreeShape::kBalanced);
  EXPECT_NE(first, second);
  EXPECT_TRUE(l.range_repeats.empty());
  EXPECT_EQ(l.at_most_repeats.size(), at_most_entries);
  EXPECT_EQ(l.exact_repeats.size(), exact_entries);
  const std::vector<std::vector<Symbol>> expected{
      {nt(l.exact_repeats.at({x, 2})), nt(l.at_most_repeats.at({x, 3}))}};
  EXPECT_EQ(rules_of(l.rules, first), expected);
  EXPECT_EQ(rules_of(l.rules, second), expected);
}

TEST(RepeatTreeTest, CountdownConsumesOneCopyPerLevel) {
  // x{0,3}: R → ε | x R', R' = range 0..2, down to range 0..0 = exact 0.
  const Symbol x = Symbol::terminal(0);
  AstLowering l;
  const std::uint32_t r = *l.range_repeat(x, 0, 3, RepeatTreeShape::kCountdown);
  const auto range_of = [&](std::uint64_t lo, std::uint64_t hi) {
    return nt(l.range_repeats.at({x, lo, hi}));
  };
  EXPECT_EQ(r, range_of(0, 3).id);
  EXPECT_EQ(l.range_repeats.size(), 3u);
  EXPECT_EQ(rules_of(l.rules, r), (std::vector<std::vector<Symbol>>{{}, {x, range_of(0, 2)}}));
  EXPECT_EQ(rules_of(l.rules, range_of(0, 1).id),
            (std::vector<std::vector<Symbol>>{{}, {x, nt(l.exact_repeats.at({x, 0}))}}));
}

TEST(RepeatTreeTest, TheFirstShapeOfAKeyIsReused) {
  const Symbol x = Symbol::terminal(3);
  AstLowering l;
  const std::uint32_t balanced = *l.exact_repeat(x, 6, RepeatTreeShape::kBalanced);
  EXPECT_EQ(*l.exact_repeat(x, 6, RepeatTreeShape::kLeft), balanced);
  EXPECT_EQ(*l.exact_repeat(x, 6, RepeatTreeShape::kRight), balanced);
  const std::uint32_t left = *l.range_repeat(x, 1, 4, RepeatTreeShape::kLeft);
  EXPECT_EQ(*l.range_repeat(x, 1, 4, RepeatTreeShape::kCountdown), left);
}

// ---------------------------------------------------------------------------
// Languages of lowered repeats.

struct LanguageCase {
  const char* name;
  GrammarExpr body;
};

std::vector<LanguageCase> repeat_language_cases() {
  std::vector<LanguageCase> cases;
  cases.push_back({"a{0,5}", range(lit("a"), 0, 5)});
  cases.push_back({"a{2,5}", range(lit("a"), 2, 5)});
  cases.push_back({"a{3}", range(lit("a"), 3, 3)});
  cases.push_back({"a{0,0}", range(lit("a"), 0, 0)});
  cases.push_back({"a{1,1}", range(lit("a"), 1, 1)});
  cases.push_back({"a{2,}", range(lit("a"), 2, std::nullopt)});
  cases.push_back({"a{0,}", range(lit("a"), 0, std::nullopt)});
  cases.push_back({"a{7,9}", range(lit("a"), 7, 9)});
  cases.push_back({"(a|bb){1,3}", range(alt({lit("a"), lit("bb")}), 1, 3)});
  cases.push_back({"(a b?){2,4}", range(seq({lit("a"), opt(lit("b"))}), 2, 4)});
  cases.push_back({"(a{1,2}){2,3}", range(range(lit("a"), 1, 2), 2, 3)});
  cases.push_back({"(a?){2,3}", range(opt(lit("a")), 2, 3)});
  cases.push_back({"c a{2,3} c", seq({lit("c"), range(lit("a"), 2, 3), lit("c")})});
  cases.push_back({"a{1,2} | b{3}", alt({range(lit("a"), 1, 2), range(lit("b"), 3, 3)})});
  // One symbol in several repeats: an unbounded loop changes no other tree.
  cases.push_back({"a{2,} b a{0,1}",
                   seq({range(lit("a"), 2, std::nullopt), lit("b"), range(lit("a"), 0, 1)})});
  cases.push_back({"a{0,3} b a{1,3} b a{3}",
                   seq({range(lit("a"), 0, 3), lit("b"), range(lit("a"), 1, 3), lit("b"),
                        range(lit("a"), 3, 3)})});
  cases.push_back({"(ab){0,2} c", seq({range(lit("ab"), 0, 2), lit("c")})});
  return cases;
}

TEST(RepeatLanguageTest, LoweredRangesDeriveTheirCountsInEveryShape) {
  constexpr std::size_t kLen = 8;
  for (const LanguageCase& c : repeat_language_cases()) {
    const NamedGrammar g = grammar_of(c.body);
    const Lang expected = reference_language(g, "abc", kLen);
    for (const ShapeOptions& options : shape_options(kDefaultObjectShape)) {
      const auto def = grammar_ast_lower(g, nullptr, options);
      ASSERT_TRUE(def.has_value()) << c.name << ": " << def.error().display();
      const Lang got = grammar_language(*def, "abc", kLen);
      EXPECT_EQ(got, expected) << c.name << " with " << describe(options) << "\n got "
                               << show(got) << "\n expected " << show(expected);
    }
  }
}

TEST(RepeatLanguageTest, ShapeFromTheEnvironmentWhenNoOptionsAreGiven) {
  const NamedGrammar g = grammar_of(range(lit("a"), 1, 6));
  const Lang expected = reference_language(g, "a", 9);
  for (const char* value : {"balanced", "left", "countdown", "leftbalanced", "Left"}) {
    ScopedEnv env("QUORVEL_REPEAT_TREE_SHAPE", value);
    const auto def = lower_named_grammar_ast(g);
    ASSERT_TRUE(def.has_value()) << def.error().display();
    EXPECT_EQ(grammar_language(*def, "a", 9), expected) << value;
  }
}

// The expected length set of x{min,max} up to the checked length.
Lengths lengths_between(std::uint64_t min, std::optional<std::uint64_t> max) {
  Lengths out;
  for (std::uint64_t k = min; k <= testing::kMaxLength; ++k) {
    if (max.has_value() && k > *max) break;
    out.set(k);
  }
  return out;
}

TEST(RepeatLanguageTest, BucketedLeftAndRightRangesDeriveEveryCount) {
  struct Range {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
  };
  const Range ranges[] = {{1, 200}, {0, 130}, {5, 40}, {0, 3}, {7, 7}, {0, 1}, {3, 300}};
  for (const char* bucket : {"<unset>", "3", "1", "0", "1000"}) {
    const std::optional<std::string> value =
        std::string(bucket) == "<unset>" ? std::nullopt : std::optional<std::string>(bucket);
    ScopedEnv left("QUORVEL_LEFT_REPEAT_RANGE_BACK_BUCKET", value);
    ScopedEnv right("QUORVEL_RIGHT_REPEAT_RANGE_FRONT_BUCKET", value);
    for (const Range& r : ranges) {
      const NamedGrammar g = grammar_of(range(lit("a"), r.min, r.max));
      for (const ShapeOptions& options : shape_options(kDefaultObjectShape)) {
        // The buckets only shape Left and Right ranges.
        const bool bucketed = options.repeat_tree_shape == RepeatTreeShape::kLeft ||
                              options.repeat_tree_shape == RepeatTreeShape::kRight;
        if (!bucketed && value.has_value()) continue;
        const auto def = grammar_ast_lower(g, nullptr, options);
        ASSERT_TRUE(def.has_value()) << def.error().display();
        EXPECT_EQ(grammar_lengths(*def), lengths_between(r.min, r.max))
            << "a{" << r.min << "," << r.max.value_or(0) << "} bucket " << bucket << " "
            << describe(options);
      }
    }
  }
}

TEST(RepeatLanguageTest, LeftBucketListsTheLastCountsAsAlternatives) {
  // x{1,200} with Left and the default bucket of 128: R → range 1..72 |
  // exact 73 | ... | exact 200; with Right: R → exact 1 | ... | exact 128 |
  // range 129..200.
  ScopedEnv left("QUORVEL_LEFT_REPEAT_RANGE_BACK_BUCKET", std::nullopt);
  ScopedEnv right("QUORVEL_RIGHT_REPEAT_RANGE_FRONT_BUCKET", std::nullopt);
  const Symbol x = Symbol::terminal(0);
  {
    AstLowering l;
    const std::uint32_t r = *l.range_repeat(x, 1, 200, RepeatTreeShape::kLeft);
    const auto alts = rules_of(l.rules, r);
    ASSERT_EQ(alts.size(), 129u);
    EXPECT_EQ(alts[0], (std::vector<Symbol>{nt(l.range_repeats.at({x, 1, 72}))}));
    for (std::uint64_t k = 73; k <= 200; ++k) {
      EXPECT_EQ(alts[k - 72], (std::vector<Symbol>{nt(l.exact_repeats.at({x, k}))}));
    }
  }
  {
    AstLowering l;
    const std::uint32_t r = *l.range_repeat(x, 1, 200, RepeatTreeShape::kRight);
    const auto alts = rules_of(l.rules, r);
    ASSERT_EQ(alts.size(), 129u);
    for (std::uint64_t k = 1; k <= 128; ++k) {
      EXPECT_EQ(alts[k - 1], (std::vector<Symbol>{nt(l.exact_repeats.at({x, k}))}));
    }
    EXPECT_EQ(alts[128], (std::vector<Symbol>{nt(l.range_repeats.at({x, 129, 200}))}));
  }
}

// ---------------------------------------------------------------------------
// Malformed and oversized ranges.

TEST(RepeatErrorTest, MinimumAboveMaximumIsRejectedInEveryShape) {
  const Symbol x = Symbol::terminal(0);
  for (const RepeatTreeShape shape : kAllRepeatTreeShapes) {
    AstLowering l;
    const auto r = l.range_repeat(x, 5, 2, shape);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(r.error().message(), "repeat range minimum 5 exceeds maximum 2");
  }
  const NamedGrammar g = grammar_of(seq({lit("b"), range(lit("a"), 5, 2)}));
  for (const ShapeOptions& options : shape_options(kDefaultObjectShape)) {
    const auto def = grammar_ast_lower(g, nullptr, options);
    ASSERT_FALSE(def.has_value()) << describe(options);
    EXPECT_EQ(def.error().display(),
              "Grammar parse error: repeat range minimum 5 exceeds maximum 2");
  }
}

TEST(RepeatErrorTest, HugeCountsAreCheapWhenBalancedAndBudgetedOtherwise) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
  };
  const Case cases[] = {{0, 1'000'000'000},  {1'000'000'000, 1'000'000'000},
                        {0, kU64Max},        {kU64Max, kU64Max},
                        {17, kU64Max - 3},   {1'000'000'000, std::nullopt}};
  for (const Case& c : cases) {
    const NamedGrammar g = grammar_of(range(lit("a"), c.min, c.max));
    for (const RepeatTreeShape shape : kAllRepeatTreeShapes) {
      const auto def =
          grammar_ast_lower(g, nullptr, ShapeOptions{OrderedObjectShape::kLeft, shape, false});
      const std::string label = "a{" + std::to_string(c.min) + "," +
                                (c.max ? std::to_string(*c.max) : "") + "} " +
                                std::string(repeat_tree_shape_name(shape));
      const bool halving = shape == RepeatTreeShape::kBalanced ||
                           shape == RepeatTreeShape::kLeftBalanced ||
                           (shape == RepeatTreeShape::kCountdown && c.min == c.max);
      const bool unbounded_halving =
          !c.max.has_value() && shape == RepeatTreeShape::kCountdown;
      if (halving || unbounded_halving) {
        ASSERT_TRUE(def.has_value()) << label << ": " << def.error().display();
        EXPECT_LT(def->rules.size(), 2000u) << label;
        // Nothing short is derivable except where min is small.
        const Lang got = grammar_language(*def, "a", 3);
        Lang expected;
        for (std::uint64_t k = c.min; k <= 3; ++k) expected.insert(std::string(k, 'a'));
        EXPECT_EQ(got, expected) << label;
      } else {
        ASSERT_FALSE(def.has_value()) << label;
        EXPECT_EQ(def.error().kind(), base::ErrorKind::kCompilation) << label;
        const std::string count = std::to_string(c.max.value_or(c.min));
        const std::string& message = def.error().message();
        EXPECT_TRUE(message.starts_with("repeat count " + count + " needs about ")) << message;
        EXPECT_TRUE(message.ends_with(" grammar symbols with the " +
                                      std::string(repeat_tree_shape_name(shape)) +
                                      " repeat tree shape, more than the limit of 4000000"))
            << message;
      }
    }
  }
}

TEST(RepeatErrorTest, BudgetAdmitsLongChainsBelowTheLimit) {
  // A Left chain of 100000 copies is within the budget and built without
  // recursion.
  const NamedGrammar g = grammar_of(range(lit("a"), 99'990, 100'000));
  const auto def = grammar_ast_lower(
      g, nullptr, ShapeOptions{OrderedObjectShape::kLeft, RepeatTreeShape::kLeft, false});
  ASSERT_TRUE(def.has_value()) << def.error().display();
  EXPECT_GT(def->rules.size(), 100'000u);
  for (const RepeatTreeShape shape : {RepeatTreeShape::kRight, RepeatTreeShape::kCountdown}) {
    AstLowering l;
    EXPECT_TRUE(l.range_repeat(Symbol::terminal(0), 0, 200'000, shape).has_value());
  }
}

TEST(RepeatErrorTest, DeepNestingInTheNonNullableLoweringIsAnError) {
  GrammarExpr deep = lit("a");
  for (int i = 0; i < 100'000; ++i) deep = opt(GrammarExpr::group(std::move(deep)));
  AstLowering l;
  const auto member = l.nonnullable_member(deep);
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error().message(), "grammar nesting exceeds 1000 levels");
  const auto body = l.lower_nonnullable_body(l.fresh_nonterminal(), deep);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "grammar nesting exceeds 1000 levels");
}

}  // namespace
}  // namespace quorvel::grammar
