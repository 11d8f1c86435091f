// Parsing the EBNF dialect: case tables of sources and the NamedGrammar they
// give, sources and the exact texts of their errors, and the nesting limit.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/ebnf_importer.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"

namespace quorvel::grammar {
namespace {

using testing::alt;
using testing::lit;
using testing::opt;
using testing::parser;
using testing::plus;
using testing::ref;
using testing::seq;
using testing::star;
using testing::terminal;

using E = GrammarExpr;

E cls(const char* text, bool negated) { return E::char_class(text, negated, /*utf8=*/true); }

// A grammar as the importer builds it: start = first rule, nothing else set.
NamedGrammar grammar(std::vector<NamedRule> rules) {
  std::string start = rules.front().name;
  return testing::grammar(std::move(rules), std::move(start));
}

struct GrammarCase {
  std::string source;
  NamedGrammar expected;
};

TEST(EbnfParserTest, SourcesGiveTheseGrammars) {
  std::vector<GrammarCase> cases;
  cases.push_back(
      {"a ::= b c | d", grammar({parser("a", alt({seq({ref("b"), ref("c")}), ref("d")}))})});
  // The three separators are the same rule.
  cases.push_back({"a : b", grammar({parser("a", ref("b"))})});
  cases.push_back({"a := b", grammar({parser("a", ref("b"))})});
  cases.push_back({"a ::= b", grammar({parser("a", ref("b"))})});
  // Nothing after the separator, and an empty alternative: empty sequences.
  cases.push_back({"a ::=", grammar({parser("a", seq({}))})});
  cases.push_back({"a ::= b |", grammar({parser("a", alt({ref("b"), seq({})}))})});
  cases.push_back({"a ::= | b", grammar({parser("a", alt({seq({}), ref("b")}))})});
  // Terminal flag: upper-case letters, digits and underscores only.
  cases.push_back(
      {"A ::= 'x'\nAb ::= 'y'\n_ ::= 'z'\nWS_2 ::= ' '\nNumber ::= A\n_a ::= A",
       grammar({terminal("A", lit("x")), parser("Ab", lit("y")), terminal("_", lit("z")),
                terminal("WS_2", lit(" ")), parser("Number", ref("A")), parser("_a", ref("A"))})});
  // Atoms.
  cases.push_back({"a ::= 'x' \"y\" @token(7) [a-z] [^0-9] .",
                   grammar({parser("a", seq({lit("x"), lit("y"), E::token(7), cls("a-z", false),
                                             cls("0-9", true), E::any_byte()}))})});
  cases.push_back({"a ::= ''", grammar({parser("a", lit(""))})});
  cases.push_back({"a ::= '\\xE9'", grammar({parser("a", lit("\xC3\xA9"))})});
  // Postfix operators bind to one atom; groups leave no Group node.
  cases.push_back({"a ::= b? c* d+",
                   grammar({parser("a", seq({opt(ref("b")), star(ref("c")), plus(ref("d"))}))})});
  cases.push_back({"a ::= (b c)+ | (d)",
                   grammar({parser("a", alt({plus(seq({ref("b"), ref("c")})), ref("d")}))})});
  cases.push_back({"a ::= (b?)*", grammar({parser("a", star(opt(ref("b"))))})});
  cases.push_back({"a ::= ()", grammar({parser("a", seq({}))})});
  cases.push_back({"a ::= ((b | c) d)?",
                   grammar({parser("a", opt(seq({alt({ref("b"), ref("c")}), ref("d")})))})});
  // Comments, blank lines, leading newlines, CRLF.
  cases.push_back({"\n\n# header\na ::= b # note\n\n   \nb ::= 'x'\r\n",
                   grammar({parser("a", ref("b")), parser("b", lit("x"))})});
  // Duplicate names are kept in order; the first rule is the start.
  cases.push_back({"x ::= y\ny ::= 'a'\nx ::= 'b'",
                   grammar({parser("x", ref("y")), parser("y", lit("a")), parser("x", lit("b"))})});

  for (const GrammarCase& c : cases) {
    auto got = parse_ebnf(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.source;
    EXPECT_FALSE(got->ignore.has_value());
    EXPECT_FALSE(got->default_lexer_group.has_value());
    EXPECT_TRUE(got->terminal_lexer_groups.empty());
    EXPECT_TRUE(got->literal_lexer_groups.empty());
  }
}

struct ErrorCase {
  std::string source;
  std::string message;
};

TEST(EbnfParserTest, ErrorsHaveTheseTexts) {
  const std::vector<ErrorCase> cases = {
      {"", "empty grammar"},
      {"\n\n# nothing\n  \n", "empty grammar"},
      {"a b", "expected Separator, found Ident(\"b\")"},
      {"a", "unexpected end of input"},
      {"a\n::= b", "expected Separator, found Newline"},
      {"a ::= (b", "unexpected end of input"},
      {"a ::= (b\n)", "expected RParen, found Newline"},
      {"a ::= (b c", "unexpected end of input"},
      {"a ::= (b | c ::= d)", "expected RParen, found Separator"},
      {"a ::= b**", "expected rule name, found Star"},
      {"a ::= b?*", "expected rule name, found Star"},
      {"a ::= (b**)", "expected RParen, found Star"},
      {"a ::= b\n| c", "expected rule name, found Pipe"},
      {"a ::= b c ::= d", "expected rule name, found Separator"},
      {"a :: b", "expected rule name, found Separator"},
      {"a ::= b)", "expected rule name, found RParen"},
      {"'x' ::= b", "expected rule name, found Literal(\"x\")"},
      {"::= b", "expected rule name, found Separator"},
      {"@token(3) ::= b", "expected rule name, found SpecialToken(3)"},
      {"[a] ::= b", "expected rule name, found CharClass { def: \"a\", negate: false }"},
      {"a ::= b\n?", "expected rule name, found Question"},
      {"a ::= b ::= c", "expected rule name, found Separator"},
      // Lexical errors win even when a syntax error comes first.
      {"a b\nc ::= d;", "unexpected character ';'"},
      {"::=\n'unterminated", "unterminated string literal"},
  };
  for (const ErrorCase& c : cases) {
    auto got = parse_ebnf(c.source);
    ASSERT_FALSE(got.has_value()) << c.source;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), c.message) << c.source;
    EXPECT_EQ(got.error().display(), "Grammar parse error: " + c.message);
  }
}

TEST(EbnfParserTest, ExpectComparesKindAndPayload) {
  EbnfParser parser({EbnfToken::ident("a"), EbnfToken::ident("b")});
  EXPECT_TRUE(parser.expect(EbnfToken::ident("a")).has_value());
  auto wrong = parser.expect(EbnfToken::ident("c"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "expected Ident(\"c\"), found Ident(\"b\")");
  EXPECT_FALSE(parser.next_token().has_value());
  auto end = parser.expect(EbnfToken::simple(EbnfTokenKind::kRParen));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "unexpected end of input");
}

TEST(EbnfParserTest, SequenceAndAlternativesStopWithoutConsuming) {
  auto tokens = tokenize_ebnf("b c ) d");
  ASSERT_TRUE(tokens.has_value());
  EbnfParser parser(std::move(*tokens));
  auto e = parse_ebnf_alternatives(parser, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, seq({ref("b"), ref("c")}));
  EXPECT_EQ(parser.position(), 2u);
  ASSERT_NE(parser.peek(), nullptr);
  EXPECT_EQ(parser.peek()->kind, EbnfTokenKind::kRParen);
}

std::string nested(size_t depth) {
  return "a ::= " + std::string(depth, '(') + "b" + std::string(depth, ')') + "\n";
}

TEST(EbnfParserTest, NestingIsLimitedInsteadOfOverflowingTheStack) {
  // At the limit the group parses and leaves no Group node behind.
  auto at_limit = parse_ebnf(nested(kMaxGrammarNesting));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->rules.at(0).expr, ref("b"));

