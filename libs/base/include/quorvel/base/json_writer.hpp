// The compact JSON writer: no blanks anywhere, object members in their order.
//
//   to_json_string(doc)               // {"a":[1,-2,3.5],"b":"x\ny"}
//   json_string_literal("a\"b")       // "a\"b" with its quotes
//   json_escaped_char(U'\n')          // \n (two characters)
//
// Numbers: an unsigned or signed integer as its decimal digits; a float as
// the shortest digits that read back as the same double, written
//   - with ".0" when integral and below 1e16 in magnitude ("100.0", "-0.0"),
//   - in plain decimal when the decimal point falls within the first 16
//     digits ("12.5") or the value is at least 1e-5 ("0.00012"),
//   - otherwise in exponent form without "+" ("1e16", "1.5e-7", "-2.5e300");
// non-finite floats (which a JsonValue never holds) as null. The number's
// source text is not used: the same value always prints the same way.
//
// Strings: the quote and the backslash escaped as \" and \\; U+0008, U+0009,
// U+000A, U+000C and U+000D as \b, \t, \n, \f, \r; every other character
// below U+0020 as \u00 and two lowercase hex digits; everything else,
// including "/" and U+007F, raw. String bytes are copied as they are (the
// writer does not check UTF-8).
//
// All functions are pure and thread-safe; writing recurses once per nesting level.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/base/json_value.hpp"

namespace quorvel::base {

// Appends the compact text of `value`.
void write_json(const JsonValue& value, std::string& out);
std::string to_json_string(const JsonValue& value);

// Appends `text` as a JSON string literal, quotes included.
void write_json_string(std::string_view text, std::string& out);
std::string json_string_literal(std::string_view text);

// Appends the JSON string encoding of one character, without quotes: its
// escape, or its UTF-8 bytes. Code points that are not Unicode scalar values
// (surrogates, above U+10FFFF) are written as U+FFFD.
void write_json_escaped_char(char32_t c, std::string& out);
std::string json_escaped_char(char32_t c);

// Appends the number text described above.
void write_json_number(const JsonNumber& number, std::string& out);
// The float text described above ("null" when not finite).
std::string format_json_f64(double value);

}  // namespace quorvel::base
