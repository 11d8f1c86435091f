// Numeric intervals as regexes: a recursion on the digits of the ends.
//
// Integers: split the interval at zero (the negative side is the positive
// interval of the magnitudes behind "-"), then at powers of ten (ends with
// the same number of digits), then on the last digit: the ragged low edge
// "P[t-9]", the ragged high edge "P[0-t]" and the full middle "I(lo,hi)[0-9]".
// Decimals: split at zero the same way; a non-negative interval is the
// fraction range after a shared integer part, or the low edge's integer with
// fractions at or above its fraction, the whole integers between with any
// fraction, and the high edge's integer with fractions at or below.
#include "quorvel/json_schema/numeric_range.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/decimal_text.hpp"

namespace quorvel::json_schema {
namespace {

__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::string D(i128 v) { return int128_decimal_text(v); }

// Number of digits of |v|.
int digit_count(i128 v) {
  u128 m = v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
  int n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

// Reads a decimal text as a signed 64-bit value with an optional sign; the
// error is the reason text.
std::optional<std::string_view> parse_i64(std::string_view text, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (text.empty() || i == text.size()) {
    if (text.empty()) return std::string_view("cannot parse integer from empty string");
    return std::string_view("invalid digit found in string");
  }
  i128 acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
    acc = acc * 10 + (c - '0');
    if (!negative && acc > std::numeric_limits<std::int64_t>::max()) return kTooLarge;
    if (negative && -acc < std::numeric_limits<std::int64_t>::min()) return kTooSmall;
  }
  out = static_cast<std::int64_t>(negative ? -acc : acc);
  return std::nullopt;
}

std::string range_class(char lo, char hi) {
  std::string s = "[";
  s += lo;
  s += '-';
  s += hi;
  s += ']';
  return s;
}

base::Result<std::string> I(std::optional<i128> left, std::optional<i128> right);

// 0 <= b <= e.
base::Result<std::string> non_negative_range(i128 b, i128 e) {
  const int nb = digit_count(b);
  const int ne = digit_count(e);
  if (nb == ne) {
    if (b == e) return "(" + D(b) + ")";
    const std::string db = D(b);
    const std::string de = D(e);
    const std::string pb = db.substr(0, db.size() - 1);
    const std::string pe = de.substr(0, de.size() - 1);
    const char tb = db.back();
    const char te = de.back();
    if (pb == pe) return "(" + pb + range_class(tb, te) + ")";
    // Both prefixes are non-empty here: equal digit counts above one.
    std::int64_t lo_v = 0;
    std::int64_t hi_v = 0;
    if (parse_i64(pb, lo_v) || parse_i64(pe, hi_v)) base::fatal("integer range prefix is not a decimal number");
    i128 lo = lo_v;
    i128 hi = hi_v;
    std::vector<std::string> parts;
    if (tb != '0') {
      parts.push_back(pb + range_class(tb, '9'));
      lo += 1;
    }
    if (te != '9') {
      parts.push_back(pe + range_class('0', te));
      hi -= 1;
    }
    if (lo <= hi) {
      std::string middle = QUORVEL_TRY(I(lo, hi));
      parts.push_back(std::move(middle) + "[0-9]");
    }
    return regex_alternation(parts);
  }
  // nb < ne: split at the next power of ten, computed as a signed 64-bit value.
  std::int64_t p = 1;
  for (int i = 0; i < nb; ++i) {
    if (__builtin_mul_overflow(p, std::int64_t{10}, &p)) {
      return base::GrammarParseError("Overflow when calculating break point");
    }
  }
  std::vector<std::string> parts;
  parts.push_back(QUORVEL_TRY(I(b, static_cast<i128>(p) - 1)));
  parts.push_back(QUORVEL_TRY(I(static_cast<i128>(p), e)));
  return regex_alternation(parts);
}

base::Result<std::string> I(std::optional<i128> left, std::optional<i128> right) {
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)");
  if (!left) {
    const i128 e = *right;
    if (e < 0) return "-" + QUORVEL_TRY(I(-e, std::nullopt));
    std::vector<std::string> parts;
    parts.push_back(QUORVEL_TRY(I(0, e)));
    parts.push_back(QUORVEL_TRY(I(std::nullopt, -1)));
    return regex_alternation(parts);
  }
  if (!right) {
    const i128 b = *left;
    if (b < 0) {
      std::vector<std::string> parts;
      parts.push_back(QUORVEL_TRY(I(b, -1)));
      parts.push_back(QUORVEL_TRY(I(0, std::nullopt)));
      return regex_alternation(parts);
    }
    const int k = digit_count(b);
    std::int64_t m = 0;
    if (auto why = parse_i64(std::string(static_cast<std::size_t>(k), '9'), m)) {
      return base::GrammarParseError("Failed to parse max value for left " + D(b) + ": " +
                                     std::string(*why));
    }
    std::vector<std::string> parts;
    parts.push_back(QUORVEL_TRY(I(b, m)));
    parts.push_back("[1-9][0-9]{" + std::to_string(k) + ",}");
    return regex_alternation(parts);
  }
  const i128 b = *left;
  const i128 e = *right;
  if (b > e) {
    return base::GrammarParseError("Invalid range: left (" + D(b) + ") > right (" + D(e) + ")");
  }
  if (b < 0 && e < 0) return "(-" + QUORVEL_TRY(I(-e, -b)) + ")";
  if (b < 0) {
    std::string neg = QUORVEL_TRY(I(0, -b));
    std::string pos = QUORVEL_TRY(I(0, e));
    return "(-" + neg + "|" + pos + ")";
  }
  return non_negative_range(b, e);
}

// The decimal text of a double with every "." escaped.
std::string escaped_points(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += "\\.";
    else out += c;
  }
  return out;
}

