// Tests of the Lark tokenizer: sources with their token lists, sources with
// their exact error messages, string literals with their decoded texts, and
// the display forms that messages use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/lark_parser.hpp"
#include "quorvel/grammar/testing/show_tokens.hpp"

namespace quorvel::grammar {
namespace {

using testing::show_tokens;

using K = LarkTokenKind;
using T = LarkToken;

T P(K kind) { return T::of(kind); }
T Id(std::string s) { return T::with_text(K::kIdent, std::move(s)); }
T Term(std::string s) { return T::with_text(K::kTerminal, std::move(s)); }
T Lit(std::string s) { return T::with_text(K::kLiteral, std::move(s)); }
T Re(std::string s) { return T::with_text(K::kRegex, std::move(s)); }
T Num(uint64_t v) { return T::with_number(K::kNumber, v); }
T Tok(uint64_t v) { return T::with_number(K::kSpecialToken, v); }
const T kNl = T::of(K::kNewline);

struct TokenCase {
  std::string source;
  std::vector<T> tokens;
};

TEST(LarkTokenizerTest, SourcesGiveTheirTokens) {
  const std::vector<TokenCase> cases = {
      // Layout and comments.
      {"", {}},
      {" \t\r", {}},
      {"\r\n", {kNl}},
      {"a\n\nb", {Id("a"), kNl, kNl, Id("b")}},
      {"# comment\nx", {kNl, Id("x")}},
      {"x # tail", {Id("x")}},
      {"x // tail\ny", {Id("x"), kNl, Id("y")}},
      // Names: Terminal only when made of A-Z, 0-9 and _.
      {"NUMBER WS_2 _NL _ Number expr _item a1",
       {Term("NUMBER"), Term("WS_2"), Term("_NL"), Term("_"), Id("Number"), Id("expr"),
        Id("_item"), Id("a1")}},
      {"__ 9A", {Term("__"), Num(9), Term("A")}},
      // Punctuation.
      {"()[]|*+?:.~,!->",
       {P(K::kLParen), P(K::kRParen), P(K::kLBracket), P(K::kRBracket), P(K::kPipe),
        P(K::kStar), P(K::kPlus), P(K::kQuestion), P(K::kColon), P(K::kDot), P(K::kTilde),
        P(K::kComma), P(K::kBang), P(K::kArrow)}},
      {"a..b", {Id("a"), P(K::kDot), P(K::kDot), Id("b")}},
      // Numbers; a count too long for 64 bits saturates.
      {"0 18446744073709551615", {Num(0), Num(18446744073709551615ull)}},
      {"99999999999999999999999", {Num(18446744073709551615ull)}},
      // Directives: only %ignore makes a token; other lines vanish.
      {"%ignore WS", {P(K::kPercentIgnore), Term("WS")}},
      {"%ignore", {P(K::kPercentIgnore)}},
      {"%ignore(", {P(K::kPercentIgnore), P(K::kLParen)}},
      {"%import common.WS\nx", {kNl, Id("x")}},
      {"%ignored x\ny", {kNl, Id("y")}},
      {"%ignore_x y\nz", {kNl, Id("z")}},
      {"%declare A B", {}},
      // Literals and a letter right after them.
      {"\"ab\"i", {Lit("ab"), Id("i")}},
      {"'a\"b'", {Lit("a\"b")}},
      {"\"a'b\"", {Lit("a'b")}},
      {"\"\"", {Lit("")}},
      {"\"line\nfeed\"", {Lit("line\nfeed")}},
      {"\"é\"", {Lit("é")}},
      // Regexes keep their escapes; a letter after the slash is a new name.
      {"/a\\/b/", {Re("a\\/b")}},
      {"/[a-z]+/i", {Re("[a-z]+"), Id("i")}},
      {"/a\nb/", {Re("a\nb")}},
      {"/é\\é/", {Re("é\\é")}},
      {"/\\\\/", {Re("\\\\")}},
      // Special tokens.
      {"@token(0) @token(4294967295)", {Tok(0), Tok(4294967295ull)}},
      {"@token(007)", {Tok(7)}},
  };
  for (const TokenCase& c : cases) {
    auto got = tokenize_lark(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().message();
    EXPECT_EQ(*got, c.tokens) << "source: " << c.source
                              << "\n got: " << show_tokens(*got, lark_token_display)
                              << "\nwant: " << show_tokens(c.tokens, lark_token_display);
  }
}

struct ErrorCase {
  std::string source;
  std::string message;
};

TEST(LarkTokenizerTest, LexicalErrorsHaveTheirExactMessages) {
  const std::vector<ErrorCase> cases = {
      {"a: {b}", "unexpected character '{' at position 3"},
      {"a: b;", "unexpected character ';' at position 4"},
      {"<", "unexpected character '<' at position 0"},
      {"=", "unexpected character '=' at position 0"},
      {"a\x0c", "unexpected character '\x0c' at position 1"},
      // A byte of a non-ASCII character shows as the character of that code
      // point: the first byte C3 of é shows as Ã.
      {"é", "unexpected character 'Ã' at position 0"},
      {"a -b", "unexpected '-'"},
      {"-", "unexpected '-'"},
      {"/abc", "unterminated regex"},
      {"/abc\\/", "unterminated regex"},
      {"/abc\\", "unterminated regex"},
      {"\"abc", "unterminated string"},
      {"'abc\"", "unterminated string"},
      {"\"abc\\", "unterminated escape"},
      {"\"\\x4", "unterminated \\x escape"},
      {"\"\\x", "unterminated \\x escape"},
      {"\"\\xg1\"", "invalid \\x escape: \\xg1"},
      {"\"\\x1g\"", "invalid \\x escape: \\x1g"},
      {"\"\\x-1\"", "invalid \\x escape: \\x-1"},
      {"\"\\x1+\"", "invalid \\x escape: \\x1+"},
      {"\"\\xaé\"", "invalid \\x escape: \\xaé"},
      {"@tokens(1)", "expected @token(<token-id>)"},
      {"@token()", "expected @token(<token-id>)"},
      {"@token( 5)", "expected @token(<token-id>)"},
      {"@token(5 )", "expected @token(<token-id>)"},
      {"@token(5", "expected @token(<token-id>)"},
      {"@tok", "expected @token(<token-id>)"},
      {"@", "expected @token(<token-id>)"},
      {"@token(4294967296)", "special LLM token id does not fit in u32"},
      {"@token(99999999999999999999999)", "special LLM token id does not fit in u32"},
      // The whole text is tokenized first: a lexical error late in the text
      // wins over the syntax error before it.
      {": : : {", "unexpected character '{' at position 6"},
  };
  for (const ErrorCase& c : cases) {
    auto got = tokenize_lark(c.source);
    ASSERT_FALSE(got.has_value()) << c.source
                                  << " tokenized: " << show_tokens(*got, lark_token_display);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), c.message) << c.source;
  }
}

struct StringCase {
  std::string literal;  // from the opening quote on
  std::string text;
};

TEST(LarkTokenizerTest, StringEscapesDecode) {
  const std::vector<StringCase> cases = {
      {R"("\x41")", "A"},
      {R"("\xe9")", "\xC3\xA9"},
      {R"("\xff")", "\xC3\xBF"},
      {R"("\x7F")", "\x7F"},
      {R"("\x+5")", "\x05"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\U000000E9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\q")", "\\q"},
      {R"("\ud83d")", "\\ud83d"},   // lone surrogate: kept as written
      {R"("\u00g0")", "\\u00g0"},
      {R"("\\")", "\\"},
      {R"("\n\r\t")", "\n\r\t"},
      {R"("\"\'")", "\"'"},
      {R"('\'\"')", "'\""},
      {"\"\\é\"", "\\é"},
      {R"("a\0")", "a\\0"},
  };
  for (const StringCase& c : cases) {
    const char quote = c.literal[0];
    auto got = scan_lark_string(c.literal, 1, quote);
    ASSERT_TRUE(got.has_value()) << c.literal << ": " << got.error().message();
    EXPECT_EQ(got->text, c.text) << c.literal;
    EXPECT_EQ(got->end, c.literal.size()) << c.literal;
  }
  // The end points past the closing quote; text after it is not read.
  auto partial = scan_lark_string("'ab'cd", 1, '\'');
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (LarkStringScan{"ab", 4}));
}

