// Tokens of the EBNF dialect: case tables of sources and the token lists or
// exact error messages they give, and the display form of every kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/ebnf_importer.hpp"
#include "quorvel/grammar/testing/show_tokens.hpp"

namespace quorvel::grammar {
namespace {

using testing::show_tokens;

using K = EbnfTokenKind;

EbnfToken S(K kind) { return EbnfToken::simple(kind); }
EbnfToken I(std::string name) { return EbnfToken::ident(std::move(name)); }
EbnfToken L(std::string text) { return EbnfToken::literal(std::move(text)); }
EbnfToken C(std::string def, bool negate) { return EbnfToken::char_class(std::move(def), negate); }
EbnfToken T(uint32_t id) { return EbnfToken::special_token(id); }

struct TokensCase {
  std::string source;
  std::vector<EbnfToken> expected;
};

TEST(EbnfTokenizerTest, SourcesGiveTheseTokens) {
  const std::vector<TokensCase> cases = {
      {"", {}},
      {"a ::= b", {I("a"), S(K::kSeparator), I("b")}},
      // Every separator spelling; a double colon without = is two separators.
      {"a : b", {I("a"), S(K::kSeparator), I("b")}},
      {"a := b", {I("a"), S(K::kSeparator), I("b")}},
      {"a :: b", {I("a"), S(K::kSeparator), S(K::kSeparator), I("b")}},
      {":::=", {S(K::kSeparator), S(K::kSeparator)}},
      {"( ) | * + ? .",
       {S(K::kLParen), S(K::kRParen), S(K::kPipe), S(K::kStar), S(K::kPlus), S(K::kQuestion),
        S(K::kDot)}},
      // Blanks, tabs and carriage returns vanish; CRLF is one newline.
      {" \t a\r\n\nb", {I("a"), S(K::kNewline), S(K::kNewline), I("b")}},
      // Comments run to the line feed, which still counts.
      {"a # note ::= 'x\nb", {I("a"), S(K::kNewline), I("b")}},
      {"# only a comment", {}},
      {"_x9 Ab_1 NUMBER", {I("_x9"), I("Ab_1"), I("NUMBER")}},
      // Literals: both quote kinds, the other quote is ordinary text.
      {"'it\\'s' \"it's\"", {L("it's"), L("it's")}},
      {"'say \"hi\"'", {L("say \"hi\"")}},
      {"'a\\\"b'", {L("a\"b")}},
      {"''", {L("")}},
      {"'\\n\\r\\t\\\\'", {L("\n\r\t\\")}},
      {"'\\x41'", {L("A")}},
      {"'\\xE9'", {L("\xC3\xA9")}},
      {"'\\xe9\\x7f'", {L("\xC3\xA9\x7F")}},
      {"'\\u00e9' '\\U000000E9'", {L("\xC3\xA9"), L("\xC3\xA9")}},
      {"'\\ud83d\\ude00'", {L("\xF0\x9F\x98\x80")}},
      // Unknown escapes and failed unicode escapes stay as written.
      {"'\\q'", {L("\\q")}},
      {"'\\ud800x'", {L("\\ud800x")}},
      {"'\\u12'", {L("\\u12")}},
      {"'\\\xC3\xA9'", {L("\\\xC3\xA9")}},
      {"'line\nfeed'", {L("line\nfeed")}},
      {"'\xE4\xB8\xAD'", {L("\xE4\xB8\xAD")}},
      // Character classes: caret, escapes kept, first unescaped ] ends.
      {"[a-z]", {C("a-z", false)}},
      {"[^a-z]", {C("a-z", true)}},
      {"[a\\]b]", {C("a\\]b", false)}},
      {"[]", {C("", false)}},
      {"[^]", {C("", true)}},
      {"[\xC3\xA9\\\xC3\xA9]", {C("\xC3\xA9\\\xC3\xA9", false)}},
      {"[#]", {C("#", false)}},
      // Special tokens.
      {"@token(0) @token(4294967295) @token(007)", {T(0), T(4294967295u), T(7)}},
      {"a@token(5)", {I("a"), T(5)}},
  };
  for (const TokensCase& c : cases) {
    auto got = tokenize_ebnf(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.source << " gave " << show_tokens(*got);
  }
}

struct ErrorCase {
  std::string source;
  std::string message;
};

TEST(EbnfTokenizerTest, LexicalErrorsHaveTheseTexts) {
  const std::vector<ErrorCase> cases = {
      {"a ::= 1", "unexpected character '1'"},
      {"a = b", "unexpected character '='"},
      {"a ::= b;", "unexpected character ';'"},
      {"a ::= {b}", "unexpected character '{'"},
      {"a ::= b - c", "unexpected character '-'"},
      {"a ::= ~", "unexpected character '~'"},
      {"a\v", "unexpected character '\v'"},
      {"a\f", "unexpected character '\f'"},
      {"\xC3\xA9", "unexpected character '\xC3\x83'"},  // é reported by its lead byte C3: Ã
      {"'abc", "unterminated string literal"},
      {"\"abc'", "unterminated string literal"},
      {"'abc\\'", "unterminated string literal"},
      {"'abc\\", "unexpected end of input in string escape"},
      {"'\\x4", "incomplete hex escape"},
      {"'\\x", "incomplete hex escape"},
      {"'\\x4'", "invalid hex digit '''"},
      {"'\\xg1'", "invalid hex digit 'g'"},
      {"'\\x1g'", "invalid hex digit 'g'"},
      {"'\\x\xC3\xA9'", "invalid hex digit '\xC3\x83'"},
      {"[]]", "unexpected character ']'"},
      {"[a-z", "unterminated char class"},
      {"[a\\]", "unterminated char class"},
      {"[a\\", "unterminated char class escape"},
      {"@token(4294967296)", "special LLM token id does not fit in u32"},
      {"@token(99999999999999999999999)", "special LLM token id does not fit in u32"},
      {"@token()", "expected @token(<token-id>)"},
      {"@token( 5)", "expected @token(<token-id>)"},
      {"@token(5 )", "expected @token(<token-id>)"},
      {"@token(5", "expected @token(<token-id>)"},
      {"@tok(5)", "expected @token(<token-id>)"},
      {"@Token(5)", "expected @token(<token-id>)"},
      {"@", "expected @token(<token-id>)"},
      {"@token", "expected @token(<token-id>)"},
  };
  for (const ErrorCase& c : cases) {
    auto got = tokenize_ebnf(c.source);
    ASSERT_FALSE(got.has_value()) << c.source << " gave " << show_tokens(*got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), c.message) << c.source;
  }
}

TEST(EbnfTokenizerTest, DisplayFormsAreExact) {
  const std::vector<std::pair<EbnfToken, std::string>> cases = {
      {S(K::kSeparator), "Separator"},
      {S(K::kLParen), "LParen"},
      {S(K::kRParen), "RParen"},
      {S(K::kPipe), "Pipe"},
      {S(K::kStar), "Star"},
      {S(K::kPlus), "Plus"},
      {S(K::kQuestion), "Question"},
      {S(K::kNewline), "Newline"},
      {S(K::kDot), "Dot"},
      {I("expr"), "Ident(\"expr\")"},
      {L("+"), "Literal(\"+\")"},
      {L("a\"b\\c"), "Literal(\"a\\\"b\\\\c\")"},
      {L("\n\r\t"), "Literal(\"\\n\\r\\t\")"},
      {L(std::string("\0", 1)), "Literal(\"\\0\")"},
      {L("\x01\x7F"), "Literal(\"\\u{1}\\u{7f}\")"},
      {L("\xC3\xA9"), "Literal(\"\xC3\xA9\")"},
      {T(7), "SpecialToken(7)"},
      {C("a-z", false), "CharClass { def: \"a-z\", negate: false }"},
      {C("\\]", true), "CharClass { def: \"\\\\]\", negate: true }"},
  };
  for (const auto& [token, text] : cases) EXPECT_EQ(token.display(), text);
}

TEST(EbnfTokenizerTest, PushSourceCharCopiesWholeCharacters) {
  const std::string src = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
  std::string out;
  size_t pos = 0;
  std::vector<size_t> stops;
  while (pos < src.size()) {
    push_source_char(src, pos, out);
    stops.push_back(pos);
  }
  EXPECT_EQ(out, src);
  EXPECT_EQ(stops, (std::vector<size_t>{1, 3, 6, 10, 11}));
}

}  // namespace
}  // namespace quorvel::grammar
