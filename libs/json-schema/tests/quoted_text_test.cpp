// Quoted text in messages: which characters are escaped and how, malformed
// UTF-8 byte by byte.

#include "quorvel/json_schema/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::json_schema {
namespace {

TEST(QuotedTextTest, EscapesPerCharacter) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"\x01", "\"\\u{1}\""},
      {"\x1f", "\"\\u{1f}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xC2\x80", "\"\\u{80}\""},        // U+0080
      {"\xC2\x9F", "\"\\u{9f}\""},        // U+009F
      {"\xC2\xA0", "\"\xC2\xA0\""},       // U+00A0 passes through
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      // Malformed UTF-8: each offending byte as \x with two lower-case digits.
      {"\xFF", "\"\\xff\""},
      {"a\x80z", "\"a\\x80z\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},               // overlong '/'
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},      // a surrogate
      {"\xE2\x82", "\"\\xe2\\x82\""},               // cut sequence
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xE2\x82\xAC\xE2", "\"\xE2\x82\xAC\\xe2\""},     // euro, then a cut lead
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quote_escaped(row.text), row.quoted) << row.quoted;
  }
}

}  // namespace
}  // namespace quorvel::json_schema
