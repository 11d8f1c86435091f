// Numeric intervals as regular expressions over the written forms of numbers.
//
// The number lowering puts bounds such as "minimum": 5, "maximum": 123 into
// one regex terminal whose language is exactly the written numbers inside the
// interval:
//
//   integer_range_regex(12, 17)            -> "(1[2-7])"
//   integer_range_regex(5, 123)            -> "(([5-9])|(([1-9])[0-9]|(12[0-3]|(1[0-1])[0-9])))"
//   integer_range_regex(-5, 5)             -> "(-([0-5])|([0-5]))"
//   integer_range_regex(0, none)           -> "(([0-9])|[1-9][0-9]{1,})"
//   decimal_range_regex(1.0, 2.0, false, false) -> "(1\.[0-9]*[1-9])"
//
// The written form is a restricted JSON number: an optional "-", an integer
// part "0" or a nonzero digit followed by digits, and (decimal intervals only)
// an optional fraction "." plus one or more digits. No exponent, no "+", no
// leading zeros. Minus zero is accepted wherever zero is. Integer intervals
// are closed; decimal intervals carry an inclusive flag per end.
//
// The texts use only digits, "-", "\.", digit bracket ranges (always written
// as ranges, "[9-9]" included), "*", "+", "?", lower-bounded repeats "{k,}"
// and groups with "|", so both the lexer's regex dialect and common engines
// read them. Every interval has exactly one text: the construction is a
// deterministic recursion on the digits of the ends, and the texts are part
// of the output contract (the generated grammars print them).
//
// Decimal intervals work on the shortest decimal texts of the ends
// (decimal_text.hpp): an inclusive upper end 2.25 accepts the fraction "25"
// but not "250", because the end is matched in its shortest written form.
//
// Errors are GrammarParse values with fixed texts ("{}" filled in decimal):
//   "Invalid range: left ({}) > right ({})"
//   "Failed to parse max value for left {}: number too large to fit in target type"
//        (a lower end with 19 digits and no upper end)
//   "Overflow when calculating break point"
//   "Empty range when left equals right and not both inclusive"
//   "Infinite numbers not supported"
//   "Unexpected equality of left and right string representations"
//   "Failed to parse {} integer part: number too large to fit in target type"
//        ("left" or "right"; a decimal end at or above 2^63)
//   "ld and rd must have the same length"
//   "Empty range when ld equals rd and not both inclusive"
//   "Inclusive flag must be true for an empty string"
//   "x0 must be greater than 0 for non-inclusive single character"
//
// The smallest signed 64-bit value is a valid end: its magnitude is handled
// in 128-bit arithmetic, so (INT64_MIN, -1) is the exact set of negative
// 64-bit integers' texts. Minus zero as a decimal end is the end zero.
//
// Pure functions, safe on any thread. Recursion depth is bounded by the
// number of digits of the ends (at most ~20 levels for integers, the
// fraction length of a shortest double text for decimals).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"

namespace quorvel::json_schema {

// The regex of the integers n with left <= n <= right; an absent end is
// unbounded on that side.
base::Result<std::string> integer_range_regex(std::optional<std::int64_t> left,
                                              std::optional<std::int64_t> right);

// The regex of the decimal numbers between left and right, each end included
// when its flag is set; an absent end is unbounded (its flag then only
// matters as described for the one-sided cases: an upper end 0 with
// right_inclusive adds "0").
base::Result<std::string> decimal_range_regex(std::optional<double> left,
                                              std::optional<double> right, bool left_inclusive,
                                              bool right_inclusive);

// ---- Building blocks (exposed for tests) ------------------------------------

// Alternation: one part unchanged, several as "(" parts joined by "|" ")".
// REQUIRES: parts is not empty.
std::string regex_alternation(const std::vector<std::string>& parts);

// Non-negative decimal interval: REQUIRES 0 <= x < c (not-finite ends fail).
base::Result<std::string> positive_decimal_range_regex(double x, double c, bool left_inclusive,
                                                       bool right_inclusive);

// Fractions (digit strings of equal length, read as 0.a and 0.b) between
// a and b, ends included per flag.
base::Result<std::string> fraction_range_regex(std::string_view a, std::string_view b,
                                               bool left_inclusive, bool right_inclusive);

// Fraction digit strings at or above s (strictly above when not inclusive).
base::Result<std::string> fraction_at_least_regex(std::string_view s, bool inclusive);

// Fraction digit strings at or below s (strictly below when not inclusive),
// s matched in its shortest form.
base::Result<std::string> fraction_at_most_regex(std::string_view s, bool inclusive);

}  // namespace quorvel::json_schema