std::string rest_without_trailing_zeros(std::string_view s) {
  std::string r(s.substr(1));
  while (!r.empty() && r.back() == '0') r.pop_back();
  return r;
}

void require_digit(char c) {
  if (c < '0' || c > '9') base::fatal("fraction regex given a text that is not ASCII digits");
}

double canonical_zero(double v) { return v == 0.0 ? 0.0 : v; }

base::Result<std::string> X(std::optional<double> left, std::optional<double> right, bool li,
                            bool ri) {
  if (left) left = canonical_zero(*left);
  if (right) right = canonical_zero(*right);
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
  if (!left) {
    const double c = *right;
    if (c == 0.0) {
      std::string r = "-" + QUORVEL_TRY(X(0.0, std::nullopt, false, false));
      if (!ri) return r;
      return regex_alternation({std::move(r), "0(\\.0+)?"});
    }
    if (c > 0.0) {
      std::vector<std::string> parts;
      parts.push_back("-" + QUORVEL_TRY(X(0.0, std::nullopt, false, false)));
      parts.push_back(QUORVEL_TRY(X(0.0, c, true, ri)));
      return regex_alternation(parts);
    }
    return "-" + QUORVEL_TRY(X(-c, std::nullopt, ri, false));
  }
  if (!right) {
    const double x = *left;
    if (x < 0.0) {
      std::vector<std::string> parts;
      parts.push_back(QUORVEL_TRY(X(x, 0.0, li, false)));
      parts.push_back(QUORVEL_TRY(X(0.0, std::nullopt, true, false)));
      return regex_alternation(parts);
    }
    // Saturating conversion toward zero; not-a-number reads as 0.
    std::int64_t t = 0;
    if (std::isnan(x)) t = 0;
    else if (x >= 9223372036854775807.0) t = std::numeric_limits<std::int64_t>::max();
    else t = static_cast<std::int64_t>(x);
    const int k = digit_count(t);
    const double m = std::pow(10.0, k);
    std::vector<std::string> parts;
    parts.push_back(QUORVEL_TRY(X(x, m, li, false)));
    parts.push_back("[1-9][0-9]{" + std::to_string(k) + ",}(\\.[0-9]+)?");
    return regex_alternation(parts);
  }
  const double x = *left;
  const double c = *right;
  if (x > c) {
    return base::GrammarParseError("Invalid range: left (" + float_decimal_text(x) +
                                   ") > right (" + float_decimal_text(c) + ")");
  }
  if (x == c) {
    if (li && ri) {
      // The one value in every written form: trailing fraction zeros, and a
      // zero fraction after an integral value.
      const std::string text = float_decimal_text(x);
      const bool integral = text.find('.') == std::string::npos;
      return "(" + escaped_points(text) + (integral ? "(\\.0+)?" : "0*") + ")";
    }
    return base::GrammarParseError("Empty range when left equals right and not both inclusive");
  }
  if (x < 0.0 && 0.0 <= c) {
    std::vector<std::string> parts;
    parts.push_back("(-" + QUORVEL_TRY(X(0.0, -x, false, li)) + ")");
    if (c > 0.0 || ri) parts.push_back(QUORVEL_TRY(X(0.0, c, true, ri)));
    return regex_alternation(parts);
  }
  if (c < 0.0) return "(-" + QUORVEL_TRY(X(-c, -x, ri, li)) + ")";
  // x >= 0, or an end that is not a number (refused as not finite).
  return positive_decimal_range_regex(x, c, li, ri);
}

}  // namespace

