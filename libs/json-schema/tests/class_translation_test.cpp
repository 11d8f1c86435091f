// Character-class translation: the hex and escape building blocks, the
// fixed texts, piece order, and the language of translated classes checked
// through the lexer's dialect against the class membership itself.
#include "quorvel/json_schema/class_translation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {
namespace {

using regex::CharClass;
using regex::make_class;

CharClass cls(std::vector<regex::ClassRange> r) { return make_class(true, std::move(r)); }

TEST(ClassTranslationHex, DigitsNibblesAndRanges) {
  EXPECT_EQ(hex_digit_regex(7), "7");
  EXPECT_EQ(hex_digit_regex(10), "[Aa]");
  EXPECT_EQ(hex_nibble_regex(15), "[Ff]");
  const std::tuple<uint32_t, uint32_t, const char*> ranges[] = {
      {3, 3, "3"}, {0, 9, "0-9"}, {10, 10, "Aa"}, {10, 15, "A-Fa-f"},
      {5, 12, "5-9A-Ca-c"}, {9, 10, "9Aa"}, {1, 15, "1-9A-Fa-f"},
  };
  for (auto [a, b, want] : ranges) EXPECT_EQ(hex_nibble_range_items(a, b), want) << a << ".." << b;
  EXPECT_EQ(hex_nibble_set_class(1u << 4), "4");
  EXPECT_EQ(hex_nibble_set_class(0b1000'0000'0000'0111), "[0-2Ff]");
  EXPECT_THROW(hex_digit_regex(16), base::FatalError);
  EXPECT_THROW(hex_nibble_range_items(3, 16), base::FatalError);
}

TEST(ClassTranslationHex, EscapeSetsAndRanges) {
  std::bitset<128> digits, letters;
  for (uint32_t c = '0'; c <= '9'; ++c) digits.set(c);
  for (uint32_t c = 'a'; c <= 'z'; ++c) letters.set(c);
  EXPECT_EQ(ascii_escape_set_regex(digits), "\\\\u003[0-9]");
  EXPECT_EQ(ascii_escape_set_regex(letters), "\\\\u00(?:6[1-9A-Fa-f]|7[0-9Aa])");
  EXPECT_EQ(ascii_escape_set_regex({}), "");
  EXPECT_EQ(unicode_escape_range_regex(0xE9, 0xE9), "\\\\u00[Ee]9");
  EXPECT_EQ(unicode_escape_range_regex('a', 'z'),
            "(?:\\\\u0061|\\\\u006(?:2|3|4|5|6|7|8|9|[Aa]|[Bb]|[Cc]|[Dd]|[Ee])|\\\\u006[Ff]|"
            "\\\\u0070|\\\\u007(?:1|2|3|4|5|6|7|8|9)|\\\\u007[Aa])");
  EXPECT_EQ(unicode_escape_range_regex(5, 4), "[^\\s\\S]");
  EXPECT_TRUE(hex4_range_alternatives(0, 0xFFFF, 4).size() == 1);
}

TEST(ClassTranslationHex, EscapeRangesMatchExactlyTheirValues) {
  // Every four-digit escape in either letter case matches iff in range.
  const std::pair<uint32_t, uint32_t> ranges[] = {{0x61, 0x7A}, {0x0, 0xFFFF}, {0x123, 0xF00},
                                                  {0xFFF, 0x1000}, {0x2F, 0x2F}};
  for (auto [lo, hi] : ranges) {
    testing::RegexText re(unicode_escape_range_regex(lo, hi));
    for (uint32_t v = 0; v <= 0xFFFF; v += (v < 0x1100 ? 1 : 97)) {
      char lower[8], upper[8];
      snprintf(lower, sizeof lower, "\\u%04x", v);
      snprintf(upper, sizeof upper, "\\u%04X", v);
      bool in = v >= lo && v <= hi;
      ASSERT_EQ(re.matches(lower), in) << std::hex << lo << ".." << hi << " " << lower;
      ASSERT_EQ(re.matches(upper), in) << std::hex << lo << ".." << hi << " " << upper;
    }
  }
}

TEST(ClassTranslationItems, BracketItemsAndSequences) {
  EXPECT_EQ(class_char_escape(U'-'), "\\-");
  EXPECT_EQ(class_char_escape(U']'), "\\]");
  EXPECT_EQ(class_char_escape(U'^'), "\\^");
  EXPECT_EQ(class_char_escape(U'a'), "a");
  EXPECT_EQ(class_char_escape(U'.'), "\\.");
  EXPECT_EQ(class_range_item(U'a', U'b'), "a-b");
  EXPECT_EQ(class_range_item(U'x', U'x'), "x");
  EXPECT_EQ(ascii_class_items(0x00, 0x7F), " -!\\#-\\[\\]-\\~");
  EXPECT_EQ(ascii_class_items(0x01, 0x1F), "");
  auto seq = regex::utf8_sequences(0x80, 0x7FF);
  EXPECT_EQ(utf8_sequence_regex(seq[0]), "[\\xc2-\\xdf][\\x80-\\xbf]");
  auto one = regex::utf8_sequences(0xE9, 0xE9);
  EXPECT_EQ(utf8_sequence_regex(one[0]), "\\xc3\\xa9");
}

TEST(ClassTranslationShapes, DigitAndDotClasses) {
  auto digit = regex::parse_regex("\\d");
  ASSERT_TRUE(digit && digit->kind == regex::SyntaxKind::kClass);
  EXPECT_TRUE(is_decimal_digit_class(digit->char_class));
  EXPECT_FALSE(is_decimal_digit_class(cls({{'0', '9'}})));
  // Ten ranges shaped like digit sets, one of them five sets wide.
  std::vector<regex::ClassRange> sets = {{'0', '9'}};
  for (uint32_t base : {0x660u, 0x6F0u, 0x7C0u, 0x966u, 0x9E6u, 0xA66u, 0xAE6u, 0xB66u}) {
    sets.push_back({base, base + 9});
  }
  sets.push_back({0x1D7CE, 0x1D7FF});
  EXPECT_TRUE(is_decimal_digit_class(cls(sets)));
  sets.back() = {0x1D7CE, 0x1D7FE};
  EXPECT_FALSE(is_decimal_digit_class(cls(sets)));
  EXPECT_EQ(class_to_byte_regex(digit->char_class, PatternTarget::kValue, true, true), "[0-9]");
  EXPECT_EQ(class_to_byte_regex(digit->char_class, PatternTarget::kValue, true, false),
            "(?:[0-9]|\\\\u003[0-9])");
  EXPECT_EQ(class_to_byte_regex(cls({{'0', '9'}}), PatternTarget::kValue, false, true), "[0-9]");
  CharClass dot = regex::parse_regex(".")->char_class;
  EXPECT_TRUE(is_dot_class(dot));
  EXPECT_EQ(class_to_byte_regex(dot, PatternTarget::kValue, false, true), kPatternDotCanonicalRegex);
  EXPECT_EQ(class_to_byte_regex(dot, PatternTarget::kValue, true, false), kPatternDotRegex);
  CharClass all = regex::parse_regex("(?s).")->char_class;
  EXPECT_FALSE(is_dot_class(all));
}

TEST(ClassTranslationShapes, PieceOrderAndSpecialCharacters) {
  CharClass az = cls({{'a', 'z'}});
  EXPECT_EQ(class_to_byte_regex(az, PatternTarget::kValue, false, true), "[a-z]");
  EXPECT_EQ(class_to_byte_regex(az, PatternTarget::kValue, true, false),
            "(?:" + unicode_escape_range_regex('a', 'z') +
                "|[a-z]|\\\\u00(?:6[1-9A-Fa-f]|7[0-9Aa]))");
  CharClass ctl = cls({{1, 1}});
  EXPECT_EQ(class_to_byte_regex(ctl, PatternTarget::kKey, false, true), "[^\\s\\S]");
  EXPECT_EQ(class_to_byte_regex(ctl, PatternTarget::kValue, false, true), "\\\\u0001");
  EXPECT_EQ(class_to_byte_regex(cls({{'"', '"'}}), PatternTarget::kValue, false, true), "\\\\\"");
  EXPECT_EQ(class_to_byte_regex(cls({{'\\', '\\'}}), PatternTarget::kValue, false, true),
            "\\\\\\\\");
  CharClass slash = cls({{'/', '/'}});
  EXPECT_EQ(class_to_byte_regex(slash, PatternTarget::kValue, false, true), "(?:[/]|/)");
  EXPECT_EQ(class_to_byte_regex(slash, PatternTarget::kValue, true, false),
            "(?:\\\\u002[Ff]|[/]|\\\\u002[Ff]|(?:/|\\\\/))");
  CharClass probes = cls({{0x3C0, 0x3C0}, {0x4E2D, 0x4E2D}, {0x1F600, 0x1F600}});
  std::string p = class_to_byte_regex(probes, PatternTarget::kValue, false, true);
  EXPECT_NE(p.find(kNonAsciiNonWhitespaceRegex), std::string::npos);
  EXPECT_EQ(class_to_byte_regex(CharClass{}, PatternTarget::kValue, true, false), "[^\\s\\S]");
  // Escapes stop at U+FFFF.
  std::string wide = class_to_byte_regex(cls({{0xFFF0, 0x10010}}), PatternTarget::kValue, true, false);
  EXPECT_NE(wide.find(unicode_escape_range_regex(0xFFF0, 0xFFFF)), std::string::npos);
}

// JSON encodings of one character: the writer's canonical form and, for
// characters up to U+FFFF, \uXXXX in lower and upper case.
std::vector<std::string> encodings(uint32_t c) {
  std::vector<std::string> out;
  std::string canon;
  switch (c) {
    case '"': canon = "\\\""; break;
    case '\\': canon = "\\\\"; break;
    case '\b': canon = "\\b"; break;
    case '\t': canon = "\\t"; break;
    case '\n': canon = "\\n"; break;
    case '\f': canon = "\\f"; break;
    case '\r': canon = "\\r"; break;
    default:
      if (c < 0x20 || c == 0x7F) {  // raw U+007F is not a string character here
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04x", c);
        canon = buf;
      } else {
        regex::append_utf8(canon, c);
      }
  }
  out.push_back(canon);
  if (c <= 0xFFFF) {
    char lower[8], upper[8];
    snprintf(lower, sizeof lower, "\\u%04x", c);
    snprintf(upper, sizeof upper, "\\u%04X", c);
    out.push_back(lower);
    out.push_back(upper);
  }
  if (c == '/') out.push_back("\\/");
  return out;
}

TEST(ClassTranslationLanguage, EveryEncodingOfEveryMemberWithCompatOff) {
  const char* patterns[] = {"[a-z]", "[^a]", "[\\s]", "[\"/\\\\]", "[\\x00-\\x1f]",
                            "[\\u00e0-\\u00ff\\u4e00]", "(?i)[k]", "[\\x{1F600}-\\x{1F64F}x]",
                            "[\\S&&[\\x00-\\x{3000}]]"};
  const uint32_t probes[] = {0,    1,    '\b', '\t', '\n', '\r', 0x1F,  ' ',    '"',    '/',
                             '\\', '0',  'A',  'a',  'k',  'z',  0x7F,  0x85,   0xA0,   0xE0,
                             0xFF, 0x212A, 0x2028, 0x3000, 0x4E00, 0xFFFD, 0x1F600, 0x1F650};
  for (const char* p : patterns) {
    auto tree = regex::parse_regex(p);
    ASSERT_TRUE(tree && tree->kind == regex::SyntaxKind::kClass) << p;
    const CharClass& c = tree->char_class;
    testing::RegexText re(class_to_byte_regex(c, PatternTarget::kValue, true, false));
    for (uint32_t cp : probes) {
      for (const std::string& e : encodings(cp)) {
        EXPECT_EQ(re.matches(e), c.contains(cp)) << p << " code point " << std::hex << cp << " as " << e;
      }
    }
  }
}

TEST(ClassTranslationLanguage, CanonicalEncodingWithCompatOn) {
  const char* patterns[] = {"[a-z]", "[^a]", "[\"/\\\\]", "[\\x00-\\x1f]", "[\\u00e0-\\u00ff]"};
  const uint32_t probes[] = {1, '\n', '"', '/', '\\', 'a', 'z', 0x7F, 0xE0, 0x1F600};
  for (const char* p : patterns) {
    auto tree = regex::parse_regex(p);
    ASSERT_TRUE(tree && tree->kind == regex::SyntaxKind::kClass) << p;
    const CharClass& c = tree->char_class;
    testing::RegexText re(class_to_byte_regex(c, PatternTarget::kValue, false, true));
    for (uint32_t cp : probes) {
      EXPECT_EQ(re.matches(encodings(cp)[0]), c.contains(cp)) << p << " " << std::hex << cp;
    }
  }
}

}  // namespace
}  // namespace quorvel::json_schema
