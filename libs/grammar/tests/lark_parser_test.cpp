// Tests of the Lark parser: sources with the named grammars they read to
// (built by hand), sources with their exact error messages, the nesting
// limit, and the switch that turns right-linear compression off.
#include "quorvel/grammar/lark_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"

namespace quorvel::grammar {
namespace {

using test_support::ScopedEnv;
using testing::alt;
using testing::grammar;
using testing::lit;
using testing::opt;
using testing::parser;
using testing::plus;
using testing::range;
using testing::ref;
using testing::seq;
using testing::star;
using testing::terminal;

using G = GrammarExpr;

struct GrammarCase {
  std::string source;
  NamedGrammar expected;
};

TEST(LarkParserTest, SourcesReadToTheirGrammars) {
  const std::vector<GrammarCase> cases = {
      {"start: a b | c\na: \"x\"\nb: \"y\"\nc: \"z\"",
       grammar({parser("start", alt({seq({ref("a"), ref("b")}), ref("c")})), parser("a", lit("x")),
                parser("b", lit("y")), parser("c", lit("z"))},
               "start")},
      // The first rule names the start unless some rule is named start.
      {"expr: b\nb: \"x\"", grammar({parser("expr", ref("b")), parser("b", lit("x"))}, "expr")},
      {"expr: start\nstart: \"x\"",
       grammar({parser("expr", ref("start")), parser("start", lit("x"))}, "start")},
      // Rule kinds follow the name; ? ! and priorities are dropped.
      {"?expr: b\n!b: A\nA: \"a\"",
       grammar({parser("expr", ref("b")), parser("b", ref("A")), terminal("A", lit("a"))}, "expr")},
      {"?\?!expr.2: TOKEN\nTOKEN.5: \"x\"\n_: \"u\"\nAb: _",
       grammar({parser("expr", ref("TOKEN")), terminal("TOKEN", lit("x")), terminal("_", lit("u")),
                parser("Ab", ref("_"))},
               "expr")},
      // A name defined twice gives two rules.
      {"start: \"a\"\nstart: \"b\"",
       grammar({parser("start", lit("a")), parser("start", lit("b"))}, "start")},
      // Alternatives continue on a line that begins with a bar.
      {"start: a\n| b\n\n  | c\na: \"x\"\nb: \"y\"\nc: \"z\"",
       grammar({parser("start", alt({ref("a"), ref("b"), ref("c")})), parser("a", lit("x")),
                parser("b", lit("y")), parser("c", lit("z"))},
               "start")},
      // An empty body; an empty alternative; no line feed needed after a body.
      {"start:\nb: \"x\"", grammar({parser("start", seq({})), parser("b", lit("x"))}, "start")},
      {"start: b | !c: \"y\"\nb: \"x\"", grammar({parser("start", alt({ref("b"), seq({})})),
                                                  parser("c", lit("y")), parser("b", lit("x"))},
                                                 "start")},
      // Literals: sequences, empty literals, a flag letter is a name.
      {"start: \"a\" 'b' \"\"",
       grammar({parser("start", seq({lit("a"), lit("b"), seq({})}))}, "start")},
      {"start: \"a\"i\ni: \"x\"",
       grammar({parser("start", seq({lit("a"), ref("i")})), parser("i", lit("x"))}, "start")},
      {"start: \"\\x41\\xe9\\u00e9\\U000000E9\\q\"",
       grammar({parser("start", lit("A\xC3\xA9\xC3\xA9\xC3\xA9\\q"))}, "start")},
      // Literal ranges.
      {"start: \"a\"..\"z\"",
       grammar({parser("start", G::char_class("a-z", false, true))}, "start")},
      {"start: \"\\x00\"..\"\\x1f\"",
       grammar({parser("start", G::char_class("\\x00-\\x1f", false, true))}, "start")},
      {"start: \"-\"..\"]\"",
       grammar({parser("start", G::char_class("\\--\\]", false, true))}, "start")},
      {"start: \"a\"..\"a\"",
       grammar({parser("start", G::char_class("a-a", false, true))}, "start")},
      // A literal followed by one dot is the literal and then any byte.
      {"start: \"a\" .", grammar({parser("start", seq({lit("a"), G::any_byte()}))}, "start")},
      // Postfix operators, brackets, groups without Group nodes.
      {"start: a? b* c+ [a] (a b)* (b*)*\na: \"x\"\nb: \"y\"\nc: \"z\"",
       grammar({parser("start", seq({opt(ref("a")), star(ref("b")), plus(ref("c")), opt(ref("a")),
                                     star(seq({ref("a"), ref("b")})), star(star(ref("b")))})),
                parser("a", lit("x")), parser("b", lit("y")), parser("c", lit("z"))},
               "start")},
      {"start: ((a))\na: \"x\"",
       grammar({parser("start", ref("a")), parser("a", lit("x"))}, "start")},
      {"start: [a | \"q\"]\na: \"x\"",
       grammar({parser("start", opt(alt({ref("a"), lit("q")}))), parser("a", lit("x"))}, "start")},
      // Tilde repeats.
      {"start: x ~ 3\nx: \"x\"",
       grammar({parser("start", range(ref("x"), 3, 3)), parser("x", lit("x"))}, "start")},
      {"start: x~2..4\nx: \"x\"",
       grammar({parser("start", range(ref("x"), 2, 4)), parser("x", lit("x"))}, "start")},
      {"start: x ~ 3 .\nx: \"x\"",
       grammar(
           {parser("start", seq({range(ref("x"), 3, 3), G::any_byte()})), parser("x", lit("x"))},
           "start")},
      // Regexes, special tokens, any byte.
      {"start: /a\\/b/ @token(5) .",
       grammar({parser("start", seq({G::regex("a\\/b"), G::token(5), G::any_byte()}))}, "start")},
      {"start: @token(0) | @token(4294967295)",
       grammar({parser("start", alt({G::token(0), G::token(4294967295u)}))}, "start")},
      // Aliases leave no trace.
      {"a: b -> c | d -> E\nb: \"x\"\nd: \"y\"",
       grammar(
           {parser("a", alt({ref("b"), ref("d")})), parser("b", lit("x")), parser("d", lit("y"))},
           "a")},
      // %ignore items become the terminal rule __IGNORE, in source order.
      {"start: \"a\"\n%ignore \" \"",
       grammar({parser("start", lit("a")), terminal("__IGNORE", lit(" "))}, "start", "__IGNORE")},
      {"%ignore WS\nstart: \"a\"\n%ignore \"\\t\"\nWS: \" \"",
       grammar({parser("start", lit("a")), terminal("WS", lit(" "), true),
                terminal("__IGNORE", alt({ref("WS"), lit("\t")}))},
               "start", "__IGNORE")},
      // Other directives are skipped.
      {"%import common.WS\n%declare X\n%override y\nstart: \"a\"",
       grammar({parser("start", lit("a"))}, "start")},
      // Comments.
      {"// head\nstart: \"a\" # tail\n", grammar({parser("start", lit("a"))}, "start")},
  };
  for (const GrammarCase& c : cases) {
    auto got = parse_lark(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << "\n error: " << got.error().message();
    EXPECT_EQ(*got, c.expected) << "source:\n" << c.source;
  }
}

// The terminal graph runs as the last step: terminal starts are wrapped,
// non-roots become internal, unused terminals disappear.
TEST(LarkParserTest, TerminalGraphShapesTheResult) {
  const std::vector<GrammarCase> cases = {
      {"WORD: \"w\"",
       grammar({terminal("start", ref("WORD")), terminal("WORD", lit("w"), true)}, "start")},
      {"expr: NUMBER\nNUMBER: INT\nINT: \"1\"",
       grammar({parser("expr", ref("NUMBER")), terminal("NUMBER", ref("INT")),
                terminal("INT", lit("1"), true)},
               "expr")},
      {"start: A\nA: \"a\"\nUNUSED: \"u\"",
       grammar({parser("start", ref("A")), terminal("A", lit("a"))}, "start")},
  };
  for (const GrammarCase& c : cases) {
    auto got = parse_lark(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << "\n error: " << got.error().message();
    EXPECT_EQ(*got, c.expected) << "source:\n" << c.source;
  }
}

struct ErrorCase {
  std::string source;
  std::string message;
};

TEST(LarkParserTest, ErrorsHaveTheirExactMessages) {
  const std::vector<ErrorCase> cases = {
      // Definitions.
      {"", "empty grammar"},
      {"\n\n# only a comment\n%import common.WS\n", "empty grammar"},
      {"%ignore \" \"\n%ignore \"\\t\"", "empty grammar"},
      {"?", "expected rule name, got end of input"},
      {": a", "expected rule name, got Colon"},
      {"\"x\": a", "expected rule name, got Literal(\"x\")"},
      {"a: b, c", "expected rule name, got Comma"},
      {"a: b**", "expected rule name, got Star"},
      {"a: b\n  c", "expected Colon, got end of input"},
      {"start: a\nb", "expected Colon, got end of input"},
      {"a b: c", "expected Colon, got Ident(\"b\")"},
      {"a.: b", "expected Colon, got Dot"},
      {"a", "expected Colon, got end of input"},
      // Groups and brackets.
      {"a: (b", "expected RParen, got end of input"},
      {"a: (b]", "expected RParen, got RBracket"},
      {"a: [b", "expected RBracket, got end of input"},
      {"a: [b\n]", "expected RBracket, got Newline"},
      // %ignore needs an atom.
      {"%ignore", "expected atom, got None"},
      {"%ignore\n", "expected atom, got Some(Newline)"},
      {"%ignore |", "expected atom, got Some(Pipe)"},
      // Aliases.
      {"a: b ->", "expected alias name after ->, got end of input"},
      {"a: b -> \"x\"", "expected alias name after ->, got Literal(\"x\")"},
      {"a: b ->\nc", "expected alias name after ->, got Newline"},
      // Tilde repeats.
      {"a: x ~ y", "expected number after ~"},
      {"a: x ~", "expected number after ~"},
      {"a: x ~ 1..y", "expected number after .."},
      {"a: x ~ 1..", "expected number after .."},
      {"a: x ~ 3..1", "tilde max must be >= min"},
      // Literal ranges.
      {"a: \"a\"..b", "expected literal after .. in Lark literal range, got Ident(\"b\")"},
      {"a: \"a\"..", "expected literal after .. in Lark literal range, got end of input"},
      {"a: \"ab\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"a\"..\"yz\"", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"é\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"b\"..\"a\"", "invalid Lark literal range \"b\"..\"a\""},
      {"a: \"\\n\"..\"\\t\"", "invalid Lark literal range \"\\n\"..\"\\t\""},
      // Lexical errors come first, even after a syntax error.
      {"a b c {", "unexpected character '{' at position 6"},
      // The terminal graph's messages follow.
      {"start: a c\na: \"x\"", "unknown Lark rule reference c"},
      {"start: a b c", "unknown Lark rule reference c"},
      {"A: b\nb: \"x\"", "terminal rule A references nonterminal b"},
      {"A: C", "terminal rule A references undefined rule C"},
      {"A: B \"x\"\nB: A", "cyclic Lark terminal definition involving A"},
      {"A: A \"x\"", "cyclic Lark terminal definition involving A"},
      {"start: \"a\"\n%ignore ws\nws: \" \"", "terminal rule __IGNORE references nonterminal ws"},
      // %import provides nothing: the imported name is reported by name.
      {"%import common.WS\nstart: \"a\" WS", "unknown Lark rule reference WS"},
      {"%import common (NUMBER, WS)\nstart: NUMBER", "unknown Lark rule reference NUMBER"},
      {"%import common.NUMBER\nVALUE: NUMBER \"!\"\nstart: VALUE",
       "terminal rule VALUE references undefined rule NUMBER"},
      // Special tokens inside terminals pass the parser; they fail when the
      // terminal is converted, not here.
  };
  for (const ErrorCase& c : cases) {
    auto got = parse_lark(c.source);
    ASSERT_FALSE(got.has_value()) << "source accepted:\n" << c.source;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), c.message) << "source:\n" << c.source;
  }
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LarkParserTest, DeepNestingFailsInsteadOfOverflowing) {
  constexpr std::size_t kDeep = 100000;
  for (const auto& [open, close] : {std::pair{"(", ")"}, std::pair{"[", "]"}}) {
    const std::string deep = "start: " + repeated(open, kDeep) + "\"a\"" + repeated(close, kDeep);
    auto got = parse_lark(deep);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "grammar nesting exceeds 1000 levels");
    // Unclosed too: the limit is met before the missing closers.
    auto unclosed = parse_lark("start: " + repeated(open, kDeep));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message(), "grammar nesting exceeds 1000 levels");
  }
  // %ignore items are atoms under the same limit.
  auto ignore = parse_lark("start: \"a\"\n%ignore " + repeated("(", kDeep));
  ASSERT_FALSE(ignore.has_value());
  EXPECT_EQ(ignore.error().message(), "grammar nesting exceeds 1000 levels");

