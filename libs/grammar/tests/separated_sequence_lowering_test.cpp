// Tests of the separated-sequence lowering and the non-nullable lowering it
// rests on: the languages of lowered separated sequences in every shape
// against the plain meaning of their items, and the edge cases of items that
// may be empty or never present.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/grammar_language.hpp"
#include "quorvel/grammar/testing/shape_options.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/terminal_compile.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::grammar_of;
using testing::lit;
using testing::opt;
using testing::parser;
using testing::range;
using testing::ref;
using testing::seq;
using testing::star;
using testing::terminal;

using testing::describe;
using testing::grammar_language;
using testing::kAllOrderedObjectShapes;
using testing::Lang;
using testing::reference_language;
using testing::shape_options;
using testing::show;

using Item = std::pair<GrammarExpr, std::optional<Quantifier>>;

Item req(GrammarExpr e) { return {std::move(e), std::nullopt}; }
Item with(GrammarExpr e, Quantifier q) { return {std::move(e), q}; }
GrammarExpr sep_seq(std::vector<Item> items, GrammarExpr separator, bool allow_empty) {
  return GrammarExpr::separated_sequence(std::move(items), std::move(separator), allow_empty);
}

std::shared_ptr<const lexer::LexerDfa> dfa_of(lexer::Expr e) {
  auto compiled = lexer::compile_terminal_dfa(std::span<const lexer::Expr>(&e, 1));
  EXPECT_TRUE(compiled.has_value());
  return std::make_shared<const lexer::LexerDfa>(std::move(*compiled));
}

struct Case {
  const char* name;
  NamedGrammar grammar;
  const char* alphabet;
  std::size_t max_len;
};

