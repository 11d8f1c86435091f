// The languages of string schemas: length bounds, patterns and formats, each
// checked on the grammar the import produces, with valid and invalid
// instances.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/json_schema/testing/scoped_env.hpp"

namespace quorvel::json_schema {
namespace {

using testing::expect_schema_languages;
using testing::SchemaCase;

std::string quoted(std::string body) { return "\"" + body + "\""; }
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Bounds above one chunk (64 characters): chunked rules, checked at and
// around every boundary the chunking introduces.
TEST(StringSchemaLanguageTest, LongBoundsAtChunkBoundaries) {
  struct Row {
    const char* schema;
    std::vector<std::size_t> valid;
    std::vector<std::size_t> invalid;
  };
  const std::vector<Row> rows = {
      {R"({"type": "string", "maxLength": 65})", {0, 1, 63, 64, 65}, {66, 70}},
      {R"({"type": "string", "maxLength": 200})", {0, 1, 63, 64, 65, 127, 128, 129, 191, 192, 193, 200},
       {201, 256}},
      {R"({"type": "string", "minLength": 150, "maxLength": 150})", {150}, {0, 64, 128, 149, 151}},
      {R"({"type": "string", "minLength": 70, "maxLength": 140})", {70, 71, 127, 128, 139, 140},
       {0, 69, 141}},
      {R"({"type": "string", "minLength": 130})", {130, 131, 200}, {0, 64, 128, 129}},
      {R"({"type": "string", "minLength": 64})", {64, 65, 128}, {0, 63}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.schema);
    auto lang = testing::SchemaLanguage::compile(row.schema);
    ASSERT_TRUE(lang.has_value()) << lang.error().message();
    for (std::size_t n : row.valid) {
      EXPECT_TRUE(lang->accepts_bytes(quoted(repeat("a", n)))) << "length " << n;
    }
    for (std::size_t n : row.invalid) {
      EXPECT_FALSE(lang->accepts_bytes(quoted(repeat("a", n)))) << "length " << n;
    }
    // Characters, not bytes: two-byte characters and escapes count once.
    if (!row.valid.empty()) {
      const std::size_t n = row.valid.back();
      EXPECT_TRUE(lang->accepts_bytes(quoted(repeat("é", n))));
      EXPECT_TRUE(lang->accepts_bytes(quoted(repeat("\\n", n))));
    }
  }
}

TEST(StringSchemaLanguageTest, LengthBounds) {
  expect_schema_languages({
      {R"({"type": "string"})", {R"("")", R"("abc")", R"("a\"b")", R"("é")"}, {"1", "null", "[]"}},
      {R"({"type": "string", "maxLength": 0})", {R"("")"}, {R"("a")", R"(" ")"}},
      {R"({"type": "string", "minLength": 0, "maxLength": 0})", {R"("")"}, {R"("x")"}},
      {R"({"type": "string", "minLength": 2})",
       {R"("ab")", R"("abc")", R"("ééé")", R"("\n\t")"},
       {R"("")", R"("a")", R"("é")", R"("\n")"}},
      {R"({"type": "string", "minLength": 2, "maxLength": 3})",
       {R"("ab")", R"("abc")", R"("éé")", R"("a\"")"},
       {R"("a")", R"("abcd")", R"("éééé")", "3"}},
      {R"({"type": "string", "minLength": 3, "maxLength": 2})", {}, {R"("")", R"("ab")", R"("abc")"}},
      // Non-ASCII characters count once each, also outside the BMP.
      {R"({"type": "string", "maxLength": 1})", {R"("é")", R"("😀")", R"("\\")", R"("")"}, {R"("éa")", R"("ab")"}},
  });
}

TEST(StringSchemaLanguageTest, Patterns) {
  expect_schema_languages({
      // Unanchored: a match anywhere.
      {R"({"type": "string", "pattern": "ab"})", {R"("ab")", R"("xaby")", R"("abab")", R"("\u0061b")"},
       {R"("")", R"("a")", R"("ba")", R"("a b")"}},
      // Anchored at both ends.
      {R"({"type": "string", "pattern": "^ab$"})", {R"("ab")"}, {R"("xab")", R"("abx")", R"("")"}},
      // Anchored at one end.
      {R"({"type": "string", "pattern": "^ab"})", {R"("ab")", R"("abc")"}, {R"("xab")", R"("a")"}},
      {R"({"type": "string", "pattern": "ab$"})", {R"("ab")", R"("cab")"}, {R"("abc")", R"("b")"}},
      // Alternations, each alternative with its own anchors.
      {R"({"type": "string", "pattern": "^a$|b"})", {R"("a")", R"("b")", R"("xbx")"},
       {R"("aa")", R"("")", R"("c")"}},
      {R"({"type": "string", "pattern": "^(?:cat|dog)$"})", {R"("cat")", R"("dog")"},
       {R"("cats")", R"("do")", R"("")"}},
      // Bounded repeats and classes.
      {R"({"type": "string", "pattern": "^[a-c]{2,3}$"})", {R"("ab")", R"("abc")", R"("cca")"},
       {R"("a")", R"("abcd")", R"("abd")"}},
      {R"({"type": "string", "pattern": "^\\d+$"})", {R"("0")", R"("123")"},
       {R"("")", R"("1a")", R"("١")"}},
      {R"({"type": "string", "pattern": "^\\w+$"})", {R"("a_1")", R"("Z")"}, {R"("é")", R"("a-b")"}},
      {R"({"type": "string", "pattern": "^\\s*$"})", {R"("")", R"("  ")", R"("\t\n")"}, {R"(" x ")"}},
      {R"({"type": "string", "pattern": "^\\S+$"})", {R"("x")", R"("é!")"}, {R"("a b")", R"("")"}},
      {R"({"type": "string", "pattern": "^[\\sa-c]+$"})", {R"("a b")", R"("c\t")"}, {R"("d")", R"("")"}},
      {R"({"type": "string", "pattern": "^a.c$"})", {R"("abc")", R"("aéc")", R"("a\"c")"},
       {R"("a\nc")", R"("ac")", R"("abbc")"}},
      // Unicode classes: letters, scripts.
      {R"({"type": "string", "pattern": "^\\p{L}+$"})", {R"("abc")", R"("éπ中")"},
       {R"("a1")", R"("")", R"("a b")"}},
      {R"({"type": "string", "pattern": "^\\p{Greek}$"})", {R"("π")", R"("Ω")"}, {R"("p")", R"("ππ")"}},
      // Non-ASCII literals and characters outside the BMP.
      {R"({"type": "string", "pattern": "^é😀$"})", {R"("é😀")"}, {R"("e😀")", R"("é")"}},
      // Characters that must be escaped in JSON.
      {R"({"type": "string", "pattern": "^a\"b$"})", {R"("a\"b")"}, {R"("ab")"}},
      {R"({"type": "string", "pattern": "^a\\\\b$"})", {R"("a\\b")"}, {R"("ab")"}},
      {R"({"type": "string", "pattern": "^\\n$"})", {R"("\n")"}, {R"("n")", R"("")"}},
      // Anchors only.
      {R"({"type": "string", "pattern": "^$"})", {R"("")"}, {R"("a")"}},
      {R"({"type": "string", "pattern": ""})", {R"("")", R"("abc")"}, {"1"}},
  });
}

TEST(StringSchemaLanguageTest, PatternsWithLengths) {
  expect_schema_languages({
      {R"({"type": "string", "pattern": "^[a-z]+$", "maxLength": 3})", {R"("a")", R"("abc")"},
       {R"("")", R"("abcd")", R"("a1")"}},
      {R"({"type": "string", "pattern": "^[a-z]+$", "minLength": 2, "maxLength": 4})",
       {R"("ab")", R"("abcd")"}, {R"("a")", R"("abcde")"}},
      {R"({"type": "string", "pattern": "a", "minLength": 3})", {R"("aaa")", R"("xya")", R"("abc")"},
       {R"("a")", R"("xy")", R"("bcd")"}},
      {R"({"type": "string", "pattern": "^a$", "maxLength": 0})", {}, {R"("")", R"("a")"}},
      {R"({"type": "string", "pattern": "^[0-9]{3}$", "minLength": 3, "maxLength": 3})",
       {R"("123")"}, {R"("12")", R"("1234")"}},
      {R"({"type": "string", "pattern": "^ab.*", "maxLength": 70})",
       {R"("ab")", R"("abc")"}, {R"("a")", R"("xab")"}},
  });
}

TEST(StringSchemaLanguageTest, Formats) {
  expect_schema_languages({
      // The value form of "date" checks the shape of the day, not the calendar.
      {R"({"type": "string", "format": "date"})", {R"("2024-02-29")", R"("2023-12-31")"},
       {R"("2023-02-32")", R"("2023-13-01")", R"("2023-1-01")", R"("")"}},
      {R"({"type": "string", "format": "uuid"})", {R"("123e4567-e89b-12d3-a456-426614174000")"},
       {R"("123e4567e89b12d3a456426614174000")", R"("x")"}},
      {R"({"type": "string", "format": "ipv4"})", {R"("192.168.0.1")", R"("0.0.0.0")"},
       {R"("256.1.1.1")", R"("1.2.3")"}},
      {R"({"type": "string", "format": "date-time"})",
       {R"("2024-01-02T03:04:05Z")", R"("2024-01-02T03:04:05.5+01:00")"},
       {R"("2024-01-02 03:04:05Z")", R"("2024-01-02T24:00:00Z")"}},
      // An unknown format is ignored.
      {R"({"type": "string", "format": "color"})", {R"("")", R"("red")"}, {"1"}},
      // A format with lengths: both hold.
      {R"({"type": "string", "format": "ipv4", "maxLength": 7})", {R"("1.2.3.4")"},
       {R"("10.20.30.40")", R"("1.2.3")"}},
      // Pattern and format together.
      {R"({"type": "string", "format": "ipv4", "pattern": "^10\\."})", {R"("10.0.0.1")"},
       {R"("11.0.0.1")", R"("10.0.0")"}},
  });
}

// A large bounded repetition split into chunked pieces (on request).
TEST(StringSchemaLanguageTest, SplitComplexPatterns) {
  testing::ScopedEnv split("QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "1");
  auto lang = testing::SchemaLanguage::compile(R"({"type": "string", "pattern": "^x(?:a|bc){0,100}y$"})");
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  bool pieces = false;
  for (const auto& rule : lang->imported().rules) {
    pieces = pieces || rule.name.rfind("json_string_complex_pattern_chunk_", 0) == 0;
  }
  EXPECT_TRUE(pieces);
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 95, 96, 99, 100}) {
    EXPECT_TRUE(lang->accepts_bytes(quoted("x" + repeat("a", n) + "y"))) << n;
  }
  EXPECT_TRUE(lang->accepts_bytes(quoted("x" + repeat("bc", 50) + repeat("a", 50) + "y")));
  EXPECT_FALSE(lang->accepts_bytes(quoted("x" + repeat("a", 101) + "y")));
  EXPECT_FALSE(lang->accepts_bytes(quoted("x" + repeat("a", 3))));
  EXPECT_FALSE(lang->accepts_bytes(quoted("x" + repeat("b", 2) + "y")));
  EXPECT_FALSE(lang->accepts_bytes(quoted("zx" + repeat("a", 2) + "y")));
}

// A start-anchored pattern ending in ".*" under a long maxLength: a prefix
// rule and a chunked tail.
TEST(StringSchemaLanguageTest, AnchoredPrefixWithLongTail) {
  auto lang = testing::SchemaLanguage::compile(R"({"type": "string", "pattern": "^ab.*", "maxLength": 150})");
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  bool prefix_rule = false;
  for (const auto& rule : lang->imported().rules) {
    prefix_rule = prefix_rule || rule.name.rfind("json_string_anchored_prefix_open_", 0) == 0;
  }
  EXPECT_TRUE(prefix_rule);
  for (std::size_t n : {0, 1, 62, 63, 64, 65, 127, 128, 148}) {
    EXPECT_TRUE(lang->accepts_bytes(quoted("ab" + repeat("z", n)))) << n;
  }
  EXPECT_FALSE(lang->accepts_bytes(quoted("ab" + repeat("z", 149))));
  EXPECT_FALSE(lang->accepts_bytes(quoted("a")));
  EXPECT_FALSE(lang->accepts_bytes(quoted("xab")));
  // Not anchored at the end: anything may follow the match, a line feed too.
  EXPECT_TRUE(lang->accepts_bytes(quoted("ab\\nz")));

  auto unreachable = testing::SchemaLanguage::compile(
      R"({"type": "string", "pattern": "^aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.*", "maxLength": 65})");
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error().message();
  EXPECT_FALSE(unreachable->accepts_bytes(quoted(repeat("a", 65))));
  EXPECT_FALSE(unreachable->accepts_bytes(quoted(repeat("a", 70))));
}

// Patterns of 512 bytes or more become grammar structure.
TEST(StringSchemaLanguageTest, LongUnanchoredPattern) {
  std::string alternatives;
  std::vector<std::string> words;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'e'; ++b) {
      words.push_back(std::string{'q', a, b, 'q'});
    }
  }
  for (const std::string& w : words) alternatives += (alternatives.empty() ? "" : "|") + w;
  ASSERT_GE(alternatives.size(), 512u);
  const std::string schema = R"({"type": "string", "pattern": ")" + alternatives + R"("})";
  auto lang = testing::SchemaLanguage::compile(schema);
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  EXPECT_TRUE(lang->accepts_bytes(quoted("qaaq")));
  EXPECT_TRUE(lang->accepts_bytes(quoted("--qzeq--")));
  EXPECT_TRUE(lang->accepts_bytes(quoted("\\u0071aaq")));  // escapes of the literal characters
  EXPECT_FALSE(lang->accepts_bytes(quoted("qafq")));
  EXPECT_FALSE(lang->accepts_bytes(quoted("")));
}

