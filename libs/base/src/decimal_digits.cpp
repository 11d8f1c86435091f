// Shortest round-trip digits, taken from the scientific form of to_chars
// ("d.ddde±x"): the fixed form would print every digit of a large value's
// exact binary expansion instead (1e30 -> 1000000000000000019884624838656).
#include "quorvel/base/decimal_digits.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

DecimalDigits shortest_decimal_digits(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  if (r.ec != std::errc()) base::fatal("decimal text of a double does not fit its buffer");
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  if (e_pos == std::string_view::npos) base::fatal("shortest_decimal_digits needs a finite value");
  DecimalDigits out;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.negative = true;
    mantissa.remove_prefix(1);
  }
  for (char c : mantissa) {
    if (c != '.') out.digits += c;
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  out.point = exponent + 1;
  return out;
}

}  // namespace quorvel::base