  for (size_t depth : {size_t{kMaxGrammarNesting} + 1, size_t{100000}}) {
    auto too_deep = parse_ebnf(nested(depth));
    ASSERT_FALSE(too_deep.has_value()) << depth;
    EXPECT_EQ(too_deep.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(too_deep.error().message(), "grammar nesting exceeds 1000 levels");
  }
  // Unbalanced deep text fails the same way, before running out of input.
  auto open_only = parse_ebnf("a ::= " + std::string(100000, '('));
  ASSERT_FALSE(open_only.has_value());
  EXPECT_EQ(open_only.error().message(), "grammar nesting exceeds 1000 levels");
}

TEST(EbnfParserTest, LongFlatInputsNeedNoDepth) {
  // Many rules, long sequences and long choices are iterative.
  std::string src;
  for (int i = 0; i < 2000; ++i) src += "r" + std::to_string(i) + " ::= x | y z*\n";
  std::string wide = "w ::= ";
  for (int i = 0; i < 50000; ++i) wide += "a | ";
  src += wide + "b\n";
  auto got = parse_ebnf(src);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->rules.size(), 2001u);
  EXPECT_EQ(got->start, "r0");
  const auto* choice = got->rules.back().expr.as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->alternatives.size(), 50001u);
}

TEST(EbnfParserTest, RandomSourcesFailOnlyWithTheFixedTexts) {
  // Random text over the dialect's characters and some it refuses: every
  // outcome is a grammar or one of the fixed messages, never anything else.
  const std::regex known(
      "unexpected character '.*'|unterminated string literal|"
      "unexpected end of input in string escape|incomplete hex escape|"
      "invalid hex digit '.*'|unterminated char class|unterminated char class escape|"
      "expected @token\\(<token-id>\\)|special LLM token id does not fit in u32|"
      "expected rule name, found .*|expected [A-Za-z]+, found .*|unexpected end of input|"
      "empty grammar|grammar nesting exceeds 1000 levels");
  const std::string alphabet = "ab AB_:=|()*+?.'\"[]^\\#@token(7)\nx9\r\t-;\xC3\xA9";
  std::mt19937_64 rng(20240611);
  size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string src;
    const size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) src += alphabet[rng() % alphabet.size()];
    // Keep the text valid UTF-8: drop a lone half of the two-byte character.
    std::string valid;
    for (size_t i = 0; i < src.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(src[i]);
      if (c == 0xC3 && i + 1 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0xA9) {
        valid += "\xC3\xA9";
        ++i;
      } else if (c < 0x80) {
        valid += src[i];
      }
    }
    auto got = parse_ebnf(valid);
    if (got.has_value()) {
      ++parsed;
      EXPECT_FALSE(got->rules.empty());
      EXPECT_EQ(got->start, got->rules.front().name);
      continue;
    }
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_TRUE(std::regex_match(got.error().message(), known))
        << valid << " -> " << got.error().message();
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace quorvel::grammar
