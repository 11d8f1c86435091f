// The shared expression builders: their edge behaviour on empty and
// one-element lists, the integer subsumption of choice_expr, and the symbol
// walk.

#include "quorvel/json_schema/expr_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

GrammarExpr sym(std::string_view n) { return GrammarExpr::ref(std::string(n)); }
GrammarExpr lit(std::string_view b) { return GrammarExpr::literal(std::string(b)); }

std::vector<GrammarExpr> list(std::initializer_list<std::string_view> symbols) {
  std::vector<GrammarExpr> out;
  for (std::string_view s : symbols) out.push_back(sym(s));
  return out;
}

TEST(ExprBuildersTest, SequenceEdgeCases) {
  EXPECT_EQ(sequence_expr({}), GrammarExpr::empty());

  // One element comes back unchanged, even when it is itself a Sequence.
  std::vector<GrammarExpr> inner;
  inner.push_back(lit("a"));
  inner.push_back(sym("b"));
  const GrammarExpr inner_seq = GrammarExpr::sequence(inner);
  std::vector<GrammarExpr> one;
  one.push_back(inner_seq);
  EXPECT_EQ(sequence_expr(std::move(one)), inner_seq);

  // Two or more: a Sequence exactly as given (no splicing, Empty kept).
  std::vector<GrammarExpr> items;
  items.push_back(inner_seq);
  items.push_back(GrammarExpr::empty());
  const GrammarExpr s = sequence_expr(items);
  ASSERT_TRUE(s.is<GrammarExpr::Sequence>());
  EXPECT_EQ(s.as<GrammarExpr::Sequence>()->items, items);
}

