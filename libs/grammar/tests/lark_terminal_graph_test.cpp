// Tests of the Lark terminal graph: the reference and cycle checks with
// their exact messages, the terminal start wrapper, root flags and pruning,
// and the compile of large terminal graphs into one DFA (checked by running
// the DFA on accepted and rejected strings) with its profile line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/grammar/lark_terminal_graph.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::grammar {
namespace {

using G = GrammarExpr;

G R(std::string name) { return G::ref(std::move(name)); }
G L(std::string bytes) { return G::literal(std::move(bytes)); }
G Seq(std::vector<G> items) { return G::sequence(std::move(items)); }
G Ch(std::vector<G> items) { return G::choice(std::move(items)); }

NamedRule P(std::string name, G e) { return NamedRule{std::move(name), std::move(e), false, false}; }
NamedRule T(std::string name, G e) { return NamedRule{std::move(name), std::move(e), true, false}; }
NamedRule TI(std::string name, G e) { return NamedRule{std::move(name), std::move(e), true, true}; }

NamedGrammar grammar(std::string start, std::vector<NamedRule> rules,
                     std::optional<std::string> ignore = std::nullopt) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  g.ignore = std::move(ignore);
  return g;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// True when the DFA accepts `text` in group 0, following epsilon edges.
bool accepts(const lexer::LexerDfa& dfa, std::string_view text) {
  const uint32_t start = 0;
  std::vector<uint32_t> states = dfa.epsilon_closure(std::span<const uint32_t>(&start, 1));
  for (const char c : text) states = dfa.step_set(states, static_cast<uint8_t>(c));
  for (uint32_t s : states) {
    if (dfa.state(s).finalizers.contains(0)) return true;
  }
  return false;
}

struct ErrorCase {
  std::string name;
  NamedGrammar input;
  std::string message;
};

TEST(LarkTerminalGraphTest, ReferenceAndCycleErrors) {
  const std::vector<ErrorCase> cases = {
      {"parser rule, undefined reference", grammar("a", {P("a", R("c"))}),
       "unknown Lark rule reference c"},
      {"children are walked from last to first",
       grammar("a", {P("a", Seq({R("x"), R("b"), R("y")})), P("b", L("q"))}),
       "unknown Lark rule reference y"},
      {"first failing rule wins",
       grammar("a", {P("a", R("b")), P("b", R("x")), T("A", R("Y"))}),
       "unknown Lark rule reference x"},
      {"terminal referring to a parser rule", grammar("A", {T("A", R("b")), P("b", L("x"))}),
       "terminal rule A references nonterminal b"},
      {"terminal referring to nothing", grammar("A", {T("A", R("C"))}),
       "terminal rule A references undefined rule C"},
      {"ignore item that is a parser rule",
       grammar("s", {P("s", L("a")), P("ws", L(" ")), T("__IGNORE", R("ws"))}, "__IGNORE"),
       "terminal rule __IGNORE references nonterminal ws"},
      {"references inside subtract and repeat are checked",
       grammar("A", {T("A", G::subtract(L("a"), G::repeat(R("Z"), Quantifier::optional())))}),
       "terminal rule A references undefined rule Z"},
      // Cycles.
      {"two-terminal cycle", grammar("s", {P("s", R("A")), T("A", Seq({R("B"), L("x")})),
                                           T("B", R("A"))}),
       "cyclic Lark terminal definition involving A"},
      {"self reference", grammar("A", {T("A", Seq({R("A"), L("x")}))}),
       "cyclic Lark terminal definition involving A"},
      {"cycle met below an acyclic name",
       grammar("s", {P("s", R("A")), T("A", L("x")), T("B", R("C")), T("C", R("B"))}),
       "cyclic Lark terminal definition involving B"},
      {"cycle re-entered at the smaller name",
       grammar("s", {P("s", R("X")), T("X", Seq({R("Z"), R("Y")})), T("Y", R("Z")),
                     T("Z", R("Y"))}),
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
      {"terminal start gets a start rule",
       grammar("WORD", {T("WORD", L("w"))}),
       grammar("start", {T("start", R("WORD")), TI("WORD", L("w"))})},
      {"root and internal leaf",
       grammar("expr", {P("expr", R("NUMBER")), T("NUMBER", R("INT")), T("INT", L("1"))}),
       grammar("expr", {P("expr", R("NUMBER")), T("NUMBER", R("INT")), TI("INT", L("1"))})},
      {"unused terminal removed, parser rules always kept",
       grammar("s", {P("s", R("A")), T("UNUSED", L("u")), T("A", L("a")), P("lonely", L("z"))}),
       grammar("s", {P("s", R("A")), T("A", L("a")), P("lonely", L("z"))})},
      {"diamond is not a cycle",
       grammar("s", {P("s", R("A")), T("A", Seq({R("B"), R("C")})), T("B", R("D")),
                     T("C", R("D")), T("D", L("x"))}),
       grammar("s", {P("s", R("A")), T("A", Seq({R("B"), R("C")})), TI("B", R("D")),
                     TI("C", R("D")), TI("D", L("x"))})},
      {"ignore terminal is a root",
       grammar("s", {P("s", L("a")), T("WS", L(" ")), T("__IGNORE", R("WS"))}, "__IGNORE"),
       grammar("s", {P("s", L("a")), TI("WS", L(" ")), T("__IGNORE", R("WS"))}, "__IGNORE")},
      {"internal flags are recomputed",
       grammar("s", {P("s", R("A")), TI("A", L("a"))}),
       grammar("s", {P("s", R("A")), T("A", L("a"))})},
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
  std::vector<NamedRule> rules{P("start", R("ROOT"))};
  std::vector<G> alternatives;
  for (int i = 0; i < width; ++i) alternatives.push_back(R("A" + std::to_string(i)));
  rules.push_back(T("ROOT", Ch(std::move(alternatives))));
  for (int i = 0; i < width; ++i) {
    rules.push_back(T("A" + std::to_string(i), Seq({R("LEAF"), L("a" + std::to_string(i))})));
  }
  rules.push_back(T("LEAF", L("x")));
  for (NamedRule& r : extra) rules.push_back(std::move(r));
  return grammar("start", std::move(rules));
}

TEST(LarkTerminalGraphTest, LargeGraphCompilesIntoOneDfa) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
  ScopedEnv summary("QUORVEL_PROFILE_COMPILE_SUMMARY", nullptr);
  testing::internal::CaptureStderr();
  auto got = lark_terminal_graph(wide_graph(40));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The closure's other terminals are gone; ROOT holds the DFA.
  ASSERT_EQ(got->rules.size(), 2u);
  EXPECT_EQ(got->rules[0], P("start", R("ROOT")));
  const NamedRule& root = got->rules[1];
  EXPECT_EQ(root.name, "ROOT");
  EXPECT_TRUE(root.terminal);
  EXPECT_FALSE(root.internal);
  const auto* dfa = root.expr.as<G::Dfa>();
  ASSERT_NE(dfa, nullptr) << root.expr.debug_string();

  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(accepts(*dfa->dfa, "xa" + std::to_string(i))) << i;
  }
  for (const char* rejected : {"", "x", "xa", "a0", "xa40", "xxa0", "xa0x", "xa01"}) {
    EXPECT_FALSE(accepts(*dfa->dfa, rejected)) << rejected;
  }
  EXPECT_EQ(err, "[quorvel/profile][lark_terminal_graph] roots=1 compiled=1 dfa_states=" +
                     std::to_string(dfa->dfa->num_states()) + "\n");
}

TEST(LarkTerminalGraphTest, TailCallingChainCompilesToItsLanguage) {
  // D0 .. D39 call each other in tail position: Di = "a" D(i+1) | "b", and
  // D39 = LEAF ("x"). The language of D0 is a^k b for k < 39 and a^39 x.
  constexpr int kLength = 40;
  std::vector<NamedRule> rules{P("start", R("D0"))};
  for (int i = 0; i + 1 < kLength; ++i) {
    rules.push_back(T("D" + std::to_string(i),
                      Ch({Seq({L("a"), R("D" + std::to_string(i + 1))}), L("b")})));
  }
  rules.push_back(T("D" + std::to_string(kLength - 1), R("LEAF")));
  rules.push_back(T("LEAF", L("x")));
  auto got = lark_terminal_graph(grammar("start", std::move(rules)));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->rules.size(), 2u);
  const auto* dfa = got->rules[1].expr.as<G::Dfa>();
  ASSERT_NE(dfa, nullptr) << got->rules[1].expr.debug_string();
  for (int k = 0; k < kLength - 1; ++k) {
    EXPECT_TRUE(accepts(*dfa->dfa, std::string(k, 'a') + "b")) << k;
    EXPECT_FALSE(accepts(*dfa->dfa, std::string(k, 'a') + "x")) << k;
  }
  EXPECT_TRUE(accepts(*dfa->dfa, std::string(kLength - 1, 'a') + "x"));
  EXPECT_FALSE(accepts(*dfa->dfa, std::string(kLength - 1, 'a') + "b"));
  EXPECT_FALSE(accepts(*dfa->dfa, std::string(kLength, 'a') + "x"));
  EXPECT_FALSE(accepts(*dfa->dfa, "bb"));
}

