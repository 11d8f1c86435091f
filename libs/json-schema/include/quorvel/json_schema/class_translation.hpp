// Character-class translation: one character class of a string pattern
// turned into one byte regex (the lexer's pattern dialect) that matches every
// accepted encoding of its members inside a JSON string body.
//
// In the JSON text a member may be written raw (UTF-8) or, for most
// characters, as a JSON escape; control characters, the quote and the
// backslash only escaped. The output is a union of pieces: unicode escapes of
// the members up to U+FFFF (when the escape-branch flag asks for them), a
// bracket class of the printable ASCII members, UTF-8 byte-range sequences of
// the non-ASCII members, the \u00XX escapes of an ASCII escape set, the JSON
// escapes of a fixed list of special characters, and a catch-all for broad
// classes. The decimal-digit class and the dot class get fixed texts.
//
//   class_to_byte_regex(cls, PatternTarget::kValue, /*escape_branch=*/false);
//
// The compatibility switch (json_schema_compat_flag) selects the canonical
// encoding; the functions read it where stated. Pure functions otherwise.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

// The special characters whose JSON escapes a class adds when it contains
// them, in this order (27).
inline constexpr std::array<char32_t, 27> kClassSpecialCodePoints = {
    0x0022, 0x002F, 0x005C, 0x000A, 0x000D, 0x0009, 0x0008, 0x000C, 0x0085,
    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// GREEK SMALL LETTER PI, a CJK ideograph and an emoji: a class containing all
// three is treated as a broad class.
inline constexpr std::array<char32_t, 3> kClassProbeCodePoints = {0x03C0, 0x4E2D, 0x1F600};

// Whether a Unicode class contains all three probes (byte classes: false).
bool class_has_all_probes(const regex::CharClass& cls);

// The Unicode decimal-digit class shape: a Unicode class of at least 10
// ranges, the first 0-9, each spanning a multiple of ten code points (one
// ten-digit set, or adjacent sets merged into one range, as the five
// mathematical digit sets at U+1D7CE) whose first and last are ASCII digits
// or, from U+00B2 on, numeric (general category N).
bool is_decimal_digit_class(const regex::CharClass& cls);

// Exactly the two ranges U+0000-U+0009 and U+000B-U+10FFFF (a Unicode class).
bool is_dot_class(const regex::CharClass& cls);

// Hex digit v (0..15): the digit, or the bracket class of both letter cases
// ("[Aa]" .. "[Ff]"). Fatal above 15: "internal error: entered unreachable
// code: hex digit out of range" (hex_nibble_regex: "... hex nibble out of
// range: <v>").
std::string hex_digit_regex(uint32_t v);
std::string hex_nibble_regex(uint32_t v);
// Bracket items of the nibble range a..b ("0-9", "Aa", "A-Fa-f", "5-9A-Ca-c").
// Fatal when a > b or b > 15: "internal error: entered unreachable code: hex
// nibble range out of range: <a>..=<b>".
std::string hex_nibble_range_items(uint32_t a, uint32_t b);
// A set of nibble values (bit v = value v; not empty): hex_nibble_regex of a
// single value, else the runs' items inside "[" "]".
std::string hex_nibble_set_class(uint16_t set);
// \u00XX escapes of a set of ASCII values, grouped by the high digit; the
// empty text for the empty set.
std::string ascii_escape_set_regex(const std::bitset<128>& set);
// Alternatives for the four-hex-digit numbers lo..hi (hi <= 0xFFFF), one hex
// digit per level from `depth` (0..4).
std::vector<std::string> hex4_range_alternatives(uint32_t lo, uint32_t hi, uint32_t depth);
// "\\u" + each alternative; "[^\s\S]" for none; several inside "(?:" ")".
std::string unicode_escape_range_regex(uint32_t lo, uint32_t hi);

// Bracket escaping of an ASCII character: backslash before the dialect's
// metacharacters (# $ & ( ) * + - . ? [ ] \ ^ { } | ~).
std::string class_char_escape(char32_t c);
// "a" or "a-b" with both ends escaped.
std::string class_range_item(char32_t a, char32_t b);
// Items of the allowed runs of lo..hi (hi <= 0x7F); control characters, the
// quote, the backslash and U+007F are left out.
std::string ascii_class_items(uint32_t lo, uint32_t hi);
// One UTF-8 byte-range sequence: "\xhh" or "[\xhh-\xhh]" per byte.
std::string utf8_sequence_regex(const regex::Utf8Sequence& seq);

// The translation of one class (never fails). Reads the compatibility
// switch of the calling thread.
std::string class_to_byte_regex(const regex::CharClass& cls, PatternTarget target,
                                bool escape_branch);
// The same with the switch given.
std::string class_to_byte_regex(const regex::CharClass& cls, PatternTarget target,
                                bool escape_branch, bool compat);

}  // namespace quorvel::json_schema