std::string regex_alternation(const std::vector<std::string>& parts) {
  if (parts.empty()) base::fatal("regex alternation of no parts");
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '|';
    out += parts[i];
  }
  out += ')';
  return out;
}

base::Result<std::string> integer_range_regex(std::optional<std::int64_t> left,
                                              std::optional<std::int64_t> right) {
  std::optional<i128> l;
  std::optional<i128> r;
  if (left) l = *left;
  if (right) r = *right;
  return I(l, r);
}

base::Result<std::string> decimal_range_regex(std::optional<double> left,
                                              std::optional<double> right, bool left_inclusive,
                                              bool right_inclusive) {
  return X(left, right, left_inclusive, right_inclusive);
}

base::Result<std::string> positive_decimal_range_regex(double x, double c, bool li, bool ri) {
  if (!std::isfinite(x) || !std::isfinite(c)) {
    return base::GrammarParseError("Infinite numbers not supported");
  }
  const std::string a = float_decimal_text(x);
  const std::string b = float_decimal_text(c);
  if (a == b) {
    return base::GrammarParseError("Unexpected equality of left and right string representations");
  }
  const auto split = [](const std::string& text, std::string& int_part, std::string& frac) {
    const std::size_t dot = text.find('.');
    int_part = text.substr(0, dot);
    frac.clear();
    if (dot != std::string::npos) {
      const std::size_t next = text.find('.', dot + 1);
      frac = text.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    }
  };
  std::string ia_text, fa, ib_text, fb;
  split(a, ia_text, fa);
  split(b, ib_text, fb);
  std::int64_t ia = 0;
  std::int64_t ib = 0;
  if (auto why = parse_i64(ia_text, ia)) {
    return base::GrammarParseError("Failed to parse left integer part: " + std::string(*why));
  }
  if (auto why = parse_i64(ib_text, ib)) {
    return base::GrammarParseError("Failed to parse right integer part: " + std::string(*why));
  }
  if (ia == ib) {
    const std::size_t len = std::max(fa.size(), fb.size());
    fa.resize(len, '0');
    fb.resize(len, '0');
    const std::string r = QUORVEL_TRY(fraction_range_regex(fa, fb, li, ri));
    const std::string s = "\\." + r;
    const bool all_zero = fa.find_first_not_of('0') == std::string::npos;
    if (all_zero && li) return "(" + D(ia) + "(" + s + ")?)";
    return "(" + D(ia) + s + ")";
  }
  std::int64_t lo = ia;
  std::vector<std::string> parts;
  if (!fa.empty() || !li) {
    parts.push_back("(" + D(ia) + "\\." + QUORVEL_TRY(fraction_at_least_regex(fa, li)) + ")");
    lo = ia + 1;
  }
  if (lo < ib) {
    parts.push_back("(" + QUORVEL_TRY(I(static_cast<i128>(lo), static_cast<i128>(ib) - 1)) +
                    "(\\.[0-9]+)?)");
  }
  if (!fb.empty()) {
    parts.push_back("(" + D(ib) + "(\\." + QUORVEL_TRY(fraction_at_most_regex(fb, ri)) + ")?)");
  } else if (ri) {
    parts.push_back(D(ib) + "(\\.0+)?");
  }
  if (parts.empty()) {
    // ia < ib with an inclusive integral lower end always adds the middle or
    // an upper part; an empty list would mean the ends were not ordered.
    base::fatal("non-negative decimal range produced no alternative");
  }
  return regex_alternation(parts);
}

