// Shortest round-trip decimal texts in positional notation.
#include "quorvel/json_schema/decimal_text.hpp"

#include <cmath>

#include "quorvel/base/decimal_digits.hpp"

namespace quorvel::json_schema {

std::string float_decimal_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const base::DecimalDigits shortest = base::shortest_decimal_digits(value);
  std::string out;
  if (shortest.negative) out += '-';
  const std::string& digits = shortest.digits;
  const int point = shortest.point;  // |value| = 0.digits * 10^point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

__extension__ std::string int128_decimal_text(__int128 value) {
  __extension__ using u128 = unsigned __int128;
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so that the smallest value negates.
  u128 m = negative ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
  char buf[48];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace quorvel::json_schema