TEST(LarkTokenizerTest, DisplayForms) {
  const std::vector<std::pair<T, std::string>> cases = {
      {P(K::kColon), "Colon"},
      {P(K::kPercentIgnore), "PercentIgnore"},
      {P(K::kNewline), "Newline"},
      {Id("expr"), "Ident(\"expr\")"},
      {Term("NUMBER"), "Terminal(\"NUMBER\")"},
      {Lit("+"), "Literal(\"+\")"},
      {Lit("a\"b\\c"), "Literal(\"a\\\"b\\\\c\")"},
      {Lit("\n\r\t"), "Literal(\"\\n\\r\\t\")"},
      {Lit(std::string("\0", 1)), "Literal(\"\\0\")"},
      {Lit("\x01\x7f"), "Literal(\"\\u{1}\\u{7f}\")"},
      {Lit("\xC2\x85"), "Literal(\"\\u{85}\")"},
      {Lit("é'"), "Literal(\"é'\")"},
      {Lit("\xE2\x80\x8B"), "Literal(\"\\u{200b}\")"},
      {Re("[a-z]+"), "Regex(\"[a-z]+\")"},
      {Tok(7), "SpecialToken(7)"},
      {Num(3), "Number(3)"},
  };
  for (const auto& [token, shown] : cases) {
    EXPECT_EQ(lark_token_display(token), shown);
  }
  EXPECT_EQ(lark_optional_token_display(std::nullopt), "None");
  EXPECT_EQ(lark_optional_token_display(P(K::kColon)), "Some(Colon)");
  EXPECT_EQ(lark_optional_token_display(Id("x")), "Some(Ident(\"x\"))");
  // Bytes that form no character are shown by value, never copied raw.
  EXPECT_EQ(lark_quoted_string("a\xFF"), "\"a\\u{ff}\"");
}

TEST(LarkTokenizerTest, ClassBytesEscape) {
  const std::vector<std::pair<int, std::string>> cases = {
      {'a', "a"},     {'\t', "\\t"},  {'\n', "\\n"},   {'\r', "\\r"},
      {'-', "\\-"},   {'\\', "\\\\"}, {']', "\\]"},    {'^', "\\^"},
      {'[', "["},     {0, "\\x00"},   {31, "\\x1f"},   {127, "\\x7f"},
      {255, "\\xff"}, {' ', " "},     {'~', "~"},
  };
  for (const auto& [byte, text] : cases) {
    EXPECT_EQ(escape_class_byte(static_cast<uint8_t>(byte)), text) << byte;
  }
}

}  // namespace
}  // namespace quorvel::grammar
