// EBNF sources end to end: imported, lowered to the grammar model, and read
// by the reference Earley recognizer; each source with strings it must
// accept and strings it must reject.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/grammar/ebnf_importer.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"

namespace quorvel::grammar {
namespace {

struct LanguageCase {
  std::string source;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

TEST(EbnfLanguageTest, ImportedGrammarsAcceptExactlyTheirLanguage) {
  const std::vector<LanguageCase> cases = {
      {"expr ::= term ('+' term)*\nterm ::= NUMBER | '(' expr ')'\nNUMBER ::= [0-9]+\n",
       {"1", "12+3", "(1+23)+4", "((7))"},
       {"", "1+", "+1", "()", "1 + 2", "(1"}},
      // An empty alternative: a^n b^n.
      {"s ::= 'a' s 'b' |\n", {"", "ab", "aaabbb"}, {"a", "ba", "aab", "abab"}},
      // Terminal rules built from classes, repeats and optional parts.
      {"line ::= WORD (' ' WORD)* '.'?\nWORD ::= [a-z]+ ('-' [a-z]+)?\n",
       {"hello", "hello world.", "well-known fact"},
       {"", " hello", "hello  world", "hello-", "Hello"}},
      // Negated UTF-8 classes match whole characters, "." any single byte.
      {"s ::= [^a-c]+ . 'z'\n",
       {"xyz", "\xC3\xA9\xC3\xA9xz", "d\xFFz"},
       // "." takes one byte, and the class only whole characters.
       {"az", "z", "x", "\xC3\xA9\xC3\xA9z"}},
      // Escapes inside literals reach the grammar as decoded bytes.
      {"s ::= '\\x41\\n' \"\\u00e9\"\n", {"A\n\xC3\xA9"}, {"\\x41\\n\\u00e9", "A\xC3\xA9"}},
      // A special token never matches bytes.
      {"s ::= @token(5) 'x' | 'y'\n", {"y"}, {"x", "@token(5)x", ""}},
      // Comments and the three separators.
      {"a : b c # first\nb := 'b'\nc ::= 'c' | 'cc'\n", {"bc", "bcc"}, {"b", "bccc"}},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.source);
    auto named = parse_ebnf(c.source);
    ASSERT_TRUE(named.has_value()) << named.error().display();
    auto lowered = lower_named_grammar_ast(*named);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
    auto recognizer = testing::EarleyRecognizer::create(*lowered);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().display();
    for (const std::string& s : c.accepted) EXPECT_TRUE(recognizer->accepts(s)) << s;
    for (const std::string& s : c.rejected) EXPECT_FALSE(recognizer->accepts(s)) << s;
  }
}

}  // namespace
}  // namespace quorvel::grammar
