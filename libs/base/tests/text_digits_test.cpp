// UTF-8 encoding/decoding/validation, hexadecimal digits and shortest decimal
// digits: case tables with hand-written expectations, plus a round trip over
// every scalar value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/decimal_digits.hpp"
#include "quorvel/base/hex_digits.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::base {
namespace {

TEST(Utf8, EncodesEachLength) {
  struct Case {
    std::uint32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)}, {0x41, "A"},
      {0x7F, "\x7F"},                    {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},                {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},           {0x20AC, "\xE2\x82\xAC"},
      {0xD800, "\xED\xA0\x80"},          {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},     {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << c.cp;
  }
}

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::size_t pos;
    bool ok;
    std::uint32_t scalar;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"A", 0, true, 0x41, 1},
      {"xA", 1, true, 0x41, 1},
      {"\xC3\xA9", 0, true, 0xE9, 2},
      {"\xE2\x82\xAC!", 0, true, 0x20AC, 3},
      {"\xF4\x8F\xBF\xBF", 0, true, 0x10FFFF, 4},
      {"A", 1, false, 0, 0},                 // at the end
      {"\x80", 0, false, 0, 0},              // lone continuation
      {"\xC0\x80", 0, false, 0, 0},          // overlong two bytes
      {"\xC1\xBF", 0, false, 0, 0},          // overlong two bytes
      {"\xE0\x9F\xBF", 0, false, 0, 0},      // overlong three bytes
      {"\xF0\x8F\xBF\xBF", 0, false, 0, 0},  // overlong four bytes
      {"\xED\xA0\x80", 0, false, 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, false, 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, false, 0, 0},  // bad lead
      {"\xE2\x82", 0, false, 0, 0},          // cut
      {"\xE2\x41\xAC", 0, false, 0, 0},      // not a continuation
  };
  for (const Case& c : cases) {
    const auto d = decode_utf8(c.text, c.pos);
    ASSERT_EQ(d.has_value(), c.ok) << c.text << " @" << c.pos;
    if (d) {
      EXPECT_EQ(d->scalar, c.scalar) << c.text;
      EXPECT_EQ(d->length, c.length) << c.text;
    }
    // Validation of the whole text from `pos` agrees for one-character texts.
    if (c.pos == 0 && c.ok && c.length == c.text.size()) {
      EXPECT_TRUE(is_valid_utf8(c.text)) << c.text;
    }
    if (c.pos == 0 && !c.ok) {
      EXPECT_FALSE(is_valid_utf8(c.text)) << c.text;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("ok then \xFF"));
}

TEST(Utf8, EveryScalarRoundTrips) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, cp);
    const auto d = decode_utf8(s, 0);
    ASSERT_TRUE(d.has_value()) << cp;
    ASSERT_EQ(d->scalar, cp);
    ASSERT_EQ(d->length, s.size());
    ASSERT_TRUE(is_valid_utf8(s)) << cp;
  }
}

TEST(HexDigits, ValuesAndTexts) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (unsigned char c : std::string_view("gG/:@`x \xFF")) EXPECT_EQ(hex_digit_value(c), -1) << c;

  struct Case {
    std::uint32_t value;
    std::string_view lower_min, upper_min;
  };
  const Case cases[] = {{0, "0", "0"},
                        {0xA, "a", "A"},
                        {0x1F, "1f", "1F"},
                        {0x10FFFF, "10ffff", "10FFFF"},
                        {0xFFFFFFFF, "ffffffff", "FFFFFFFF"}};
  for (const Case& c : cases) {
    std::string lower, upper;
    append_hex(lower, c.value);
    append_hex(upper, c.value, HexCase::kUpper);
    EXPECT_EQ(lower, c.lower_min);
    EXPECT_EQ(upper, c.upper_min);
  }
  std::string bytes;
  append_hex_byte(bytes, 0x00);
  append_hex_byte(bytes, 0x0F);
  append_hex_byte(bytes, 0xAB, HexCase::kUpper);
  append_hex_byte(bytes, 0xFF);
  EXPECT_EQ(bytes, "000fABff");
}

TEST(DecimalDigits, ShortestDigitsAndPoint) {
  struct Case {
    double value;
    bool negative;
    std::string_view digits;
    int point;
  };
  const Case cases[] = {
      {0.0, false, "0", 1},     {-0.0, true, "0", 1},     {1.0, false, "1", 1},
      {2.5, false, "25", 1},    {-0.001, true, "1", -2},  {100.0, false, "1", 3},
      {0.1, false, "1", 0},     {1e21, false, "1", 22},   {123.456, false, "123456", 3},
      {5e-324, false, "5", -323}, {1.7976931348623157e308, false, "17976931348623157", 309},
  };
  for (const Case& c : cases) {
    const DecimalDigits d = shortest_decimal_digits(c.value);
    EXPECT_EQ(d.negative, c.negative) << c.value;
    EXPECT_EQ(d.digits, c.digits) << c.value;
    EXPECT_EQ(d.point, c.point) << c.value;
  }
}

}  // namespace
}  // namespace quorvel::base
