// The shortest decimal digits of a double: the one digit extraction behind
// every printer of floating-point values (the JSON writer's number form, the
// positional decimal texts of the JSON Schema lowering).
//
//   shortest_decimal_digits(2.5)    == {false, "25", 1}    0.25 * 10^1
//   shortest_decimal_digits(-0.001) == {true, "1", -2}     -0.1 * 10^-2
//   shortest_decimal_digits(1e21)   == {false, "1", 22}
//   shortest_decimal_digits(0.0)    == {false, "0", 1}
#pragma once

#include <string>

namespace quorvel::base {

struct DecimalDigits {
  bool negative = false;  // the sign bit (so minus zero is negative)
  std::string digits;     // significant digits, no leading zero unless the value is zero
  int point = 0;          // |value| == 0.digits * 10^point
};

// The shortest digits that read back as the same 64-bit value.
// REQUIRES: `value` is finite.
DecimalDigits shortest_decimal_digits(double value);

}  // namespace quorvel::base
