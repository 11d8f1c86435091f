// Tests of the quor tokenizer: tables of sources with their token lists, of
// sources with their exact error messages, and of tokens with their display
// forms.
#include "quorvel/grammar/quor_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/testing/show_tokens.hpp"

namespace quorvel::grammar {
namespace {

using testing::show_tokens;

using K = QuorTokenKind;
using T = QuorToken;

T P(K kind) { return T::punct(kind); }
T Id(std::string s) { return T::ident(std::move(s)); }
T Str(std::string s) { return T::string_lit(std::move(s)); }
T Re(std::string s) { return T::regex_lit(std::move(s)); }
T Cls(std::string s, bool utf8) { return T::char_class(std::move(s), utf8); }
T Int(uint64_t v) { return T::integer(v); }
const T kEof = T::punct(K::kEof);

struct TokenCase {
  std::string source;
  std::vector<T> tokens;  // without the final Eof
};

TEST(QuorTokenizerTest, SourcesGiveTheirTokens) {
  const std::vector<TokenCase> cases = {
      // Layout and comments only.
      {"", {}},
      {" \t\r\n", {}},
      {"// only a comment", {}},
      {"/* unclosed block comment", {}},
      {"a // tail without line feed", {Id("a")}},
      {"a /* unclosed", {Id("a")}},
      {"a//c\nb", {Id("a"), Id("b")}},
      {"a/*x*/b", {Id("a"), Id("b")}},
      {"a /*/ still comment */ b", {Id("a"), Id("b")}},
      {"a /* x /* y */ b", {Id("a"), Id("b")}},
      // Punctuation, longest match for dashes and colons.
      {"-->", {P(K::kArrow)}},
      {"--->", {P(K::kDashes), P(K::kThinArrow)}},
      {"- ->", {P(K::kMinus), P(K::kThinArrow)}},
      {"--", {P(K::kDashes)}},
      {"->", {P(K::kThinArrow)}},
      {"-", {P(K::kMinus)}},
      {"::=", {P(K::kDeclEq)}},
      {":: =", {P(K::kColon), P(K::kColon), P(K::kEquals)}},
      {":=", {P(K::kColon), P(K::kEquals)}},
      {"::", {P(K::kColon), P(K::kColon)}},
      {"=;(){}|&~*@+?,.",
       {P(K::kEquals), P(K::kSemi), P(K::kLParen), P(K::kRParen), P(K::kLBrace), P(K::kRBrace),
        P(K::kPipe), P(K::kAmp), P(K::kTilde), P(K::kStar), P(K::kAt), P(K::kPlus),
        P(K::kQuest), P(K::kComma), P(K::kDot)}},
      // Identifiers and integers.
      {"_a1 B_2 nt", {Id("_a1"), Id("B_2"), Id("nt")}},
      {"007", {Int(7)}},
      {"12ab", {Int(12), Id("ab")}},
      {"18446744073709551615", {Int(UINT64_MAX)}},
      {"0", {Int(0)}},
      // String literals.
      {"''", {Str("")}},
      {"\"\"", {Str("")}},
      {"'a\\'b'", {Str("a'b")}},
      {"\"a\\'b\"", {Str("a\\'b")}},
      {"\"a\\\"b\"", {Str("a\"b")}},
      {"'a\\\"b'", {Str("a\\\"b")}},
      {"'\\\\'", {Str("\\")}},
      {"'\\n\\r\\t'", {Str("\n\r\t")}},
      {"'A\\x41\\x6a'", {Str("AAj")}},
      {"'\\xfF'", {Str("\xff")}},
      {"'\\d'", {Str("\\d")}},
      {"'line\nfeed'", {Str("line\nfeed")}},
      {"'\xc3\xa9'", {Str("\xc3\xa9")}},
      {"'a\"b'", {Str("a\"b")}},
      {"\"a'b\"", {Str("a'b")}},
      {"'//not a comment'", {Str("//not a comment")}},
      // Regex literals.
      {"/a\\/b/", {Re("a/b")}},
      {"/a\\.b/", {Re("a\\.b")}},
      {"/[0-9]+/", {Re("[0-9]+")}},
      {"/a\nb/", {Re("a\nb")}},
      {"/\xc3\xa9+/", {Re("\xc3\xa9+")}},
      {"/\\\xc3\xa9/", {Re("\\\xc3\xa9")}},
      {"/x/ /y/", {Re("x"), Re("y")}},
      // Character classes and the /utf8 suffix.
      {"[^a-z]", {Cls("^a-z", false)}},
      {"[]", {Cls("", false)}},
      {"[^]", {Cls("^", false)}},
      {"[a\\]b]", {Cls("a\\]b", false)}},
      {"[\\^a]", {Cls("\\^a", false)}},
      {"[a-z]/utf8", {Cls("a-z", true)}},
      {"[a-z] /utf8", {Cls("a-z", true)}},
      {"[a-z]/* c */ /utf8", {Cls("a-z", true)}},
      {"[a-z]\n// c\n/utf8 x", {Cls("a-z", true), Id("x")}},
      {"[a-z]/utf8x/", {Cls("a-z", false), Re("utf8x")}},
      {"[a-z]/utf/", {Cls("a-z", false), Re("utf")}},
      {"[a-z] x", {Cls("a-z", false), Id("x")}},
      {"[\xc3\xa9-\xc3\xbc]", {Cls("\xc3\xa9-\xc3\xbc", false)}},
      {"[\\\xc3\xa9]", {Cls("\\\xc3\xa9", false)}},
      // A whole declaration.
      {"nt a ::= b{2,} -- @token(5);",
       {Id("nt"), Id("a"), P(K::kDeclEq), Id("b"), P(K::kLBrace), Int(2), P(K::kComma),
        P(K::kRBrace), P(K::kDashes), P(K::kAt), Id("token"), P(K::kLParen), Int(5),
        P(K::kRParen), P(K::kSemi)}},
  };
  for (const TokenCase& c : cases) {
    auto got = tokenize_quor(c.source);
    ASSERT_TRUE(got.has_value()) << "source: " << c.source << "\n" << got.error().message();
    std::vector<T> want = c.tokens;
    want.push_back(kEof);
    EXPECT_EQ(*got, want) << "source: " << c.source << "\n got: " << show_tokens(*got)
                          << "\nwant: " << show_tokens(want);
  }
}

TEST(QuorTokenizerTest, ErrorsHaveExactMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'abc", "unterminated string literal"},
      {"\"abc'", "unterminated string literal"},
      {"'", "unterminated string literal"},
      {"'ab\\", "unexpected EOF in string escape"},
      {"'A\\x4", "incomplete hex escape in string"},
      {"'A\\x", "incomplete hex escape in string"},
      {"'A\\x4'", "invalid hex digit '''"},
      {"'\\xg0'", "invalid hex digit 'g'"},
      {"'\\x0z'", "invalid hex digit 'z'"},
      {"'\\xzz'", "invalid hex digit 'z'"},
      {"'\\x\xc3\xa9'", "invalid hex digit '\xc3\x83'"},
      {"/abc", "unterminated regex literal"},
      {"/a\\/", "unterminated regex literal"},
      {"/ab\\", "unexpected EOF in regex escape"},
      {"[abc", "unterminated char class"},
      {"[a\\]", "unterminated char class"},
      {"[^", "unterminated char class"},
      {"[ab\\", "unterminated char class escape"},
      {"[]]", "unexpected character ']' (0x5D)"},
      {"#", "unexpected character '#' (0x23)"},
      {"a ! b", "unexpected character '!' (0x21)"},
      {"$", "unexpected character '$' (0x24)"},
      {"%", "unexpected character '%' (0x25)"},
      {"^", "unexpected character '^' (0x5E)"},
      {"`", "unexpected character '`' (0x60)"},
      {"\\", "unexpected character '\\' (0x5C)"},
      {"<", "unexpected character '<' (0x3C)"},
      {">", "unexpected character '>' (0x3E)"},
      {"]", "unexpected character ']' (0x5D)"},
      {"\f", "unexpected character '\f' (0x0C)"},
      {"\v", "unexpected character '\v' (0x0B)"},
      {std::string("a\0b", 3), std::string("unexpected character '") + '\0' + "' (0x00)"},
      {"\xc3\xa9", "unexpected character '\xc3\x83' (0xC3)"},
      {"ok 'fine' \x7f", "unexpected character '\x7f' (0x7F)"},
      {"18446744073709551616", "integer literal 18446744073709551616 does not fit in 64 bits"},
      {"99999999999999999999999", "integer literal 99999999999999999999999 does not fit in 64 bits"},
      // The first error wins.
      {"# 'open", "unexpected character '#' (0x23)"},
      {"'open #", "unterminated string literal"},
  };
  for (const auto& [source, message] : cases) {
    auto got = tokenize_quor(source);
    ASSERT_FALSE(got.has_value()) << "source: " << source << " gave " << show_tokens(*got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kGrammarParse);
    EXPECT_EQ(got.error().message(), message) << "source: " << source;
  }
}

TEST(QuorTokenizerTest, DisplayForms) {
  const std::vector<std::pair<T, std::string>> cases = {
      {P(K::kSemi), "Semi"},
      {P(K::kEof), "Eof"},
      {P(K::kDeclEq), "DeclEq"},
      {P(K::kThinArrow), "ThinArrow"},
      {P(K::kLBrace), "LBrace"},
      {Id("expr"), "Ident(\"expr\")"},
      {Re("[0-9]+"), "RegexLit(\"[0-9]+\")"},
      {Re("a\"b\\c"), "RegexLit(\"a\\\"b\\\\c\")"},
      {Re("a\nb\rc\td"), "RegexLit(\"a\\nb\\rc\\td\")"},
      {Re(std::string("a\0b", 3)), "RegexLit(\"a\\0b\")"},
      {Re("\x01\x7f"), "RegexLit(\"\\u{1}\\u{7f}\")"},
      {Re("\xc2\x85"), "RegexLit(\"\\u{85}\")"},                // C1 control
      {Re("\xe2\x80\x8b"), "RegexLit(\"\\u{200b}\")"},          // zero-width space
      {Re("\xc2\xa0"), "RegexLit(\"\\u{a0}\")"},                // no-break space
      {Re("\xef\xbb\xbf"), "RegexLit(\"\\u{feff}\")"},          // byte order mark
      {Re("\xc3\xa9\xe2\x82\xac"), "RegexLit(\"\xc3\xa9\xe2\x82\xac\")"},  // é€ as they are
      {Re("'"), "RegexLit(\"'\")"},
      {Re("a\xff\xc3"), "RegexLit(\"a\xEF\xBF\xBD\xEF\xBF\xBD\")"},  // not UTF-8: U+FFFD
      {Str("ab"), "StringLit([97, 98])"},
      {Str(""), "StringLit([])"},
      {Str("\xff\n"), "StringLit([255, 10])"},
      {Cls("a-z", false), "CharClass(\"a-z\", false)"},
      {Cls("^\\]", true), "CharClass(\"^\\\\]\", true)"},
      {Int(7), "Int(7)"},
      {Int(UINT64_MAX), "Int(18446744073709551615)"},
  };
  for (const auto& [token, display] : cases) EXPECT_EQ(token.display(), display);
}

TEST(QuorTokenizerTest, KindNamesFollowTheFixedOrder) {
  const std::vector<std::string> names = {
      "Ident", "StringLit", "RegexLit", "CharClass", "Int",   "DeclEq", "Equals",
      "Colon", "Semi",      "LParen",   "RParen",    "LBrace", "RBrace", "Pipe",
      "Amp",   "Minus",     "Dashes",   "Arrow",     "ThinArrow", "Tilde", "Star",
      "At",    "Plus",      "Quest",    "Comma",     "Dot",   "Eof"};
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(quor_token_kind_name(static_cast<K>(i)), names[i]) << i;
}

TEST(QuorTokenizerTest, TokenEqualityComparesKindAndPayload) {
  EXPECT_EQ(Id("a"), Id("a"));
  EXPECT_NE(Id("a"), Id("b"));
  EXPECT_NE(Id("a"), Re("a"));
  EXPECT_NE(Cls("a", false), Cls("a", true));
  EXPECT_NE(Int(1), Int(2));
  EXPECT_EQ(P(K::kSemi), P(K::kSemi));
  EXPECT_NE(P(K::kSemi), P(K::kComma));
}

// The source must be UTF-8 text: where a regex literal or class copies a
// character whole, broken UTF-8 is an internal invariant failure (elsewhere
// bytes are taken one at a time and report ordinary errors).
TEST(QuorTokenizerTest, BrokenUtf8InsideRegexOrClassIsFatal) {
  for (const std::string& source : {std::string("/a\xff/"), std::string("[\xc3]"),
                                    std::string("/\\\x80/"), std::string("[\xe2\x82]")})
    EXPECT_THROW((void)tokenize_quor(source), base::FatalError) << source;
  auto in_string = tokenize_quor("'\xff'");
  ASSERT_TRUE(in_string.has_value());
  EXPECT_EQ(in_string->front(), Str("\xff"));
}

// Every token list ends with exactly one Eof, also for long mixed sources.
TEST(QuorTokenizerTest, EofOnlyAtTheEnd) {
  const std::string source =
      "quor 1; start s; // c\n t A = /[a-z]+/; nt s = A ~+ ( 'x' [0-9]/utf8 ) | . - \"q\";";
  auto got = tokenize_quor(source);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back(), kEof);
  for (size_t i = 0; i + 1 < got->size(); ++i) EXPECT_NE((*got)[i].kind, K::kEof) << i;
}

}  // namespace
}  // namespace quorvel::grammar
