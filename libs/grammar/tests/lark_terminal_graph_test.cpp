// Tests of the Lark terminal graph: the reference and cycle checks with
// their exact messages, the terminal start wrapper, root flags and pruning,
// and the compile of large terminal graphs into one DFA (checked by running
// the DFA on accepted and rejected strings) with its profile line.
#include "quorvel/grammar/lark_terminal_graph.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/base/testing/stderr_capture.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::grammar {
namespace {

using lexer::testing::bytes_of;
using lexer::testing::dfa_groups;
using test_support::ScopedEnv;
using test_support::StderrCapture;
using testing::alt;
using testing::grammar;
using testing::lit;
using testing::parser;
using testing::ref;
using testing::seq;
using testing::terminal;

using G = GrammarExpr;

struct ErrorCase {
  std::string name;
  NamedGrammar input;
  std::string message;
};

TEST(LarkTerminalGraphTest, ReferenceAndCycleErrors) {
  const std::vector<ErrorCase> cases = {
      {"parser rule, undefined reference", grammar({parser("a", ref("c"))}, "a"),
       "unknown Lark rule reference c"},
      {"children are walked from last to first",
       grammar({parser("a", seq({ref("x"), ref("b"), ref("y")})), parser("b", lit("q"))}, "a"),
       "unknown Lark rule reference y"},
      {"first failing rule wins",
       grammar({parser("a", ref("b")), parser("b", ref("x")), terminal("A", ref("Y"))}, "a"),
       "unknown Lark rule reference x"},
      {"terminal referring to a parser rule",
       grammar({terminal("A", ref("b")), parser("b", lit("x"))}, "A"),
       "terminal rule A references nonterminal b"},
      {"terminal referring to nothing", grammar({terminal("A", ref("C"))}, "A"),
       "terminal rule A references undefined rule C"},
      {"ignore item that is a parser rule",
       grammar({parser("s", lit("a")), parser("ws", lit(" ")), terminal("__IGNORE", ref("ws"))},
               "s", "__IGNORE"),
       "terminal rule __IGNORE references nonterminal ws"},
      {"references inside subtract and repeat are checked",
       grammar({terminal("A", G::subtract(lit("a"), G::repeat(ref("Z"), Quantifier::optional())))},
               "A"),
       "terminal rule A references undefined rule Z"},
      // Cycles.
      {"two-terminal cycle",
       grammar({parser("s", ref("A")), terminal("A", seq({ref("B"), lit("x")})),
                terminal("B", ref("A"))},
               "s"),
       "cyclic Lark terminal definition involving A"},
      {"self reference", grammar({terminal("A", seq({ref("A"), lit("x")}))}, "A"),
       "cyclic Lark terminal definition involving A"},
      {"cycle met below an acyclic name",
       grammar({parser("s", ref("A")), terminal("A", lit("x")), terminal("B", ref("C")),
                terminal("C", ref("B"))},
               "s"),
       "cyclic Lark terminal definition involving B"},
      {"cycle re-entered at the smaller name",
       grammar({parser("s", ref("X")), terminal("X", seq({ref("Z"), ref("Y")})),
                terminal("Y", ref("Z")), terminal("Z", ref("Y"))},
               "s"),
       "cyclic Lark terminal definition involving Y"},
  };
  for (const ErrorCase& c : cases) {
    auto got = lark_terminal_graph(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

struct ShapeCase {
  std::string name;
  NamedGrammar input;
  NamedGrammar expected;
};

TEST(LarkTerminalGraphTest, SmallGraphsAreFlaggedAndPruned) {
  const std::vector<ShapeCase> cases = {
      {"terminal start gets a start rule", grammar({terminal("WORD", lit("w"))}, "WORD"),
       grammar({terminal("start", ref("WORD")), terminal("WORD", lit("w"), true)}, "start")},
      {"root and internal leaf",
       grammar({parser("expr", ref("NUMBER")), terminal("NUMBER", ref("INT")),
                terminal("INT", lit("1"))},
               "expr"),
       grammar({parser("expr", ref("NUMBER")), terminal("NUMBER", ref("INT")),
                terminal("INT", lit("1"), true)},
               "expr")},
      {"unused terminal removed, parser rules always kept",
       grammar({parser("s", ref("A")), terminal("UNUSED", lit("u")), terminal("A", lit("a")),
                parser("lonely", lit("z"))},
               "s"),
       grammar({parser("s", ref("A")), terminal("A", lit("a")), parser("lonely", lit("z"))}, "s")},
      {"diamond is not a cycle",
       grammar({parser("s", ref("A")), terminal("A", seq({ref("B"), ref("C")})),
                terminal("B", ref("D")), terminal("C", ref("D")), terminal("D", lit("x"))},
               "s"),
       grammar({parser("s", ref("A")), terminal("A", seq({ref("B"), ref("C")})),
                terminal("B", ref("D"), true), terminal("C", ref("D"), true),
                terminal("D", lit("x"), true)},
               "s")},
      {"ignore terminal is a root",
       grammar({parser("s", lit("a")), terminal("WS", lit(" ")), terminal("__IGNORE", ref("WS"))},
               "s", "__IGNORE"),
       grammar(
           {parser("s", lit("a")), terminal("WS", lit(" "), true), terminal("__IGNORE", ref("WS"))},
           "s", "__IGNORE")},
      {"internal flags are recomputed",
       grammar({parser("s", ref("A")), terminal("A", lit("a"), true)}, "s"),
       grammar({parser("s", ref("A")), terminal("A", lit("a"))}, "s")},
  };
  for (const ShapeCase& c : cases) {
    auto got = lark_terminal_graph(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// A root terminal ROOT choosing among `width` terminals A0.. that each are
// the shared leaf LEAF ("x") followed by "a<i>"; the parser's start refers
// to ROOT. The closure of ROOT holds width + 2 terminals, of which width + 1
// reference others.
NamedGrammar wide_graph(int width, std::vector<NamedRule> extra = {}) {
  std::vector<NamedRule> rules{parser("start", ref("ROOT"))};
  std::vector<G> alternatives;
  for (int i = 0; i < width; ++i) alternatives.push_back(ref("A" + std::to_string(i)));
  rules.push_back(terminal("ROOT", alt(std::move(alternatives))));
  for (int i = 0; i < width; ++i) {
    rules.push_back(
        terminal("A" + std::to_string(i), seq({ref("LEAF"), lit("a" + std::to_string(i))})));
  }
  rules.push_back(terminal("LEAF", lit("x")));
  for (NamedRule& r : extra) rules.push_back(std::move(r));
  return grammar(std::move(rules), "start");
}

TEST(LarkTerminalGraphTest, LargeGraphCompilesIntoOneDfa) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
  ScopedEnv summary("QUORVEL_PROFILE_COMPILE_SUMMARY", nullptr);
  StderrCapture captured;
  auto got = lark_terminal_graph(wide_graph(40));
  const std::string err = captured.take();
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The closure's other terminals are gone; ROOT holds the DFA.
  ASSERT_EQ(got->rules.size(), 2u);
  EXPECT_EQ(got->rules[0], parser("start", ref("ROOT")));
  const NamedRule& root = got->rules[1];
  EXPECT_EQ(root.name, "ROOT");
  EXPECT_TRUE(root.terminal);
  EXPECT_FALSE(root.internal);
  const auto* dfa = root.expr.as<G::Dfa>();
  ASSERT_NE(dfa, nullptr) << root.expr.debug_string();

  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(dfa_groups(*dfa->dfa, bytes_of("xa" + std::to_string(i))).contains(0)) << i;
  }
  for (const char* rejected : {"", "x", "xa", "a0", "xa40", "xxa0", "xa0x", "xa01"}) {
    EXPECT_FALSE(dfa_groups(*dfa->dfa, bytes_of(rejected)).contains(0)) << rejected;
  }
  EXPECT_EQ(err, "[quorvel/profile][lark_terminal_graph] roots=1 compiled=1 dfa_states=" +
                     std::to_string(dfa->dfa->num_states()) + "\n");
}

TEST(LarkTerminalGraphTest, TailCallingChainCompilesToItsLanguage) {
  // D0 .. D39 call each other in tail position: Di = "a" D(i+1) | "b", and
  // D39 = LEAF ("x"). The language of D0 is a^k b for k < 39 and a^39 x.
  constexpr int kLength = 40;
  std::vector<NamedRule> rules{parser("start", ref("D0"))};
  for (int i = 0; i + 1 < kLength; ++i) {
    rules.push_back(terminal("D" + std::to_string(i),
                             alt({seq({lit("a"), ref("D" + std::to_string(i + 1))}), lit("b")})));
  }
  rules.push_back(terminal("D" + std::to_string(kLength - 1), ref("LEAF")));
  rules.push_back(terminal("LEAF", lit("x")));
  auto got = lark_terminal_graph(grammar(std::move(rules), "start"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->rules.size(), 2u);
  const auto* dfa = got->rules[1].expr.as<G::Dfa>();
  ASSERT_NE(dfa, nullptr) << got->rules[1].expr.debug_string();
  for (int k = 0; k < kLength - 1; ++k) {
    EXPECT_TRUE(dfa_groups(*dfa->dfa, bytes_of(std::string(k, 'a') + "b")).contains(0)) << k;
    EXPECT_FALSE(dfa_groups(*dfa->dfa, bytes_of(std::string(k, 'a') + "x")).contains(0)) << k;
  }
  EXPECT_TRUE(dfa_groups(*dfa->dfa, bytes_of(std::string(kLength - 1, 'a') + "x")).contains(0));
  EXPECT_FALSE(dfa_groups(*dfa->dfa, bytes_of(std::string(kLength - 1, 'a') + "b")).contains(0));
  EXPECT_FALSE(dfa_groups(*dfa->dfa, bytes_of(std::string(kLength, 'a') + "x")).contains(0));
  EXPECT_FALSE(dfa_groups(*dfa->dfa, bytes_of("bb")).contains(0));
}

TEST(LarkTerminalGraphTest, CompiledClosureKeepsTerminalsOthersNeed) {
  // LEAF is also used by the parser, and A0 by a small root: both stay, the
  // other A's disappear.
  NamedGrammar input = wide_graph(40, {parser("other", seq({ref("LEAF"), ref("SMALL")})),
                                       terminal("SMALL", seq({ref("A0"), lit("!")}))});
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", nullptr);
  ScopedEnv summary("QUORVEL_PROFILE_COMPILE_SUMMARY", nullptr);
  StderrCapture captured;
  auto got = lark_terminal_graph(input);
  EXPECT_EQ(captured.take(), "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> names;
  for (const NamedRule& r : got->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "ROOT", "A0", "LEAF", "other", "SMALL"}));
  EXPECT_TRUE(got->rules[1].expr.is<G::Dfa>());
  EXPECT_EQ(got->rules[2], terminal("A0", seq({ref("LEAF"), lit("a0")}), true));
  EXPECT_EQ(got->rules[3], terminal("LEAF", lit("x")));
  EXPECT_EQ(got->rules[5], terminal("SMALL", seq({ref("A0"), lit("!")})));
}

TEST(LarkTerminalGraphTest, ClosuresOfThirtyTwoOrFewerStayUncompiled) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "1");
  // 30 A's: a closure of 32 terminals, 31 of them referencing others, which
  // compression declines; 29 A's: a closure of 31, never considered.
  for (const int width : {29, 30}) {
    StderrCapture captured;
    auto got = lark_terminal_graph(wide_graph(width));
    EXPECT_EQ(captured.take(), "") << width;
    ASSERT_TRUE(got.has_value()) << got.error().message();
    NamedGrammar expected = wide_graph(width);
    for (NamedRule& r : expected.rules) r.internal = r.terminal && r.name != "ROOT";
    EXPECT_EQ(*got, expected) << width;
  }
}

TEST(LarkTerminalGraphTest, CompiledGraphPassesConversionErrorsOn) {
  NamedGrammar input = wide_graph(40);
  // A0 becomes LEAF followed by a special token.
  for (NamedRule& r : input.rules) {
    if (r.name == "A0") r.expr = seq({ref("LEAF"), G::token(5)});
  }
  auto got = lark_terminal_graph(input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "@token(5) cannot be composed inside a byte terminal expression");
}

TEST(LarkTerminalGraphTest, DeepExpressionsAreWalkedWithoutRecursion) {
  G deep = lit("a");
  for (int i = 0; i < 100000; ++i) deep = G::group(std::move(deep));
  G deep_ref = ref("missing");
  for (int i = 0; i < 100000; ++i) deep_ref = G::repeat(std::move(deep_ref), Quantifier::optional());
  auto ok = lark_terminal_graph(grammar({parser("s", std::move(deep))}, "s"));
  EXPECT_TRUE(ok.has_value());
  auto bad = lark_terminal_graph(grammar({parser("s", std::move(deep_ref))}, "s"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown Lark rule reference missing");
}

}  // namespace
}  // namespace quorvel::grammar
