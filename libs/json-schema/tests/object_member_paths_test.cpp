// Member path operations and the fixed-object symbol table: expression
// shapes case by case, and the paths an automaton gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/json_schema/fixed_object_symbol_table.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

GrammarExpr lit(std::string s) { return GrammarExpr::literal(std::move(s)); }
GrammarExpr ref(std::string s) { return GrammarExpr::ref(std::move(s)); }
GrammarExpr seq(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }
GrammarExpr alt(std::vector<GrammarExpr> items) { return GrammarExpr::choice(std::move(items)); }

std::vector<GrammarExpr> list(std::initializer_list<const char*> refs) {
  std::vector<GrammarExpr> out;
  for (const char* r : refs) out.push_back(ref(r));
  return out;
}

TEST(FixedObjectSymbolTableTest, LabelsInOrderOfFirstUse) {
  FixedObjectSymbolTable table;
  EXPECT_EQ(table.intern(lit("\"a\": ")), 0);
  EXPECT_EQ(table.intern(ref("JSON_NUMBER")), 1);
  EXPECT_EQ(table.intern(lit("\"a\": ")), 0);
  EXPECT_EQ(table.size(), 2u);
  // Equal expressions built separately share one label.
  EXPECT_EQ(table.intern(seq(list({"X", "Y"}))), 2);
  EXPECT_EQ(table.intern(seq(list({"X", "Y"}))), 2);
  EXPECT_EQ(table.intern(seq(list({"Y", "X"}))), 3);
  ASSERT_EQ(table.expressions().size(), 4u);
  EXPECT_EQ(table.expressions()[1], ref("JSON_NUMBER"));
}