TEST(ExprBuildersTest, ChoiceTable) {
  struct Case {
    const char* what;
    std::vector<GrammarExpr> input;
    GrammarExpr expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty list is the empty Choice, not Empty", {}, GrammarExpr::choice({})});
  cases.push_back({"one alternative is itself", list({"x"}), sym("x")});
  cases.push_back(
      {"integer before number is removed", list({"JSON_INTEGER", "JSON_NUMBER"}), sym("JSON_NUMBER")});
  {
    std::vector<GrammarExpr> in;
    in.push_back(sym("JSON_INTEGER_ATOM_3"));
    in.push_back(lit("x"));
    in.push_back(sym("JSON_NUMBER"));
    in.push_back(sym("JSON_INTEGER"));
    std::vector<GrammarExpr> out;
    out.push_back(lit("x"));
    out.push_back(sym("JSON_NUMBER"));
    cases.push_back({"atoms and integers on both sides go", std::move(in), GrammarExpr::choice(out)});
  }
  cases.push_back({"without JSON_NUMBER integers stay", list({"JSON_INTEGER", "JSON_STRING"}),
                   GrammarExpr::choice(list({"JSON_INTEGER", "JSON_STRING"}))});
  cases.push_back({"exactly the 18-byte prefix is an atom", list({"JSON_INTEGER_ATOM_", "JSON_NUMBER"}),
                   sym("JSON_NUMBER")});
  cases.push_back({"17 bytes is not an atom", list({"JSON_INTEGER_ATOM", "JSON_NUMBER"}),
                   GrammarExpr::choice(list({"JSON_INTEGER_ATOM", "JSON_NUMBER"}))});
  cases.push_back({"duplicates and order kept", list({"b", "a", "b"}),
                   GrammarExpr::choice(list({"b", "a", "b"}))});
  {
    std::vector<GrammarExpr> in;
    in.push_back(GrammarExpr::group(sym("JSON_NUMBER")));
    in.push_back(sym("JSON_INTEGER"));
    std::vector<GrammarExpr> expected = in;
    cases.push_back({"a grouped JSON_NUMBER does not count", std::move(in), GrammarExpr::choice(expected)});
  }
  {
    std::vector<GrammarExpr> in;
    in.push_back(GrammarExpr::choice(list({"JSON_NUMBER"})));
    in.push_back(sym("JSON_INTEGER"));
    std::vector<GrammarExpr> expected = in;
    cases.push_back({"a nested JSON_NUMBER does not count", std::move(in), GrammarExpr::choice(expected)});
  }
  cases.push_back({"only integers next to a number leave the number",
                   list({"JSON_INTEGER", "JSON_INTEGER_ATOM_0", "JSON_NUMBER", "JSON_INTEGER"}),
                   sym("JSON_NUMBER")});
  for (Case& c : cases) {
    EXPECT_EQ(choice_expr(std::move(c.input)), c.expected) << c.what;
  }
}

TEST(ExprBuildersTest, RemoveIntegerAlternativesKeepsOrder) {
  std::vector<GrammarExpr> v = list({"a", "JSON_INTEGER", "b", "JSON_INTEGER_ATOM_12", "c"});
  v.push_back(lit("JSON_INTEGER"));  // a literal with that text is not a symbol
  remove_integer_alternatives(v);
  std::vector<GrammarExpr> expected = list({"a", "b", "c"});
  expected.push_back(lit("JSON_INTEGER"));
  EXPECT_EQ(v, expected);
}

TEST(ExprBuildersTest, ReferencedSymbolsWalkOrder) {
  // Sequence(a, b, a) -> a, b, a.
  std::vector<std::string_view> out;
  const GrammarExpr s = GrammarExpr::sequence(list({"a", "b", "a"}));
  referenced_symbols(s, out);
  EXPECT_EQ(out, (std::vector<std::string_view>{"a", "b", "a"}));

  // Every container kind, in the documented order.
  std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items;
  items.emplace_back(sym("s1"), std::nullopt);
  items.emplace_back(sym("s2"), Quantifier::optional());
  std::vector<GrammarExpr> parts;
  parts.push_back(GrammarExpr::group(sym("g")));
  parts.push_back(GrammarExpr::subtract(sym("l"), sym("r")));
  parts.push_back(GrammarExpr::intersect(sym("i1"), sym("i2")));
  parts.push_back(GrammarExpr::repeat(sym("rep"), Quantifier::zero_or_more()));
  parts.push_back(GrammarExpr::separated_sequence(std::move(items), sym("sep"), false));
  parts.push_back(lit("not a symbol"));
  parts.push_back(GrammarExpr::regex("x+"));
  parts.push_back(GrammarExpr::choice(list({"c1", "c2"})));
  grammar::ExprNFA nfa = grammar::ExprNFA::create();
  const auto s1 = nfa.add_state();
  nfa.add_transition(0, sym("n1"), s1);
  nfa.add_transition(s1, lit(","), 0);
  nfa.add_transition(s1, sym("n2"), s1);
  const GrammarExpr with_nfa = GrammarExpr::expr_nfa(std::move(nfa).finish());
  parts.push_back(with_nfa);
  out.clear();
  const GrammarExpr all = GrammarExpr::sequence(std::move(parts));
  referenced_symbols(all, out);
  EXPECT_EQ(out, (std::vector<std::string_view>{"g", "l", "r", "i1", "i2", "rep", "s1", "s2", "sep",
                                                "c1", "c2", "n1", "n2"}));
}

TEST(ExprBuildersTest, LiteralLists) {
  const std::vector<GrammarExpr> bytes = literal_per_byte(std::string_view("a\0b", 3));
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], lit("a"));
  EXPECT_EQ(bytes[1], GrammarExpr::literal(std::string(1, '\0')));
  EXPECT_EQ(bytes[2], lit("b"));
  EXPECT_TRUE(literal_per_byte("").empty());

  const std::vector<GrammarExpr> strings = literal_list({"\"a\"", "", "xyz"});
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[0], lit("\"a\""));
  EXPECT_EQ(strings[1], lit(""));
  EXPECT_EQ(strings[2], lit("xyz"));
}

TEST(ExprBuildersTest, QuotedStringAndSeparator) {
  const GrammarExpr q = quoted_string_expr("CHAR");
  std::vector<GrammarExpr> expected;
  expected.push_back(lit("\""));
  expected.push_back(GrammarExpr::repeat(sym("CHAR"), Quantifier::zero_or_more()));
  expected.push_back(lit("\""));
  EXPECT_EQ(q, GrammarExpr::sequence(expected));
  EXPECT_EQ(item_separator_expr(), sym("JSON_ITEM_SEPARATOR"));
  EXPECT_EQ(symbol_expr("x"), sym("x"));
  EXPECT_EQ(literal_expr("x"), lit("x"));
}

TEST(ExprBuildersTest, PushHelpersAppend) {
  std::vector<GrammarExpr> v;
  push_expr(v, sym("a"));
  push_expr(v, sym("b"));
  EXPECT_EQ(v, list({"a", "b"}));
  SeparatedItems items;
  push_separated_item(items, {sym("x"), Quantifier::one_or_more()});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, Quantifier::one_or_more());
  std::vector<int> entries;
  push_property_entry(entries, 3);
  push_property_entry(entries, 1);
  EXPECT_EQ(entries, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace quorvel::json_schema