// Bounds far beyond any instance stay small grammars.
TEST(StringSchemaLanguageTest, HugeBounds) {
  expect_schema_languages({
      {R"({"type": "string", "maxLength": 1000000000000})", {R"("")", R"("abc")"}, {"1"}},
      {R"({"type": "string", "minLength": 3, "maxLength": 18446744073709551615})", {R"("abc")"}, {R"("ab")"}},
  });
  // Past the budgets: errors, never a crash or an unbounded expansion.
  auto least = testing::SchemaLanguage::compile(R"({"type": "string", "minLength": 1000000000000})");
  ASSERT_FALSE(least.has_value());
  EXPECT_NE(least.error().message().find("past the budget"), std::string::npos) << least.error().message();
  EXPECT_EQ(testing::schema_import_error(R"({"type": "string", "pattern": "^a+$", "maxLength": 1000000000000})"),
            "pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
            "(estimated complexity 1000000000000, limit 1000000); the length constraint was not dropped");
}

// Thirty items in chunks of eight: the alternatives cover 0-7, 8-15, 16-23
// and 24-30 items.
TEST(StringSchemaLanguageTest, SplitPiecesCoverEveryCount) {
  testing::ScopedEnv split("QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "1");
  auto lang = testing::SchemaLanguage::compile(
      R"({"type": "string", "pattern": "^(?:a|bb|ccc|dddd|e|f|g|h){0,30}$"})");
  ASSERT_TRUE(lang.has_value()) << lang.error().message();
  const grammar::NamedRule* result = nullptr;
  for (const auto& rule : lang->imported().rules) {
    if (rule.name.rfind("json_string_constrained_", 0) == 0) result = &rule;
  }
  ASSERT_NE(result, nullptr);
  const auto* choice = result->expr.as<grammar::GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr) << result->expr.debug_string();
  EXPECT_EQ(choice->alternatives.size(), 4u);
  for (std::size_t n = 0; n <= 30; ++n) {
    EXPECT_TRUE(lang->accepts_bytes(quoted(repeat("e", n)))) << n;
  }
  EXPECT_TRUE(lang->accepts_bytes(quoted(repeat("dddd", 30))));
  EXPECT_FALSE(lang->accepts_bytes(quoted(repeat("e", 31))));
  EXPECT_FALSE(lang->accepts_bytes(quoted("ddd")));
}

}  // namespace
}  // namespace quorvel::json_schema