TEST(MemberPathsTest, SplitFirstExpr) {
  struct Row {
    GrammarExpr input;
    GrammarExpr first;
    GrammarExpr rest;
  };
  std::vector<Row> rows;
  rows.push_back({seq(list({"K", "V"})), ref("K"), ref("V")});
  rows.push_back({seq(list({"K", "V", "W"})), ref("K"), seq(list({"V", "W"}))});
  rows.push_back({seq(list({"K"})), seq(list({"K"})), GrammarExpr::empty()});
  rows.push_back({ref("K"), ref("K"), GrammarExpr::empty()});
  rows.push_back({alt(list({"K", "V"})), alt(list({"K", "V"})), GrammarExpr::empty()});
  for (Row& row : rows) {
    const std::string shown = row.input.debug_string();
    auto [first, rest] = split_first_expr(row.input);
    EXPECT_EQ(first, row.first) << shown;
    EXPECT_EQ(rest, row.rest) << shown;
  }
  auto parts = split_first_alternatives(alt({seq(list({"A", "B"})), ref("C")}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, ref("A"));
  EXPECT_EQ(parts[0].second, ref("B"));
  EXPECT_EQ(parts[1].first, ref("C"));
  EXPECT_EQ(parts[1].second, GrammarExpr::empty());
}

TEST(MemberPathsTest, StripLeadingByte) {
  struct Row {
    GrammarExpr input;
    std::optional<GrammarExpr> expected;
  };
  std::vector<Row> rows;
  rows.push_back({lit("["), GrammarExpr::empty()});
  rows.push_back({lit("[1"), lit("1")});
  rows.push_back({lit("{"), std::nullopt});
  rows.push_back({seq({lit("["), ref("X"), lit("]")}), seq({ref("X"), lit("]")})});
  rows.push_back({seq({lit("[x"), ref("X")}), seq({lit("x"), ref("X")})});
  rows.push_back({seq({lit("["), ref("X")}), ref("X")});
  rows.push_back({seq({lit("[")}), GrammarExpr::empty()});
  rows.push_back({seq({ref("X"), lit("[")}), std::nullopt});
  rows.push_back({ref("X"), std::nullopt});
  for (Row& row : rows) {
    const std::string shown = row.input.debug_string();
    EXPECT_EQ(strip_leading_byte(row.input, '['), row.expected) << shown;
  }
}

TEST(MemberPathsTest, KeyPathSegments) {
  // One byte stays whole; two or more become the first byte and the rest.
  EXPECT_EQ(key_path_segments(lit("x")), std::vector<GrammarExpr>{lit("x")});
  std::vector<GrammarExpr> two;
  two.push_back(lit("\""));
  two.push_back(lit("a\": "));
  EXPECT_EQ(key_path_segments(lit("\"a\": ")), two);
  // A split-literal key is read element by element.
  GrammarExpr split = seq({ref("JSON_QUOTE"), lit("a"), ref("JSON_KEY_SUFFIX")});
  std::vector<GrammarExpr> flat;
  flat.push_back(ref("JSON_QUOTE"));
  flat.push_back(lit("a"));
  flat.push_back(ref("JSON_KEY_SUFFIX"));
  EXPECT_EQ(key_path_segments(split), flat);
  // Only JSON_QUOTE is not enough.
  GrammarExpr quote_only = seq({ref("JSON_QUOTE"), lit("a")});
  EXPECT_EQ(key_path_segments(quote_only), std::vector<GrammarExpr>{quote_only});
}

TEST(MemberPathsTest, SplitKeyAlternativesAt32) {
  for (std::size_t n : {32u, 33u}) {
    std::vector<GrammarExpr> alts;
    alts.push_back(ref("JSON_ADDITIONAL_KEY_COLON_SHARED"));
    while (alts.size() < n) alts.push_back(lit("\"k" + std::to_string(alts.size()) + "\": "));
    const GrammarExpr choice = alt(alts);
    const auto parts = split_key_alternatives(choice);
    EXPECT_EQ(parts.size(), n == 32 ? 32u : 1u) << n;
  }
  // The excluded shared colon as the left side of an exclusion counts too.
  const GrammarExpr excluded = alt({GrammarExpr::subtract(ref("json_additional_excluded_key_colon_shared"), lit("x")),
                                    lit("\"a\": ")});
  EXPECT_EQ(split_key_alternatives(excluded).size(), 2u);
  // Without the shared colon a choice stays whole.
  EXPECT_EQ(split_key_alternatives(alt({lit("a"), lit("b")})).size(), 1u);
  EXPECT_TRUE(split_key_alternatives(alt({})).empty());
}

TEST(MemberPathsTest, ExpandKeyAlternatives) {
  EXPECT_FALSE(expand_key_alternatives(lit("a")).has_value());
  GrammarExpr key = seq({ref("JSON_QUOTE"), alt({lit("a"), lit("b")}), ref("JSON_KEY_SUFFIX")});
  // The choice mentions neither symbol, so it stands for itself.
  auto one = expand_key_alternatives(key);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  GrammarExpr two_keys = alt({seq({ref("JSON_QUOTE"), lit("a"), ref("JSON_KEY_SUFFIX")}),
                              seq({ref("JSON_QUOTE"), lit("b"), ref("JSON_KEY_SUFFIX")})});
  auto expanded = expand_key_alternatives(two_keys);
  ASSERT_TRUE(expanded.has_value());
  ASSERT_EQ(expanded->size(), 2u);
  EXPECT_EQ((*expanded)[0][1], lit("a"));
  EXPECT_EQ((*expanded)[1][1], lit("b"));
}

TEST(MemberPathsTest, AddMemberPathBuildsChainsAndParallelKeys) {
  grammar::ExprNFA nfa = grammar::ExprNFA::create();
  const auto end = nfa.add_state();
  std::vector<GrammarExpr> labels;
  labels.push_back(alt({ref("JSON_ADDITIONAL_KEY_COLON_SHARED"), lit("k")}));
  labels.push_back(ref("V"));
  add_member_path(nfa, 0, std::move(labels), end, /*split_literal=*/false);
  // 0 -> mid on two parallel labels, mid -> end on V.
  ASSERT_EQ(nfa.nfa.num_states(), 3u);
  EXPECT_EQ(nfa.nfa.states[0].transitions.size(), 2u);
  EXPECT_EQ(nfa.nfa.states[2].transitions.size(), 1u);
  EXPECT_EQ(nfa.nfa.states[2].transitions[0].target, end);
  add_member_path(nfa, 0, {}, end, false);
  ASSERT_EQ(nfa.nfa.states[0].epsilons.size(), 1u);
  // Split-literal mode: one path per alternative of the key.
  grammar::ExprNFA split = grammar::ExprNFA::create();
  const auto split_end = split.add_state();
  std::vector<GrammarExpr> key_labels;
  key_labels.push_back(alt({seq({ref("JSON_QUOTE"), lit("a"), ref("JSON_KEY_SUFFIX")}),
                            seq({ref("JSON_QUOTE"), lit("b"), ref("JSON_KEY_SUFFIX")})}));
  add_member_path(split, 0, std::move(key_labels), split_end, /*split_literal=*/true);
  EXPECT_EQ(split.nfa.states[0].transitions.size(), 2u);
  EXPECT_EQ(split.nfa.num_states(), 2u + 4u);
}

TEST(MemberPathsTest, ValueOutsideString) {
  EXPECT_FALSE(json_value_outside_string(ref("JSON_NUMBER")).has_value());
  EXPECT_FALSE(json_value_outside_string(lit("\"a\"")).has_value());
  EXPECT_EQ(json_value_outside_string(ref("JSON_STRING")), json_non_string_value());
  const auto outside = json_value_outside_string(ref("json_string_constrained_7"));
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, alt({json_non_string_value(),
                           GrammarExpr::subtract(ref("JSON_STRING"), ref("json_string_constrained_7"))}));
  EXPECT_EQ(json_non_string_value(),
            alt(list({"JSON_NULL", "JSON_BOOL", "JSON_NUMBER", "json_object", "json_array"})));
}

TEST(MemberPathsTest, MentionsSymbolLooksThroughStructureOnly) {
  EXPECT_TRUE(expr_mentions_symbol(ref("A"), "A"));
  EXPECT_FALSE(expr_mentions_symbol(ref("AB"), "A"));
  EXPECT_TRUE(expr_mentions_symbol(seq({lit("x"), alt({ref("B"), GrammarExpr::group(ref("A"))})}), "A"));
  EXPECT_TRUE(expr_mentions_symbol(GrammarExpr::repeat(ref("A"), grammar::Quantifier::zero_or_more()), "A"));
  EXPECT_FALSE(expr_mentions_symbol(GrammarExpr::subtract(ref("A"), ref("B")), "A"));
  // Deep nesting does not reach the call stack.
  GrammarExpr deep = ref("A");
  for (int i = 0; i < 200000; ++i) deep = GrammarExpr::group(std::move(deep));
  EXPECT_TRUE(expr_mentions_symbol(deep, "A"));
}

TEST(MemberPathsTest, FlattenSequence) {
  std::vector<GrammarExpr> out;
  flatten_sequence(seq({ref("A"), seq({ref("B"), seq(list({"C"}))}), ref("D")}), out);
  EXPECT_EQ(out, list({"A", "B", "C", "D"}));
}

}  // namespace
}  // namespace quorvel::json_schema
