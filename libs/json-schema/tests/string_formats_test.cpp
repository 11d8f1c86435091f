// String formats and literal checks: the format texts, constants against
// string keywords, and patternProperties key matching.
#include "quorvel/json_schema/string_formats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::json_schema {
namespace {

TEST(StringFormatsTest, RecognizedNamesAndTextLengths) {
  struct Case {
    std::string_view name;
    std::size_t length;
    std::size_t property_length;
  };
  const Case cases[] = {
      {"date-time", 311, 163}, {"date", 211, 53}, {"uuid", 75, 75},   {"ipv4", 99, 99},
      {"ipv6", 406, 406},      {"hostname", 97, 97}, {"uri", 602, 602}, {"email", 315, 315},
  };
  for (const Case& c : cases) {
    auto text = recognized_format_regex(c.name);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(text->size(), c.length) << c.name;
    auto property = property_format_regex(c.name);
    ASSERT_TRUE(property.has_value()) << c.name;
    EXPECT_EQ(property->size(), c.property_length) << c.name;
  }
  for (std::string_view other : {"Date", "time", "duration", "uri-reference", ""}) {
    EXPECT_EQ(recognized_format_regex(other), std::nullopt) << other;
    EXPECT_EQ(property_format_regex(other), std::nullopt) << other;
  }
  EXPECT_EQ(recognized_format_regex(std::nullopt), std::nullopt);
}

struct LiteralCase {
  std::string_view name;
  std::string_view text;
  StringKeywords keywords;
  bool matches;
};

StringKeywords fmt(std::string name) { return StringKeywords{.format = std::move(name)}; }
StringKeywords pat(std::string pattern) { return StringKeywords{.pattern = std::move(pattern)}; }

const LiteralCase kLiteralCases[] = {
    // Dates: day against month, leap years.
    {"leap_day", "2024-02-29", fmt("date"), true},
    {"no_leap_day", "2023-02-29", fmt("date"), false},
    {"century_not_leap", "1900-02-29", fmt("date"), false},
    {"century_leap", "2000-02-29", fmt("date"), true},
    {"april_31", "2023-04-31", fmt("date"), false},
    {"dec_31", "2023-12-31", fmt("date"), true},
    {"date_whole_string", "x2024-01-01", fmt("date"), false},
    {"date_time", "2024-02-29T12:00:00Z", fmt("date-time"), true},
    {"date_time_fraction_offset", "2024-01-01t23:59:60.5+05:30", fmt("date-time"), true},
    {"date_time_bad_day", "2023-02-29T12:00:00Z", fmt("date-time"), false},
    {"date_time_no_zone", "2024-01-01T00:00:00", fmt("date-time"), false},
    // Other formats.
    {"uuid", "123e4567-E89b-12d3-a456-426614174000", fmt("uuid"), true},
    {"uuid_short", "123e4567-e89b-12d3-a456-42661417400", fmt("uuid"), false},
    {"ipv4", "255.255.255.255", fmt("ipv4"), true},
    {"ipv4_256", "256.1.1.1", fmt("ipv4"), false},
    {"ipv4_leading_zero", "01.1.1.1", fmt("ipv4"), false},
    {"ipv6_loopback", "::1", fmt("ipv6"), true},
    {"ipv6_full", "2001:db8:0:0:0:0:2:1", fmt("ipv6"), true},
    {"ipv6_bad", "2001:db8::g", fmt("ipv6"), false},
    {"hostname", "a-b.example.com", fmt("hostname"), true},
    {"hostname_dash_end", "a-.com", fmt("hostname"), false},
    {"uri", "https://user@example.com:8080/a/b?c=d#e", fmt("uri"), true},
    {"uri_no_scheme", "example.com", fmt("uri"), false},
    {"email", "first.last+tag@example.com", fmt("email"), true},
    {"email_ip", "x@[192.168.0.1]", fmt("email"), true},
    {"email_no_at", "example.com", fmt("email"), false},
    // Unknown formats (case matters) accept everything.
    {"capitalised_format", "not a date", fmt("Date"), true},
    // Lengths count characters: one of the three is outside the BMP.
    {"length_chars", "a\xF0\x9F\x98\x80" "b", StringKeywords{.max_length = 3}, true},
    {"length_too_long", "a\xF0\x9F\x98\x80" "b", StringKeywords{.max_length = 2}, false},
    {"length_too_short", "a\xF0\x9F\x98\x80" "b", StringKeywords{.min_length = 4}, false},
    {"length_and_format", "2024-02-29", StringKeywords{.max_length = 5, .format = "date"}, false},
    // Patterns search; lengths and format are then not consulted.
    {"pattern_prefix", "ab", pat("^a"), true},
    {"pattern_search", "ab", pat("b"), true},
    {"pattern_anchored_miss", "ab", pat("^b"), false},
    {"pattern_ignores_format", "x", StringKeywords{.pattern = "x", .format = "date"}, true},
    {"pattern_ignores_lengths", "xyz", StringKeywords{.min_length = 10, .pattern = "x"}, true},
    {"pattern_not_rewritten_unicode_digit", "\xD9\xA1", pat("^\\d$"), true},
};

TEST(StringFormatsTest, LiteralChecks) {
  for (const LiteralCase& c : kLiteralCases) {
    auto r = string_literal_matches_schema(base::JsonValue::string(std::string(c.text)), c.keywords);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.matches) << c.name;
  }
}

TEST(StringFormatsTest, NonStringsMatch) {
  EXPECT_EQ(string_literal_matches_schema(base::JsonValue::u64(5), pat("^x$")), true);
  EXPECT_EQ(string_literal_matches_schema(base::JsonValue(), StringKeywords{.max_length = 0}), true);
}

TEST(StringFormatsTest, InvalidPatterns) {
  auto r = string_literal_matches_schema(base::JsonValue::string("a"), pat("("));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
  EXPECT_EQ(r.error().message().rfind("invalid string pattern \"(\": ", 0), 0u) << r.error().message();

  auto k = pattern_properties_key_matches("(", "a");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message().rfind("invalid patternProperties regex \"(\": ", 0), 0u)
      << k.error().message();

  // The message quotes the pattern as written, with escapes.
  auto q = pattern_properties_key_matches("\"(", "a");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message().rfind("invalid patternProperties regex \"\\\"(\": ", 0), 0u)
      << q.error().message();
}

TEST(StringFormatsTest, PatternPropertiesKeys) {
  struct Case {
    std::string_view pattern;
    std::string_view key;
    bool matches;
  };
  const Case cases[] = {
      {"\\d+", "x1", true},
      {"\\d+", "x\xD9\xA1", false},  // ARABIC-INDIC DIGIT ONE: \d means [0-9]
      {"^\\w+$", "a_1", true},
      {"^\\w+$", "\xC3\xA9", false},
      {"^x-", "x-id", true},
      {"^x-", "id", false},
      {"b", "abc", true},
  };
  for (const Case& c : cases) {
    auto r = pattern_properties_key_matches(c.pattern, c.key);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.matches) << c.pattern << " / " << c.key;
  }
}

TEST(StringFormatsTest, DerivativeExpressionsShareOneBuilder) {
  regex::ExprBuilder builder;
  auto a = pattern_properties_derivative_regex("^\\d$", builder);
  auto b = pattern_properties_derivative_regex("^[0-9]$", builder);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);  // interned: the rewritten texts mean the same
  auto bad = pattern_properties_derivative_regex("[", builder);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("invalid patternProperties regex \"[\": ", 0), 0u);
}

}  // namespace
}  // namespace quorvel::json_schema
