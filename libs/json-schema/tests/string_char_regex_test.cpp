// The JSON string character regexes, the escaped-character regex and the
// process-wide string settings.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/string_settings.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"

namespace quorvel::json_schema {
namespace {

using testing::RegexText;

struct CharRow {
  std::string_view regex_name;
  std::string_view regex;
  std::vector<std::string> accepts;
  std::vector<std::string> rejects;
};

TEST(StringCharRegexTest, OneCharacterInEachReading) {
  const std::vector<CharRow> rows = {
      {"any encoding", kJsonStringCharRegex,
       {"a", " ", "~", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\\\"", "\\\\", "\\/", "\\n",
        "\\u00E9", "\\u00e9", "\\u0041", "\\uFFFF"},
       // U+007F is read only in its escaped form.
       {"\x7f", "\"", "\\", "\x01", "\n", "\\x", "\\u00G0", "\\u00e", "ab", "\xed\xa0\x80", "\xc0\xaf", "\xff", ""}},
      {"canonical", kJsonStringCharCanonicalRegex,
       {"a", "/", "\\\"", "\\\\", "\\n", "\\u001f", "\\u007F", "\\u007f", "\xc3\xa9"},
       {"\\/", "\\u0041", "\\u00e9", "\\u0020", "\"", "\x01"}},
      {"dot", kPatternDotRegex,
       {"a", "\\t", "\\u000b", "\\u000B", "\\u0041", "\\/", "\xc3\xa9"},
       {"\\n", "\\u000a", "\\u000A", "\n", "\""}},
      {"canonical dot", kPatternDotCanonicalRegex,
       {"a", "\\u0001", "\\u007f", "\\t"},
       {"\\n", "\\u000a", "\\u0041", "\\/"}},
      {"non-ASCII non-space", kNonAsciiNonWhitespaceRegex,
       {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc2\x84", "\xe2\x80\x8b"},
       {"a", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}},
  };
  for (const CharRow& row : rows) {
    SCOPED_TRACE(std::string(row.regex_name));
    RegexText re(row.regex);
    for (const std::string& s : row.accepts) EXPECT_TRUE(re.matches(s)) << s;
    for (const std::string& s : row.rejects) EXPECT_FALSE(re.matches(s)) << s;
  }
  EXPECT_EQ(json_string_char_regex(true), kJsonStringCharCanonicalRegex);
  EXPECT_EQ(json_string_char_regex(false), kJsonStringCharRegex);
}

TEST(StringCharRegexTest, EscapedCharRegex) {
  struct Row {
    char32_t c;
    bool compat;
    std::string text;
  };
  const std::vector<Row> rows = {
      {U'a', false, "a"},
      {U'/', false, "(?:/|\\\\/)"},
      {U'/', true, "/"},
      {U'\n', true, "\\\\n"},
      {U'"', true, "\\\\\""},
      {U'\\', false, "\\\\\\\\"},
      {0x01, true, "\\\\u0001"},
      {0x1F, false, "\\\\u001f"},
      {0x7F, true, "\x7f"},
      {U'.', true, "\\."},
      {U'~', true, "\\~"},
      {U'#', true, "\\#"},
      {U'-', true, "\\-"},
      {U'é', true, "\xc3\xa9"},
      {0x1F600, false, "\xf0\x9f\x98\x80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json_escaped_char_regex(row.c, row.compat), row.text)
        << static_cast<std::uint32_t>(row.c) << " compat " << row.compat;
  }
  // Each text matches exactly the encoding(s) of its character.
  EXPECT_TRUE(RegexText(json_escaped_char_regex(U'/', false)).matches("\\/"));
  EXPECT_TRUE(RegexText(json_escaped_char_regex(U'\t', false)).matches("\\t"));
  EXPECT_FALSE(RegexText(json_escaped_char_regex(U'\t', false)).matches("\t"));
  EXPECT_TRUE(RegexText(json_escaped_char_regex(U'+', false)).matches("+"));
}

TEST(StringSettingsTest, SplitMode) {
  using Mode = UnanchoredSplitMode;
  struct Row {
    std::optional<std::string_view> split;
    std::optional<std::string_view> fallback;
    Mode mode;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, Mode::kOpenMiddle},
      {"  Chunked-Prefix-Middle ", std::nullopt, Mode::kChunkedPrefixMiddle},
      {"chunk", std::nullopt, Mode::kChunkedPrefixMiddle},
      {"CHUNKED", std::nullopt, Mode::kChunkedPrefixMiddle},
      {"chunked_prefix_middle", "no", Mode::kChunkedPrefixMiddle},
      {"legacy", "yes", Mode::kOpenMiddle},
      {"open-middle", "1", Mode::kOpenMiddle},
      {"x", "yes", Mode::kChunkedPrefixMiddle},
      {"x", std::nullopt, Mode::kOpenMiddle},
      {std::nullopt, " TRUE ", Mode::kChunkedPrefixMiddle},
      {std::nullopt, "on", Mode::kChunkedPrefixMiddle},
      {std::nullopt, "", Mode::kOpenMiddle},
      {std::nullopt, "maybe", Mode::kOpenMiddle},
      {"\xff", "1", Mode::kChunkedPrefixMiddle},  // invalid UTF-8 counts as unset
      {std::nullopt, "\xff", Mode::kOpenMiddle},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_unanchored_split_mode(row.split, row.fallback), row.mode)
        << (row.split ? *row.split : "<unset>") << " / " << (row.fallback ? *row.fallback : "<unset>");
  }
}

TEST(StringSettingsTest, PrefixChunkSize) {
  struct Row {
    std::optional<std::string_view> raw;
    std::uint64_t size;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 8}, {"+12", 12}, {" 12 ", 12}, {"1", 1},  {"0", 8},   {"-3", 8},
      {"12a", 8},        {"+", 8},    {"-", 8},     {"", 8},   {"99999999999999999999999", 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_unanchored_prefix_chunk_size(row.raw), row.size) << (row.raw ? *row.raw : "<unset>");
  }
  EXPECT_GE(unanchored_prefix_chunk_size(), 1u);
}

}  // namespace
}  // namespace quorvel::json_schema