  // 1000 levels are accepted, 1001 are not.
  auto at_limit = parse_lark("start: " + repeated("(", 1000) + "\"a\"" + repeated(")", 1000));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(*at_limit, grammar({parser("start", lit("a"))}, "start"));
  auto over = parse_lark("start: " + repeated("(", 1001) + "\"a\"" + repeated(")", 1001));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "grammar nesting exceeds 1000 levels");

  // Flat repetition is not nesting: a long sequence and many alternatives.
  auto wide = parse_lark("start: " + repeated("\"a\" | ", kDeep) + "\"b\"");
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  ASSERT_EQ(wide->rules.size(), 1u);
  ASSERT_TRUE(wide->rules[0].expr.is<G::Choice>());
  EXPECT_EQ(wide->rules[0].expr.as<G::Choice>()->alternatives.size(), kDeep + 1);
}

// 33 parser rules in one cycle, each calling the next in tail position: a
// grammar that right-linear compression rewrites into one automaton.
std::string right_linear_source() {
  std::string s = "start: r0 | \"q\"\n";
  for (int i = 0; i < 32; ++i) {
    s += "r" + std::to_string(i) + ": \"a\" r" + std::to_string((i + 1) % 32) + " | \"b\"\n";
  }
  return s;
}

NamedGrammar right_linear_uncompressed() {
  std::vector<NamedRule> rules{parser("start", alt({ref("r0"), lit("q")}))};
  for (int i = 0; i < 32; ++i) {
    rules.push_back(
        parser("r" + std::to_string(i),
               alt({seq({lit("a"), ref("r" + std::to_string((i + 1) % 32))}), lit("b")})));
  }
  return grammar(std::move(rules), "start");
}