std::vector<Case> separated_cases() {
  std::vector<Case> cases;
  cases.push_back({"a, b?, c",
                   grammar_of(sep_seq({req(lit("a")), with(lit("b"), Quantifier::optional()),
                                       req(lit("c"))},
                                      lit(","), false)),
                   "abc,", 7});
  cases.push_back({"a?, b? allowing empty",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::optional()),
                                       with(lit("b"), Quantifier::optional())},
                                      lit(","), true)),
                   "ab,", 5});
  cases.push_back({"a?, b? not allowing empty",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::optional()),
                                       with(lit("b"), Quantifier::optional())},
                                      lit(","), false)),
                   "ab,", 5});
  cases.push_back({"a*, b",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::zero_or_more()), req(lit("b"))},
                                      lit(","), false)),
                   "ab,", 7});
  cases.push_back({"a+ alone", grammar_of(sep_seq({with(lit("a"), Quantifier::one_or_more())},
                                                  lit(";"), true)),
                   "a;", 7});
  cases.push_back({"a{2,3}, b{0,2}",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::range(2, 3)),
                                       with(lit("b"), Quantifier::range(0, 2))},
                                      lit(","), false)),
                   "ab,", 9});
  cases.push_back({"a{2,}, b{1,}",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::range(2, std::nullopt)),
                                       with(lit("b"), Quantifier::range(1, std::nullopt))},
                                      lit(","), true)),
                   "ab,", 9});
  // An item that is never present must not leave a separator behind.
  cases.push_back({"a{0,0}, b",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::range(0, 0)), req(lit("b"))},
                                      lit(","), false)),
                   "ab,", 5});
  cases.push_back({"empty, b", grammar_of(sep_seq({req(GrammarExpr::empty()), req(lit("b"))},
                                                  lit(","), true)),
                   "b,", 4});
  cases.push_back({"\"\", b, \"\"", grammar_of(sep_seq({req(lit("")), req(lit("b")), req(lit(""))},
                                                       lit(","), false)),
                   "b,", 4});
  // A nullable parser rule gets its own non-empty form.
  cases.push_back({"P, b with P = a?",
                   grammar_of(sep_seq({req(ref("P")), req(lit("b"))}, lit(","), false),
                              {parser("P", opt(lit("a")))}),
                   "ab,", 6});
  // A recursive nullable parser rule: P = (a P b)?
  cases.push_back({"P, c with P = (a P b)?",
                   grammar_of(sep_seq({req(ref("P")), req(lit("c"))}, lit(","), false),
                              {parser("P", opt(seq({lit("a"), ref("P"), lit("b")})))}),
                   "abc,", 7});
  // A nullable terminal rule, and an internal terminal rule.
  cases.push_back({"T, b with terminal T = a*",
                   grammar_of(sep_seq({req(ref("T")), req(lit("b"))}, lit(","), false),
                              {terminal("T", star(lit("a")))}),
                   "ab,", 5});
  cases.push_back(
      {"I?, b with internal terminal I = a a?",
       grammar_of(sep_seq({with(ref("I"), Quantifier::optional()), req(lit("b"))}, lit(","), false),
                  {terminal("I", seq({lit("a"), opt(lit("a"))}), true)}),
       "ab,", 5});
  cases.push_back({"[ab]*, c (regex item)",
                   grammar_of(sep_seq({req(GrammarExpr::regex("[ab]*")), req(lit("c"))}, lit(","),
                                      false)),
                   "abc,", 5});
  cases.push_back({"(a | b c?), d? with separator , or ;",
                   grammar_of(sep_seq({req(alt({lit("a"), seq({lit("b"), opt(lit("c"))})})),
                                       with(lit("d"), Quantifier::optional())},
                                      alt({lit(","), lit(";")}), false)),
                   "abcd,;", 5});
  // All-nullable sequences as items: one alternative per non-empty child.
  cases.push_back({"(a? b?), c",
                   grammar_of(sep_seq({req(seq({opt(lit("a")), opt(lit("b"))})), req(lit("c"))},
                                      lit(","), false)),
                   "abc,", 5});
  // Repeats of a child that may be empty.
  cases.push_back({"(a?){2,3}, b",
                   grammar_of(sep_seq({req(range(opt(lit("a")), 2, 3)), req(lit("b"))}, lit(","),
                                      false)),
                   "ab,", 6});
  cases.push_back({"(a?){2,}, b",
                   grammar_of(sep_seq({req(range(opt(lit("a")), 2, std::nullopt)), req(lit("b"))},
                                      lit(","), false)),
                   "ab,", 6});
  cases.push_back({"(a b?){2,}, c",
                   grammar_of(sep_seq({req(range(seq({lit("a"), opt(lit("b"))}), 2, std::nullopt)),
                                       req(lit("c"))},
                                      lit(","), false)),
                   "abc,", 6});
  cases.push_back({"(a*)+ , b*",
                   grammar_of(sep_seq({req(GrammarExpr::repeat(star(lit("a")),
                                                               Quantifier::one_or_more())),
                                       with(lit("b"), Quantifier::zero_or_more())},
                                      lit(","), false)),
                   "ab,", 6});
  // A looping alternative must not repeat after its sibling alternatives.
  cases.push_back({"(a* | b), c",
                   grammar_of(sep_seq({req(alt({star(lit("a")), lit("b")})),
                                       with(lit("c"), Quantifier::optional())},
                                      lit(","), false)),
                   "abc,", 5});
  cases.push_back({"(b | (a+)? | (a?){2,}) alone",
                   grammar_of(sep_seq({req(alt({lit("b"),
                                                opt(GrammarExpr::repeat(
                                                    lit("a"), Quantifier::one_or_more())),
                                                range(opt(lit("c")), 2, std::nullopt)}))},
                                      lit(","), false)),
                   "abc,", 4});
  cases.push_back({"P, c with P = a* | b",
                   grammar_of(sep_seq({req(ref("P")), req(lit("c"))}, lit(","), false),
                              {parser("P", alt({star(lit("a")), lit("b")}))}),
                   "abc,", 5});
  // A prebuilt lexer DFA item is as lexical as a regex item.
  cases.push_back({"dfa(a*), b",
                   grammar_of(sep_seq({req(GrammarExpr::dfa(dfa_of(lexer::Expr::repeat(
                                           lexer::Expr::bytes("a"), 0, std::nullopt)))),
                                       req(lit("b"))},
                                      lit(","), false)),
                   "ab,", 5});
  // A separated sequence nested as an item.
  cases.push_back({"(a; b?), c",
                   grammar_of(sep_seq({req(sep_seq({req(lit("a")),
                                                    with(lit("b"), Quantifier::optional())},
                                                   lit(";"), false)),
                                       with(lit("c"), Quantifier::zero_or_more())},
                                      lit(","), false)),
                   "abc,;", 6});
  cases.push_back({"four items, optional ones in between",
                   grammar_of(sep_seq({req(lit("a")), with(lit("b"), Quantifier::optional()),
                                       with(lit("c"), Quantifier::range(0, 2)), req(lit("d"))},
                                      lit(","), false)),
                   "abcd,", 7});
  cases.push_back({"no items, allowing empty", grammar_of(sep_seq({}, lit(","), true)), ",", 3});
  cases.push_back({"no items", grammar_of(sep_seq({}, lit(","), false)), ",", 3});
  return cases;
}

TEST(SeparatedSequenceLanguageTest, SeparatorsStandExactlyBetweenPresentItemsInEveryShape) {
  for (const Case& c : separated_cases()) {
    const Lang expected = reference_language(c.grammar, c.alphabet, c.max_len);
    for (const ShapeOptions& options : shape_options(kAllOrderedObjectShapes)) {
      const auto def = grammar_ast_lower(c.grammar, nullptr, options);
      ASSERT_TRUE(def.has_value()) << c.name << ": " << def.error().display();
      const Lang got = grammar_language(*def, c.alphabet, c.max_len);
      EXPECT_EQ(got, expected) << c.name << " with " << describe(options) << "\n got "
                               << show(got) << "\n expected " << show(expected);
    }
  }
}

