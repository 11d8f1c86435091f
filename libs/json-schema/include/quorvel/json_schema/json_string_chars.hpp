// JSON string characters as byte regexes: the building blocks of every string
// terminal of the JSON Schema lowering.
//
// A string value stands between quotes in the JSON text, where one character
// may be written raw (its UTF-8 bytes) or as an escape. The texts below are
// byte regexes in the lexer's pattern dialect (lexer_regex.hpp; "\xHH" is one
// byte) that match one character of a string body, in one of two readings
// selected by the compatibility switch (json_schema_compat_flag):
//
//   - switch off: every valid JSON encoding (any escape, hex digits in either
//     case, the escaped slash);
//   - switch on: only the canonical compact encoding a standard JSON writer
//     produces: short escapes where they exist, no escaped slash, \u00XX only
//     for control characters and U+007F, everything else raw.
//
//   std::string body = "(?:" + std::string(json_string_char_regex(compat)) + ")*";
//   json_escaped_char_regex(U'/', false);   // "(?:/|\\/)"
//   json_escaped_char_regex(U'\n', true);   // "\\n"
//
// Each of the five character regexes is one non-capturing group of ten
// alternatives: eight raw forms (printable ASCII but the quote and the
// backslash, then the well-formed UTF-8 sequences without surrogates), a short
// escape and a unicode escape. Everything here is a constant or a pure
// function; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json_schema {

// What a translated pattern text will match: a string value, a property key,
// or a property key under the empty pattern. It selects the class translation
// details and the string-character regex around unanchored patterns.
enum class PatternTarget : std::uint8_t {
  kValue = 0,
  kKey = 1,
  kEmptyKey = 2,
};

// One character of a JSON string, any valid encoding (263 bytes).
inline constexpr std::string_view kJsonStringCharRegex =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4}))";

// One character of a JSON string in the canonical encoding (275 bytes).
inline constexpr std::string_view kJsonStringCharCanonicalRegex =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["\\bfnrt]|)"
    R"(\\u00(?:[01][0-9A-Fa-f]|7[Ff])))";

// As kJsonStringCharRegex, but the unicode escape may be cut off at the end of
// the text (271 bytes). It ends with an end-of-text anchor, which the terminal
// dialect refuses: it is meant for an anchor-aware matcher of key prefixes.
inline constexpr std::string_view kJsonStringCharPartialEscapeRegex =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["/\\bfnrt]|)"
    R"(\\u(?:[0-9A-Fa-f]{0,3})?$))";

// The pattern dot (any character but a line feed), any encoding (344 bytes).
inline constexpr std::string_view kPatternDotRegex =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["/\\bfrt]|)"
    R"(\\u(?:[1-9A-Fa-f][0-9A-Fa-f]{3}|0[1-9A-Fa-f][0-9A-Fa-f]{2}|00[1-9A-Fa-f][0-9A-Fa-f]|)"
    R"(000[0-9B-Fb-f])))";

// The pattern dot in the canonical encoding (284 bytes).
inline constexpr std::string_view kPatternDotCanonicalRegex =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["\\bfrt]|)"
    R"(\\u00(?:0[0-9B-Fb-f]|1[0-9A-Fa-f]|7[Ff])))";

// Every non-ASCII character (raw UTF-8) except the Unicode whitespace of
// kPatternWhitespaceCodePoints (432 bytes).
inline constexpr std::string_view kNonAsciiNonWhitespaceRegex =
    R"((?:\xC2[\x80-\x84\x86-\x9F\xA1-\xBF]|[\xC3-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"(\xE1[\x80-\x99\x9B-\xBF][\x80-\xBF]|\xE1\x9A[\x81-\xBF]|)"
    R"(\xE2\x80[\x8B-\xA7\xAA-\xAE\xB0-\xBF]|\xE2\x81[\x80-\x9E\xA0-\xBF]|)"
    R"(\xE2[\x82-\xBF][\x80-\xBF]|\xE3\x80[\x81-\xBF]|\xE3[\x81-\xBF][\x80-\xBF]|)"
    R"([\xE4-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|)"
    R"(\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}))";

// The characters of the pattern space class, in this order (25).
inline constexpr std::array<char32_t, 25> kPatternWhitespaceCodePoints = {
    0x0020, 0x000A, 0x000D, 0x0009, 0x000B, 0x000C, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Names of the four named terminals that string patterns use for the dot,
// digit, space and non-space classes (pattern_class_terminals.hpp defines
// them in a lowering run), and of the shared string-character terminal.
inline constexpr std::string_view kJsonStringCharName = "JSON_STRING_CHAR";
inline constexpr std::string_view kJsonStringPatternDotCharName = "JSON_STRING_PATTERN_DOT_CHAR";
inline constexpr std::string_view kJsonStringPatternDigitCharName =
    "JSON_STRING_PATTERN_DIGIT_CHAR";
inline constexpr std::string_view kJsonStringPatternWhitespaceCharName =
    "JSON_STRING_PATTERN_WHITESPACE_CHAR";
inline constexpr std::string_view kJsonStringPatternNonWhitespaceCharName =
    "JSON_STRING_PATTERN_NON_WHITESPACE_CHAR";

// The string-character regex of one reading: the canonical one with the
// switch on, the any-encoding one with it off.
constexpr std::string_view json_string_char_regex(bool compat) {
  return compat ? kJsonStringCharCanonicalRegex : kJsonStringCharRegex;
}

// The byte-regex text of one character's JSON encoding as a compact JSON
// writer produces it, without the quotes: the quote and the backslash
// backslash-escaped, U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f
// \r, other characters below U+0020 as \u00 and two lower-case hex digits,
// everything else raw UTF-8 (the slash and U+007F included). The result is
// escaped for the lexer's dialect: a backslash before each of # $ & ( ) * + -
// . ? [ ] \ ^ { } | ~. With `compat` off the slash gives "(?:/|\\/)" (raw or
// escaped).
// REQUIRES: `c` is a Unicode scalar value (not a surrogate, at most
// U+10FFFF); otherwise fatal "json_escaped_char_regex needs a scalar value".
std::string json_escaped_char_regex(char32_t c, bool compat);

// Appends `text` to `out` with a backslash before each metacharacter of the
// lexer's dialect (the list of json_escaped_char_regex).
void append_regex_escaped(std::string& out, std::string_view text);

}  // namespace quorvel::json_schema