TEST(LarkParserTest, RightLinearCompressionFollowsItsSwitch) {
  constexpr const char* kSwitch = "QUORVEL_ENABLE_RIGHT_LINEAR_COMPRESSION";
  const std::string source = right_linear_source();
  for (const char* off : {" OFF ", "", "0", "no", "False"}) {
    ScopedEnv env(kSwitch, off);
    auto got = parse_lark(source);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, right_linear_uncompressed()) << "switch value '" << off << "'";
  }
  for (const char* on : {"yes", "1", "anything", static_cast<const char*>(nullptr)}) {
    ScopedEnv env(kSwitch, on);
    auto got = parse_lark(source);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_NE(*got, right_linear_uncompressed()) << "switch value " << (on ? on : "unset");
    const NamedRule* start = got->find_rule("start");
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->expr.is<G::ExprNFA>() || start->expr.is<G::Choice>());
    EXPECT_LT(got->rules.size(), 33u);
  }
  // A grammar with %ignore is never compressed.
  ScopedEnv env(kSwitch, "1");
  auto ignored = parse_lark(source + "%ignore \" \"\n");
  ASSERT_TRUE(ignored.has_value());
  NamedGrammar expected = right_linear_uncompressed();
  expected.rules.push_back(terminal("__IGNORE", lit(" ")));
  expected.ignore = "__IGNORE";
  EXPECT_EQ(*ignored, expected);
}

}  // namespace
}  // namespace quorvel::grammar
