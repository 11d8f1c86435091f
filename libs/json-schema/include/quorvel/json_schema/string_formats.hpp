// String formats and literal checks: the built-in regexes of the recognised
// "format" values, and checks of concrete strings against string keywords
// and patternProperties patterns.
//
//   recognized_format_regex("uuid")     // the uuid regex text
//   string_literal_matches_schema(JsonValue::string("2024-02-29"), {.format = "date"})  // true
//
// Format regexes are pattern texts over characters (not over the JSON
// encoding). Recognised names, exact and case-sensitive: "date-time",
// "date", "uuid", "ipv4", "ipv6", "hostname", "uri", "email". The date texts
// check the day against the month and February 29 against the Gregorian
// leap-year rule; `property_format_regex` has shorter texts for "date" and
// "date-time" without those checks (used for property values).
//
// Matching uses the regex matcher with its default limits (regex_matcher.hpp):
// patterns are searched (unanchored), as JSON Schema reads them. Quoted texts
// in messages are written by quote_escaped (quoted_text.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_node.hpp"
#include "quorvel/regex/derivative_regex.hpp"

namespace quorvel::json_schema {

// The regex text of a recognised format; none for other names and for none.
std::optional<std::string_view> recognized_format_regex(std::optional<std::string_view> format);

// As recognized_format_regex, with the shorter "date" and "date-time" texts.
std::optional<std::string_view> property_format_regex(std::optional<std::string_view> format);

// Whether a constant or enumerated value satisfies string keywords:
//   - a value that is not a string satisfies them;
//   - with `pattern`: whether the pattern, compiled unchanged, matches
//     somewhere in the string (lengths and format are not consulted);
//     a pattern that does not compile gives GrammarParse
//     "invalid string pattern " + quoted pattern + ": " + the matcher's text;
//   - otherwise the length in characters (Unicode scalar values) must lie
//     within min_length and a present max_length, and a recognised format's
//     regex must match the whole string.
[[nodiscard]] base::Result<bool> string_literal_matches_schema(const base::JsonValue& value,
                                                               const StringKeywords& keywords);

// Whether a patternProperties pattern matches somewhere in a key (the key's
// characters, not its JSON encoding). The pattern's shorthands are rewritten
// first (\d as [0-9], \w as the ASCII word class). A pattern that does not
// compile gives GrammarParse "invalid patternProperties regex " + the pattern
// as written, quoted, + ": " + the matcher's text.
[[nodiscard]] base::Result<bool> pattern_properties_key_matches(std::string_view pattern,
                                                                std::string_view key);

// A patternProperties pattern (shorthands rewritten) as an expression of the
// derivative engine's builder, read as a search. Shared builders intern, so
// the patterns of one object share one expression set. Errors as
// pattern_properties_key_matches, with the derivative engine's text.
[[nodiscard]] base::Result<regex::ExprRef> pattern_properties_derivative_regex(
    std::string_view pattern, regex::ExprBuilder& builder);

}  // namespace quorvel::json_schema
