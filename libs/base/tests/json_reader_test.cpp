// The strict JSON reader: accepted texts (checked through the compact
// writer), exact error messages with their positions, number forms, 128-bit
// integer fields, nesting limits and string validation.
#include "quorvel/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_writer.hpp"

namespace quorvel::base {
namespace {

std::string read_error(std::string_view text) {
  auto r = parse_json_value(text);
  if (r.has_value()) return "accepted: " + to_json_string(*r);
  return r.error().message();
}

// ---------------------------------------------------------------------------
// Accepted texts and their compact form.

struct AcceptCase {
  std::string_view text;
  std::string_view compact;
};

const AcceptCase kAcceptCases[] = {
    // Literals and blanks around the value.
    {"null", "null"},
    {" \t\r\n true \t\r\n", "true"},
    {"false", "false"},
    {"[]", "[]"},
    {"{}", "{}"},
    {"[ [ ] , { } ]", "[[],{}]"},
    {"  {\"k\": [true, false, null]}  ", "{\"k\":[true,false,null]}"},
    // Integers keep their 64-bit forms; beyond them they become floats.
    {"0", "0"},
    {"-1", "-1"},
    {"18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "1.8446744073709552e19"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"-9223372036854775809", "-9.223372036854776e18"},
    // Floats print in their shortest form; -0 is a float.
    {"-0", "-0.0"},
    {"1E2", "100.0"},
    {"1e+2", "100.0"},
    {"2.50", "2.5"},
    {"0.1", "0.1"},
    {"-1.5e-7", "-1.5e-7"},
    {"1e16", "1e16"},
    // Underflow is zero, also with an exponent beyond 32 bits.
    {"1e-400", "0.0"},
    {"-1e-400", "-0.0"},
    {"0e99999999999", "0.0"},
    // Escapes, surrogate pairs, and raw characters the writer keeps raw.
    {R"("\u00e9\/\b\f\n\r\t\"\\")", "\"\xC3\xA9/\\b\\f\\n\\r\\t\\\"\\\\\""},
    {R"("\u0001\u001F\u007f")", "\"\\u0001\\u001f\x7F\""},
    {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
    {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
    // A repeated key counts once: its last value at its first position.
    {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    {R"({"a":{"x":1},"a":[]})", R"({"a":[]})"},
};

TEST(JsonReaderTest, AcceptedTexts) {
  for (const AcceptCase& c : kAcceptCases) {
    auto r = parse_json_value(c.text);
    ASSERT_TRUE(r.has_value()) << "text: " << c.text << " error: " << r.error().message();
    EXPECT_EQ(to_json_string(*r), c.compact) << "text: " << c.text;
  }
}

// ---------------------------------------------------------------------------
// Errors: the exact message with its line and column.

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

const ErrorCase kErrorCases[] = {
    // End of input.
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\" : 1, \"b\"", "EOF while parsing an object at line 1 column 13"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    // Unexpected bytes.
    {"x", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"\xFF", "expected value at line 1 column 1"},
    {"nux", "expected ident at line 1 column 3"},
    {"trUe", "expected ident at line 1 column 3"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"truex", "trailing characters at line 1 column 5"},
    {"{} {}", "trailing characters at line 1 column 4"},
    // Numbers.
    {"01", "invalid number at line 1 column 2"},
    {"-a", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1.5e308000", "number out of range at line 1 column 11"},
    // Strings.
    {"\"a\\x\"", "invalid escape at line 1 column 4"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
    {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
    // Lines: counted from 1; the column restarts after each line feed.
    {"[\n1,\n", "EOF while parsing a value at line 3 column 0"},
    {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    {"\r\n\r\n  ]", "expected value at line 3 column 3"},
};

TEST(JsonReaderTest, ErrorMessages) {
  for (const ErrorCase& c : kErrorCases) {
    EXPECT_EQ(read_error(c.text), c.message) << "text: " << c.text;
  }
}

TEST(JsonReaderTest, ErrorWithoutPositionIsTheDescriptionAlone) {
  EXPECT_EQ(JsonError("missing field `x`", 0, 0).message(), "missing field `x`");
  EXPECT_EQ(JsonError("trailing comma", 2, 7).message(), "trailing comma at line 2 column 7");
}

// ---------------------------------------------------------------------------
// UTF-8 inside strings: only well-formed, shortest forms, scalar values. The
// error comes after the closing quote.

struct Utf8Case {
  std::string_view name;
  std::string_view text;
  bool valid;
};

const Utf8Case kUtf8Cases[] = {
    {"two_byte", "\"\xC3\xA9\"", true},
    {"three_byte", "\"\xE2\x82\xAC\"", true},
    {"four_byte", "\"\xF0\x9F\x98\x80\"", true},
    {"largest_scalar", "\"\xF4\x8F\xBF\xBF\"", true},
    {"last_before_surrogates", "\"\xED\x9F\xBF\"", true},
    {"stray_continuation", "\"\x80\"", false},
    {"invalid_lead_ff", "\"\xFF\"", false},
    {"overlong_slash", "\"\xC0\xAF\"", false},
    {"overlong_three_byte", "\"\xE0\x80\xAF\"", false},
    {"encoded_surrogate", "\"\xED\xA0\x80\"", false},
    {"above_10ffff", "\"\xF4\x90\x80\x80\"", false},
    {"truncated_before_quote", "\"\xE2\x82\"", false},
};

TEST(JsonReaderTest, Utf8Validation) {
  for (const Utf8Case& c : kUtf8Cases) {
    auto r = parse_json_value(c.text);
    if (c.valid) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r->as_string(), c.text.substr(1, c.text.size() - 2)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "invalid unicode code point at line 1 column " +
                                         std::to_string(c.text.size()))
          << c.name;
    }
  }
  // Invalid bytes in keys are refused the same way.
  EXPECT_EQ(read_error("{\"\xFF\":1}"), "invalid unicode code point at line 1 column 4");
}

TEST(JsonReaderTest, EscapesDecodeToUtf8) {
  struct Case {
    std::string_view text;
    std::string_view decoded;
  };
  const Case cases[] = {
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\u007F")", "\x7F"},
      {R"("\u0080")", "\xC2\x80"},
      {R"("\u07ff")", "\xDF\xBF"},
      {R"("\u0800")", "\xE0\xA0\x80"},
      {R"("\uFFFF")", "\xEF\xBF\xBF"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\\b\"c")", "a\\b\"c"},
  };
  for (const Case& c : cases) {
    auto r = parse_json_value(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r->as_string(), c.decoded) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Number forms and source texts.

struct NumberCase {
  std::string_view text;
  JsonNumber::Form form;
  double as_double;
};

const NumberCase kNumberCases[] = {
    {"0", JsonNumber::Form::kUnsigned, 0},
    {"42", JsonNumber::Form::kUnsigned, 42},
    {"18446744073709551615", JsonNumber::Form::kUnsigned, 18446744073709551615.0},
    {"18446744073709551616", JsonNumber::Form::kFloat, 18446744073709551616.0},
    {"-1", JsonNumber::Form::kSigned, -1},
    {"-9223372036854775808", JsonNumber::Form::kSigned, -9223372036854775808.0},
    {"-9223372036854775809", JsonNumber::Form::kFloat, -9223372036854775809.0},
    {"-0", JsonNumber::Form::kFloat, -0.0},
    {"1.0", JsonNumber::Form::kFloat, 1.0},
    {"1E2", JsonNumber::Form::kFloat, 100.0},
    {"-0.50", JsonNumber::Form::kFloat, -0.5},
    {"123456789012345678901234567890", JsonNumber::Form::kFloat, 1.2345678901234568e29},
};

TEST(JsonReaderTest, NumberFormsKeepTheirText) {
  for (const NumberCase& c : kNumberCases) {
    auto r = parse_json_value(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    const JsonNumber* n = r->as_number();
    ASSERT_NE(n, nullptr) << c.text;
    EXPECT_EQ(n->form(), c.form) << c.text;
    EXPECT_EQ(n->as_f64(), c.as_double) << c.text;
    EXPECT_EQ(n->text(), c.text);
  }
  // Signed values and unsigned values above the signed range.
  auto big = parse_json_value("18446744073709551615");
  EXPECT_EQ(big->as_u64(), 18446744073709551615ull);
  EXPECT_EQ(big->as_i64(), std::nullopt);
  auto neg = parse_json_value("-7");
  EXPECT_EQ(neg->as_u64(), std::nullopt);
  EXPECT_EQ(neg->as_i64(), -7);
  auto minus_zero = parse_json_value("-0");
  EXPECT_TRUE(std::signbit(*minus_zero->as_f64()));
}

using u128 = JsonU128;
using i128 = JsonI128;
constexpr u128 kU128Max = ~static_cast<u128>(0);
constexpr i128 kI128Max = static_cast<i128>(kU128Max >> 1);
constexpr i128 kI128Min = -kI128Max - 1;

TEST(JsonReaderTest, NumbersBeyond64BitsStayExactThroughTheirText) {
  auto max = parse_json_value("340282366920938463463374607431768211455");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->as_number()->is_f64());
  EXPECT_TRUE(max->as_number()->as_u128() == kU128Max);
  EXPECT_EQ(max->as_number()->as_i128(), std::nullopt);

  auto over = parse_json_value("340282366920938463463374607431768211456");
  EXPECT_EQ(over->as_number()->as_u128(), std::nullopt);

  auto min = parse_json_value("-170141183460469231731687303715884105728");
  EXPECT_TRUE(min->as_number()->as_i128() == kI128Min);
  auto below = parse_json_value("-170141183460469231731687303715884105729");
  EXPECT_EQ(below->as_number()->as_i128(), std::nullopt);

  EXPECT_TRUE(parse_json_value("7")->as_number()->as_u128() == 7);
  EXPECT_TRUE(parse_json_value("-7")->as_number()->as_i128() == -7);
  EXPECT_EQ(parse_json_value("1e3")->as_number()->as_u128(), std::nullopt);
  EXPECT_EQ(parse_json_value("-0")->as_number()->as_i128(), std::nullopt);
}

// ---------------------------------------------------------------------------
// 128-bit integer fields of record readers.

struct U128Case {
  std::string_view text;
  bool ok;
  u128 value;
  std::string_view message;  // when !ok
  std::size_t offset;        // where the cursor stands after a success
};

const U128Case kU128Cases[] = {
    {"0", true, 0, "", 1},
    {"  12]", true, 12, "", 4},
    {"340282366920938463463374607431768211455", true, kU128Max, "", 39},
    {"340282366920938463463374607431768211456", false, 0,
     "number out of range at line 1 column 39", 0},
    {"-1", false, 0, "number out of range at line 1 column 1", 0},
    {" -0", false, 0, "number out of range at line 1 column 2", 0},
    {"00", false, 0, "invalid number at line 1 column 2", 0},
    {"+1", false, 0, "invalid number at line 1 column 1", 0},
    {"true", false, 0, "invalid number at line 1 column 1", 0},
    {"", false, 0, "EOF while parsing a value at line 1 column 0", 0},
    // A fraction stops the number at the point; the caller then fails on it.
    {"1.5", true, 1, "", 1},
};

TEST(JsonCursorTest, U128Fields) {
  for (const U128Case& c : kU128Cases) {
    JsonCursor cursor(c.text);
    auto r = cursor.read_u128();
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_TRUE(*r == c.value) << c.text;
      EXPECT_EQ(cursor.offset(), c.offset) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
}

TEST(JsonCursorTest, I128Fields) {
  struct Case {
    std::string_view text;
    bool ok;
    i128 value;
  };
  const Case cases[] = {
      {"170141183460469231731687303715884105727", true, kI128Max},
      {"-170141183460469231731687303715884105728", true, kI128Min},
      {"170141183460469231731687303715884105728", false, 0},
      {"-170141183460469231731687303715884105729", false, 0},
      {"-0", true, 0},
      {"-5", true, -5},
  };
  for (const Case& c : cases) {
    JsonCursor cursor(c.text);
    auto r = cursor.read_i128();
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(*r == c.value) << c.text;
    } else {
      EXPECT_EQ(r.error().description(), "number out of range") << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Nesting.

TEST(JsonReaderTest, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  auto r = parse_json_value(ok);
  ASSERT_TRUE(r.has_value());
  int depth = 0;
  for (const JsonValue* v = &*r; !v->as_array()->empty(); v = &v->as_array()->front()) ++depth;
  EXPECT_EQ(depth, 126);

  // The 128th bracket is refused where it stands.
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read_error(too_deep), "recursion limit exceeded at line 1 column 128");

  // Objects count alike: the 128th "{" stands at offset 127 * 5.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(read_error(objects), "recursion limit exceeded at line 1 column 636");

  // Closing levels gives the budget back: many siblings of depth 127.
  std::string siblings = "[";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) siblings += ",";
    siblings += std::string(126, '[') + std::string(126, ']');
  }
  siblings += "]";
  EXPECT_TRUE(parse_json_value(siblings).has_value());
}

TEST(JsonReaderTest, VeryDeepInputFailsWithoutExhaustingTheStack) {
  std::string deep(1'000'000, '[');
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 200'000; ++i) mixed += "[{\"k\":";
  EXPECT_EQ(read_error(mixed), "recursion limit exceeded at line 1 column 380");
}

TEST(JsonCursorTest, SkippedValuesTakeNoDepth) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']') + " 7";
  JsonCursor cursor(deep);
  ASSERT_TRUE(cursor.skip_value().has_value());
  auto n = cursor.read_u128();
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(*n == 7);
  EXPECT_TRUE(cursor.finish().has_value());

  // Errors inside skipped values read as the value reader's.
  JsonCursor bad("[1,]");
  auto r = bad.skip_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "trailing comma at line 1 column 4");
}

TEST(JsonCursorTest, CustomDepthBudget) {
  JsonCursor shallow("[[1]]", /*depth_budget=*/2);
  auto r = shallow.read_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 2");
  JsonCursor enough("[[1]]", /*depth_budget=*/3);
  EXPECT_TRUE(enough.read_value().has_value());
}

// ---------------------------------------------------------------------------
// Objects with many members index their keys; the duplicate rule must not change.

TEST(JsonReaderTest, RepeatedKeysInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) text += ",";
    text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i);
  }
  text += "}";
  auto r = parse_json_value(text);
  ASSERT_TRUE(r.has_value());
  const JsonObject& o = *r->as_object();
  ASSERT_EQ(o.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(o.member_at(static_cast<std::size_t>(i)).key, "k" + std::to_string(i));
    EXPECT_EQ(o.member_at(static_cast<std::size_t>(i)).value.as_u64(),
              static_cast<std::uint64_t>(i + 20));
  }
}

// ---------------------------------------------------------------------------
// Description helpers of record readers.

TEST(JsonReaderTest, RecordDescriptions) {
  EXPECT_EQ(json_missing_field("lo"), "missing field `lo`");
  EXPECT_EQ(json_duplicate_field("lo"), "duplicate field `lo`");
  EXPECT_EQ(json_invalid_length(2, "struct variant Expr::Repeat with 3 elements"),
            "invalid length 2, expected struct variant Expr::Repeat with 3 elements");
  EXPECT_EQ(json_invalid_type("unit variant", "newtype variant"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(json_invalid_value("integer `256`", "u8"), "invalid value: integer `256`, expected u8");
  const std::string_view none[] = {"x"};
  EXPECT_EQ(json_unknown_variant("y", std::span<const std::string_view>(none, 0)),
            "unknown variant `y`, there are no variants");
  EXPECT_EQ(json_unknown_variant("y", std::span<const std::string_view>(none, 1)),
            "unknown variant `y`, expected `x`");
  const std::string_view two[] = {"Terminal", "Nonterminal"};
  EXPECT_EQ(json_unknown_variant("terminal", two),
            "unknown variant `terminal`, expected `Terminal` or `Nonterminal`");
  const std::string_view three[] = {"A", "B", "C"};
  EXPECT_EQ(json_unknown_variant("D", three), "unknown variant `D`, expected one of `A`, `B`, `C`");
}

}  // namespace
}  // namespace quorvel::base
