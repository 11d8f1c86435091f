// Decimal texts of numbers, as the JSON Schema lowering prints them in range
// regexes, literals and messages.
//
//   float_decimal_text(2.5)   == "2.5"
//   float_decimal_text(5.0)   == "5"
//   float_decimal_text(1e21)  == "1000000000000000000000"
//   float_decimal_text(1e-7)  == "0.0000001"
//   float_decimal_text(-0.25) == "-0.25"
//
// A floating-point value is written with the shortest digits that read back
// as the same 64-bit value, always positional (never an exponent), with a
// leading "-" for negative values (minus zero prints as "-0") and without a
// fraction when the value is integral. Infinities print as "inf" / "-inf" and
// not-a-number as "nan"; no caller relies on those texts beyond their being
// stable.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::json_schema {

// The shortest positional decimal text of `value` (see above).
std::string float_decimal_text(double value);

// Plain decimal digits of a signed 128-bit value, "-" for negatives.
__extension__ std::string int128_decimal_text(__int128 value);

}  // namespace quorvel::json_schema