TEST(LarkTerminalGraphTest, CompiledClosureKeepsTerminalsOthersNeed) {
  // LEAF is also used by the parser, and A0 by a small root: both stay, the
  // other A's disappear.
  NamedGrammar input = wide_graph(40, {P("other", Seq({R("LEAF"), R("SMALL")})),
                                       T("SMALL", Seq({R("A0"), L("!")}))});
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", nullptr);
  ScopedEnv summary("QUORVEL_PROFILE_COMPILE_SUMMARY", nullptr);
  testing::internal::CaptureStderr();
  auto got = lark_terminal_graph(input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> names;
  for (const NamedRule& r : got->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "ROOT", "A0", "LEAF", "other", "SMALL"}));
  EXPECT_TRUE(got->rules[1].expr.is<G::Dfa>());
  EXPECT_EQ(got->rules[2], TI("A0", Seq({R("LEAF"), L("a0")})));
  EXPECT_EQ(got->rules[3], T("LEAF", L("x")));
  EXPECT_EQ(got->rules[5], T("SMALL", Seq({R("A0"), L("!")})));
}

TEST(LarkTerminalGraphTest, ClosuresOfThirtyTwoOrFewerStayUncompiled) {
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "1");
  // 30 A's: a closure of 32 terminals, 31 of them referencing others, which
  // compression declines; 29 A's: a closure of 31, never considered.
  for (const int width : {29, 30}) {
    testing::internal::CaptureStderr();
    auto got = lark_terminal_graph(wide_graph(width));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << width;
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
    if (r.name == "A0") r.expr = Seq({R("LEAF"), G::token(5)});
  }
  auto got = lark_terminal_graph(input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "@token(5) cannot be composed inside a byte terminal expression");
}

TEST(LarkTerminalGraphTest, DeepExpressionsAreWalkedWithoutRecursion) {
  G deep = L("a");
  for (int i = 0; i < 100000; ++i) deep = G::group(std::move(deep));
  G deep_ref = R("missing");
  for (int i = 0; i < 100000; ++i) deep_ref = G::repeat(std::move(deep_ref), Quantifier::optional());
  auto ok = lark_terminal_graph(grammar("s", {P("s", std::move(deep))}));
  EXPECT_TRUE(ok.has_value());
  auto bad = lark_terminal_graph(grammar("s", {P("s", std::move(deep_ref))}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown Lark rule reference missing");
}

}  // namespace
}  // namespace quorvel::grammar
