#include "quorvel/json_schema/terminal_simplify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/testing/grammar_builders.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::testing::alt;
using grammar::testing::lit;
using grammar::testing::ref;
using grammar::testing::seq;

TEST(TerminalSimplifyTest, CaseTable) {
  struct Case {
    const char* name;
    GrammarExpr input;
    GrammarExpr expected;
  };
  std::vector<Case> cases;
  cases.push_back({"join and splice", seq({lit("a"), seq({lit("b"), ref("X")}), GrammarExpr::empty(), lit("c"), lit("")}),
                   seq({lit("ab"), ref("X"), lit("c")})});
  cases.push_back({"all empty", seq({lit(""), GrammarExpr::empty()}), GrammarExpr::empty()});
  cases.push_back({"one literal", seq({lit("x")}), lit("x")});
  cases.push_back({"escaped dot", GrammarExpr::regex("\\."), lit(".")});
  cases.push_back({"bare dot", GrammarExpr::regex("."), GrammarExpr::regex(".")});
  cases.push_back({"class escape", GrammarExpr::regex("\\d"), GrammarExpr::regex("\\d")});
  cases.push_back({"dollar", GrammarExpr::regex("$"), GrammarExpr::regex("$")});
  cases.push_back({"letter", GrammarExpr::regex("a"), lit("a")});
  cases.push_back({"quote", GrammarExpr::regex("\""), lit("\"")});
  cases.push_back({"escaped space", GrammarExpr::regex("\\ "), lit(" ")});
  cases.push_back({"two letters", GrammarExpr::regex("ab"), GrammarExpr::regex("ab")});
  cases.push_back({"group kept", GrammarExpr::group(lit("a")), GrammarExpr::group(lit("a"))});
  cases.push_back({"choice of one", alt({seq({lit("a"), lit("b")})}), lit("ab")});
  cases.push_back({"regex in sequence", seq({lit("\""), GrammarExpr::regex(","), lit(" ")}), lit("\", ")});
  for (Case& c : cases) {
    EXPECT_EQ(simplify_terminal_expr(std::move(c.input)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::json_schema