TEST(SeparatedSequenceLanguageTest, SpotChecksOfTheMeaning) {
  // The reference itself, on the cases whose meaning is easy to state.
  const auto cases = separated_cases();
  const Lang abc = reference_language(cases[0].grammar, cases[0].alphabet, 7);
  EXPECT_EQ(abc, (Lang{"a,b,c", "a,c"}));
  const Lang never = reference_language(cases[7].grammar, cases[7].alphabet, 5);
  EXPECT_EQ(never, (Lang{"b"}));
  const Lang empty_allowed = reference_language(cases[1].grammar, cases[1].alphabet, 5);
  EXPECT_EQ(empty_allowed, (Lang{"", "a", "b", "a,b"}));
}

TEST(SeparatedSequenceTest, NullableRulesGetOneNonEmptyFormPerName) {
  // Two references to one nullable parser rule share its non-empty form; a
  // nullable terminal rule becomes a terminal named after it.
  const NamedGrammar g =
      grammar_of(sep_seq({req(ref("P")), req(ref("T")), req(ref("P"))}, lit(","), false),
                 {parser("P", opt(lit("a"))), terminal("T", star(lit("b")))});
  const auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().display();
  bool found = false;
  for (const auto& [id, name] : def->terminal_names) found |= name == "__nonnullable_ref_T";
  EXPECT_TRUE(found);
  AstLowering l;
  l.rule_exprs.emplace("P", &g.rules[1].expr);
  l.terminal_rule_flags.emplace("P", false);
  l.rule_nullable.emplace("P", true);
  const auto first = l.nonnullable_reference("P");
  const auto second = l.nonnullable_reference("P");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(l.nonnullable_refs.size(), 1u);
}

TEST(SeparatedSequenceTest, RegexItemIsANamedNonNullableTerminal) {
  const NamedGrammar g =
      grammar_of(sep_seq({req(GrammarExpr::regex("[ab]+")), req(lit("c"))}, lit(","), false));
  const auto def = lower_named_grammar_ast(g);
  ASSERT_TRUE(def.has_value()) << def.error().display();
  bool found = false;
  for (const auto& [id, name] : def->terminal_names) {
    found |= name.starts_with("__nonnullable_terminal_");
  }
  EXPECT_TRUE(found);
}

TEST(SeparatedSequenceTest, Errors) {
  struct ErrorCase {
    const char* name;
    NamedGrammar grammar;
    std::string message;
  };
  std::vector<ErrorCase> cases;
  cases.push_back({"unknown item rule",
                   grammar_of(sep_seq({req(ref("nope")), req(lit("b"))}, lit(","), false)),
                   "unknown rule referenced from SeparatedSequence: nope"});
  cases.push_back({"item range with min above max",
                   grammar_of(sep_seq({with(lit("a"), Quantifier::range(4, 1)), req(lit("b"))},
                                      lit(","), false)),
                   "repeat range minimum 4 exceeds maximum 1"});
  cases.push_back({"range with min above max inside an item",
                   grammar_of(sep_seq({req(alt({lit("x"), range(lit("a"), 3, 2)})), req(lit("b"))},
                                      lit(","), false)),
                   "repeat range minimum 3 exceeds maximum 2"});
  for (const ErrorCase& c : cases) {
    for (const ShapeOptions& options : shape_options(kAllOrderedObjectShapes)) {
      const auto def = grammar_ast_lower(c.grammar, nullptr, options);
      ASSERT_FALSE(def.has_value()) << c.name;
      EXPECT_EQ(def.error().kind(), base::ErrorKind::kGrammarParse) << c.name;
      EXPECT_EQ(def.error().message(), c.message) << c.name;
    }
  }
}

TEST(SeparatedSequenceTest, LongItemListsNeedNoDeepRecursion) {
  // 100000 items split one at a time (Left) or from the front (Right).
  std::vector<Item> items;
  for (int i = 0; i < 100'000; ++i) {
    if (i % 3 == 1) {
      items.push_back(with(lit("b"), Quantifier::optional()));
    } else {
      items.push_back(req(lit("a")));
    }
  }
  for (const OrderedObjectShape shape :
       {OrderedObjectShape::kLeft, OrderedObjectShape::kRight, OrderedObjectShape::kLeftBalanced}) {
    const NamedGrammar g = grammar_of(sep_seq(items, lit(","), false));
    const auto def =
        grammar_ast_lower(g, nullptr, ShapeOptions{shape, RepeatTreeShape::kBalanced, false});
    ASSERT_TRUE(def.has_value()) << def.error().display();
    EXPECT_LT(def->rules.size(), 500'000u);
  }
}

}  // namespace
}  // namespace quorvel::grammar
