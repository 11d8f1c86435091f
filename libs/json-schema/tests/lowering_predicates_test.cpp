#include "quorvel/json_schema/lowering_predicates.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

std::vector<std::string> literal_texts(const std::vector<GrammarExpr>& exprs) {
  std::vector<std::string> out;
  for (const GrammarExpr& e : exprs) {
    const auto* lit = e.as<GrammarExpr::Literal>();
    EXPECT_NE(lit, nullptr);
    out.push_back(lit != nullptr ? lit->bytes : "?");
  }
  return out;
}

SchemaNode load(std::string_view text) {
  auto fx = testing::lowering_fixture(text);
  EXPECT_TRUE(fx.has_value()) << text;
  return fx.has_value() ? fx->document->root : SchemaNode();
}

TEST(LoweringPredicatesTest, LongStringMaxLength) {
  struct Row {
    const char* schema;
    bool expected;
  };
  const std::vector<Row> rows = {
      {R"({"type": "string", "maxLength": 9999})", false},
      {R"({"type": "string", "maxLength": 10000})", true},
      {R"({"anyOf": [{"type": "integer"}, {"allOf": [{"maxLength": 20000}]}]})", true},
      {R"({"$defs": {"d": {"maxLength": 20000}}, "anyOf": [{"$ref": "#/$defs/d"}]})", false},
      {R"({"items": {"maxLength": 20000}})", false},
      {R"({"not": {"maxLength": 20000}})", false},
      {R"({"properties": {"a": {"maxLength": 20000}}})", false},
      {"true", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(schema_has_long_string_max_length(load(row.schema)), row.expected) << row.schema;
  }
  EXPECT_FALSE(branches_have_long_string_max_length({}, {}, {}));
}

TEST(LoweringPredicatesTest, UndeclaredRequiredNames) {
  ObjectKeywords k;
  EXPECT_FALSE(has_undeclared_required_name(k));
  k.required = {"a", "b"};
  k.required_order = {"a", "b"};
  EXPECT_TRUE(has_undeclared_required_name(k));
  k.properties.push_back(SchemaProperty{"a", SchemaNode::new_true("#/properties/a")});
  EXPECT_TRUE(has_undeclared_required_name(k));
  k.required = {"a"};
  k.required_order = {"a"};
  EXPECT_FALSE(has_undeclared_required_name(k));
}

TEST(LoweringPredicatesTest, IntegerMultiples) {
  struct Row {
    std::optional<double> multiple_of;
    std::int64_t lo, hi;
    std::vector<std::string> expected;
  };
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  const std::vector<Row> rows = {
      {std::nullopt, -2, 2, {"-2", "-1", "0", "1", "2"}},
      {2.0, -4, 4, {"-4", "-2", "0", "2", "4"}},
      {2.5, -5, 5, {"-5", "0", "5"}},
      {0.3, 0, 10, {"0", "3", "6", "9"}},
      {0.1, 0, 3, {"0", "1", "2", "3"}},
      {1e20, -3, 3, {"0"}},
      {1e20, 1, 3, {}},
      {7.0, 7, 7, {"7"}},
      {2.0, 7, 7, {}},
      {2.0, 5, 4, {}},
      {0.0, 0, 3, {}},
      {-2.0, 0, 3, {}},
      {9223372036854775808.0, min64, min64 + 2, {"-9223372036854775808"}},
      {9223372036854775808.0, -1, 1, {"0"}},
      {3.0, std::numeric_limits<std::int64_t>::max() - 2, std::numeric_limits<std::int64_t>::max(),
       {"9223372036854775806"}},
  };
  for (const Row& row : rows) {
    NumberKeywords k;
    k.multiple_of = row.multiple_of;
    EXPECT_EQ(literal_texts(integer_multiple_literals(k, row.lo, row.hi)), row.expected)
        << row.multiple_of.value_or(-1) << " " << row.lo << ".." << row.hi;
  }
}

TEST(LoweringPredicatesTest, IntegerAtoms) {
  const std::vector<IntegerRangeAtom> atoms = {{std::nullopt, -1, "A0"}, {0, 9, "A1"}, {10, 99, "A2"},
                                               {100, std::nullopt, "A3"}};
  auto names = [](const std::vector<GrammarExpr>& exprs) {
    std::vector<std::string> out;
    for (const GrammarExpr& e : exprs) out.push_back(e.as<GrammarExpr::Ref>()->name);
    return out;
  };
  EXPECT_EQ(names(integer_atom_symbols(atoms, 0, 99)), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(names(integer_atom_symbols(atoms, 10, std::nullopt)), (std::vector<std::string>{"A2", "A3"}));
  EXPECT_EQ(names(integer_atom_symbols(atoms, std::nullopt, 9)), (std::vector<std::string>{"A0", "A1"}));
  EXPECT_EQ(names(integer_atom_symbols(atoms, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"A0", "A1", "A2", "A3"}));
  EXPECT_TRUE(integer_atom_symbols(atoms, 5, 50).empty());
}

TEST(LoweringPredicatesTest, OpenNameKeyExpressions) {
  auto fx = testing::lowering_fixture("true");
  ASSERT_TRUE(fx.has_value());
  fx->state->open_object_property_names = {"a", "z"};
  std::vector<GrammarExpr> got = open_name_key_exprs(*fx->state, {"a", "b", "z"});
  ASSERT_EQ(got.size(), 2u);
  auto fx2 = testing::lowering_fixture("true");
  ASSERT_TRUE(fx2.has_value());
  EXPECT_EQ(got[0], property_key_expr(*fx2->state, "", "a"));
  EXPECT_EQ(got[1], property_key_expr(*fx2->state, "", "z"));
  EXPECT_TRUE(open_name_key_exprs(*fx->state, {}).empty());
}

}  // namespace
}  // namespace quorvel::json_schema