namespace {

// The digits after a bound's first digit d, as the continuation of "d": the
// bound's rest at most (or below) `rest`, which may also be left out when
// `rest` is not empty, since d alone is then strictly below the bound.
base::Result<std::string> optional_fraction_rest(std::string_view rest, bool inclusive) {
  std::string tail = QUORVEL_TRY(fraction_at_most_regex(rest, inclusive));
  if (rest.empty()) return tail;
  return "(" + tail + ")?";
}

}  // namespace

base::Result<std::string> fraction_range_regex(std::string_view a, std::string_view b, bool li,
                                               bool ri) {
  if (a.size() != b.size()) return base::GrammarParseError("ld and rd must have the same length");
  if (a == b) {
    if (li && ri) return std::string(a);
    return base::GrammarParseError("Empty range when ld equals rd and not both inclusive");
  }
  // Different texts of equal length are not empty.
  const char c = a[0];
  const char d = b[0];
  require_digit(c);
  require_digit(d);
  if (c == d) return std::string(1, c) + QUORVEL_TRY(fraction_range_regex(a.substr(1), b.substr(1), li, ri));
  std::vector<std::string> parts;
  parts.push_back(std::string(1, c) +
                  QUORVEL_TRY(fraction_at_least_regex(rest_without_trailing_zeros(a), li)));
  if (c + 1 < d) {
    parts.push_back(range_class(static_cast<char>(c + 1), static_cast<char>(d - 1)) + "[0-9]*");
  }
  const std::string rb = rest_without_trailing_zeros(b);
  if (!rb.empty() || ri) {
    parts.push_back(std::string(1, d) + QUORVEL_TRY(optional_fraction_rest(rb, ri)));
  }
  return regex_alternation(parts);
}

base::Result<std::string> fraction_at_least_regex(std::string_view s, bool inclusive) {
  // Strictly above an exhausted bound: some nonzero digit must follow, and
  // zeros may trail it (0.10 is above 0.1 as much as 0.1 is).
  if (s.empty()) return std::string(inclusive ? "[0-9]*" : "[0-9]*[1-9][0-9]*");
  const char f = s[0];
  require_digit(f);
  if (s.size() == 1 && inclusive) return range_class(f, '9') + "[0-9]*";
  std::vector<std::string> parts;
  parts.push_back(std::string(1, f) + QUORVEL_TRY(fraction_at_least_regex(s.substr(1), inclusive)));
  if (f != '9') parts.push_back(range_class(static_cast<char>(f + 1), '9') + "[0-9]*");
  return regex_alternation(parts);
}

base::Result<std::string> fraction_at_most_regex(std::string_view s, bool inclusive) {
  // The bound's own digits never end in 0, so every proper prefix of them is
  // strictly below the bound, and the bound itself may carry trailing zeros
  // (2.2 and 2.250 are both at most 2.25).
  if (s.empty()) {
    if (inclusive) return std::string("0*");
    return base::GrammarParseError("Inclusive flag must be true for an empty string");
  }
  const char f = s[0];
  require_digit(f);
  if (s.size() == 1 && !inclusive) {
    if (f > '0') return range_class('0', static_cast<char>(f - 1)) + "[0-9]*";
    return base::GrammarParseError("x0 must be greater than 0 for non-inclusive single character");
  }
  std::vector<std::string> parts;
  parts.push_back(std::string(1, f) + QUORVEL_TRY(optional_fraction_rest(s.substr(1), inclusive)));
  if (f > '0') parts.push_back(range_class('0', static_cast<char>(f - 1)) + "[0-9]*");
  return regex_alternation(parts);
}

}  // namespace quorvel::json_schema
