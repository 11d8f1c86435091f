// The compact writer: the encoding of single characters, string literals and
// the float text.
#include "quorvel/base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "quorvel/base/json_reader.hpp"

namespace quorvel::base {
namespace {

struct CharCase {
  char32_t c;
  std::string_view encoded;
};

const CharCase kCharCases[] = {
    // The two characters escaped by a backslash of their own.
    {U'"', "\\\""},
    {U'\\', "\\\\"},
    // The short control escapes.
    {0x08, "\\b"},
    {0x09, "\\t"},
    {0x0A, "\\n"},
    {0x0C, "\\f"},
    {0x0D, "\\r"},
    // Other controls: \u00 and two lowercase hex digits.
    {0x00, "\\u0000"},
    {0x0B, "\\u000b"},
    {0x1B, "\\u001b"},
    {0x1F, "\\u001f"},
    // Raw: the slash, DEL, and everything non-ASCII as UTF-8.
    {U'/', "/"},
    {U' ', " "},
    {U'a', "a"},
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0xE9, "\xC3\xA9"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0x20AC, "\xE2\x82\xAC"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    // Not scalar values: the replacement character.
    {0xD800, "\xEF\xBF\xBD"},
    {0x110000, "\xEF\xBF\xBD"},
};

TEST(JsonWriterTest, EscapedCharacters) {
  for (const CharCase& c : kCharCases) {
    EXPECT_EQ(json_escaped_char(c.c), c.encoded) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(JsonWriterTest, EveryEscapeReadsBackAsItsCharacter) {
  for (char32_t c = 0; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string literal = "\"" + json_escaped_char(c) + "\"";
    auto r = parse_json_value(literal);
    ASSERT_TRUE(r.has_value()) << "U+" << std::hex << static_cast<unsigned>(c);
    // The decoded string is the character's UTF-8, which the writer keeps raw
    // for every character from U+0020 on, except the quote and the backslash.
    std::string decoded = *r->as_string();
    std::string rewritten;
    write_json_string(decoded, rewritten);
    EXPECT_EQ(rewritten, literal);
  }
}

TEST(JsonWriterTest, StringLiterals) {
  EXPECT_EQ(json_string_literal(""), "\"\"");
  EXPECT_EQ(json_string_literal("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(json_string_literal(std::string_view("\0\x01\n", 3)), "\"\\u0000\\u0001\\n\"");
  EXPECT_EQ(json_string_literal("\xC3\xA9\x7F"), "\"\xC3\xA9\x7F\"");
  std::string out = "x";
  write_json_string("y", out);
  EXPECT_EQ(out, "x\"y\"");
}

struct FloatCase {
  double value;
  std::string_view text;
};

const FloatCase kFloatCases[] = {
    // Integral values below 1e16 keep ".0".
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {-100.0, "-100.0"},
    {1e15, "1000000000000000.0"},
    {9007199254740992.0, "9007199254740992.0"},
    // From 1e16 on: exponent form without "+".
    {1e16, "1e16"},
    {1.234e16, "1.234e16"},
    {1e21, "1e21"},
    {-2.5e300, "-2.5e300"},
    {DBL_MAX, "1.7976931348623157e308"},
    // Plain decimals.
    {12.5, "12.5"},
    {0.1, "0.1"},
    {0.3, "0.3"},
    {2.0 / 3.0, "0.6666666666666666"},
    {123456.789, "123456.789"},
    {1e-5, "0.00001"},
    {1.234e-5, "0.00001234"},
    // Below 1e-5: exponent form.
    {1e-6, "1e-6"},
    {-1.5e-7, "-1.5e-7"},
    {5e-324, "5e-324"},
    // Not finite.
    {std::numeric_limits<double>::infinity(), "null"},
    {std::nan(""), "null"},
};

TEST(JsonWriterTest, FloatTexts) {
  for (const FloatCase& c : kFloatCases) {
    EXPECT_EQ(format_json_f64(c.value), c.text) << c.text;
  }
}

TEST(JsonWriterTest, DocumentsAreCompact) {
  JsonObject o;
  o.insert_or_assign("z", JsonValue::array({JsonValue::u64(1), JsonValue::i64(-2), JsonValue::f64(3.5)}));
  o.insert_or_assign("a", JsonValue::object());
  o.insert_or_assign("m", JsonValue::string("x\ny"));
  EXPECT_EQ(to_json_string(JsonValue::object(std::move(o))),
            "{\"z\":[1,-2,3.5],\"a\":{},\"m\":\"x\\ny\"}");
  // The writer prints values, not source texts.
  EXPECT_EQ(to_json_string(*parse_json_value("[1E2, 0.50, -0]")), "[100.0,0.5,-0.0]");
}

}  // namespace
}  // namespace quorvel::base
