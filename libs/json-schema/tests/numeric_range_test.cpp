// Numeric intervals as regexes: the exact texts of known intervals, the
// error texts, and brute-force checks that a regex accepts exactly the
// written numbers inside its interval.
#include "quorvel/json_schema/numeric_range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/json_schema/decimal_text.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"

namespace quorvel::json_schema {
namespace {

using testing::RegexText;
__extension__ using i128 = __int128;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string text_of(const base::Result<std::string>& r) {
  return r ? *r : "ERROR: " + r.error().message();
}

// ---- Exact texts ---------------------------------------------------------------

struct IntCase {
  std::optional<std::int64_t> left, right;
  const char* expected;
};

TEST(IntegerRangeRegex, KnownTexts) {
  const IntCase cases[] = {
      {std::nullopt, std::nullopt, "-?(0|[1-9][0-9]*)"},
      {12, 17, "(1[2-7])"},
      {7, 7, "(7)"},
      {0, 9, "([0-9])"},
      {10, 99, "([1-9])[0-9]"},
      {19, 31, "(1[9-9]|3[0-1]|(2)[0-9])"},
      {5, 123, "(([5-9])|(([1-9])[0-9]|(12[0-3]|(1[0-1])[0-9])))"},
      {-5, 5, "(-([0-5])|([0-5]))"},
      {-20, -3, "(-(([3-9])|(2[0-0]|(1)[0-9])))"},
      {0, std::nullopt, "(([0-9])|[1-9][0-9]{1,})"},
      {100, std::nullopt, "(([1-9])[0-9][0-9]|[1-9][0-9]{3,})"},
      {std::nullopt, -1, "-(([1-9])|[1-9][0-9]{1,})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(integer_range_regex(c.left, c.right)), c.expected)
        << (c.left ? std::to_string(*c.left) : "none") << " .. "
        << (c.right ? std::to_string(*c.right) : "none");
  }
}

TEST(IntegerRangeRegex, ErrorTexts) {
  const IntCase cases[] = {
      {3, 1, "ERROR: Invalid range: left (3) > right (1)"},
      {-1, -2, "ERROR: Invalid range: left (-1) > right (-2)"},
      {1000000000000000000, std::nullopt,
       "ERROR: Failed to parse max value for left 1000000000000000000: number too large to fit "
       "in target type"},
      {std::nullopt, -1000000000000000000,
       "ERROR: Failed to parse max value for left 1000000000000000000: number too large to fit "
       "in target type"},
      {std::nullopt, kMin,
       "ERROR: Failed to parse max value for left 9223372036854775808: number too large to fit "
       "in target type"},
  };
  for (const auto& c : cases) {
    const auto r = integer_range_regex(c.left, c.right);
    EXPECT_EQ(text_of(r), c.expected);
    if (!r) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kGrammarParse);
    }
  }
}

struct DecCase {
  std::optional<double> left, right;
  bool li, ri;
  const char* expected;
};

TEST(DecimalRangeRegex, KnownTexts) {
  const DecCase cases[] = {
      {std::nullopt, std::nullopt, true, true, "-?(0|[1-9][0-9]*)(\\.[0-9]+)?"},
      {0.5, 2.25, true, true,
       "((0\\.[5-9][0-9]*)|((1)(\\.[0-9]+)?)|(2(\\.(2((50*|[0-4][0-9]*))?|[0-1][0-9]*))?))"},
      {1.0, 2.0, true, true, "(((1)(\\.[0-9]+)?)|2(\\.0+)?)"},
      {1.0, 2.0, false, false, "(1\\.[0-9]*[1-9][0-9]*)"},
      {5.0, 5.5, false, true, "(5\\.(0[0-9]*[1-9][0-9]*|[1-4][0-9]*|50*))"},
      {5.0, 5.5, true, true, "(5(\\.(0[0-9]*|[1-4][0-9]*|50*))?)"},
      {2.5, 2.5, true, true, "(2\\.50*)"},
      {1e-7, 1e-6, true, true, "(0\\.00000(0[1-9][0-9]*|10*))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(decimal_range_regex(c.left, c.right, c.li, c.ri)), c.expected)
        << (c.left ? float_decimal_text(*c.left) : "none") << " .. "
        << (c.right ? float_decimal_text(*c.right) : "none");
  }
}

TEST(DecimalRangeRegex, ErrorTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const DecCase cases[] = {
      {5.0, 3.0, true, true, "ERROR: Invalid range: left (5) > right (3)"},
      {2.5, 1.25, true, true, "ERROR: Invalid range: left (2.5) > right (1.25)"},
      {2.5, 2.5, true, false, "ERROR: Empty range when left equals right and not both inclusive"},
      {2.5, 2.5, false, true, "ERROR: Empty range when left equals right and not both inclusive"},
      {9.3e18, 1e19, true, true,
       "ERROR: Failed to parse left integer part: number too large to fit in target type"},
      {9.3e18, std::nullopt, true, true,
       "ERROR: Failed to parse left integer part: number too large to fit in target type"},
      {1.0, 1e19, true, true,
       "ERROR: Failed to parse right integer part: number too large to fit in target type"},
      {0.0, inf, true, true, "ERROR: Infinite numbers not supported"},
      {std::nullopt, inf, true, true, "ERROR: Infinite numbers not supported"},
      {-inf, 0.0, true, true, "ERROR: Infinite numbers not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(decimal_range_regex(c.left, c.right, c.li, c.ri)), c.expected)
        << (c.left ? float_decimal_text(*c.left) : "none") << " .. "
        << (c.right ? float_decimal_text(*c.right) : "none");
  }
}

TEST(FractionRegex, BuildingBlocks) {
  EXPECT_EQ(text_of(fraction_at_least_regex("", true)), "[0-9]*");
  EXPECT_EQ(text_of(fraction_at_least_regex("", false)), "[0-9]*[1-9][0-9]*");
  EXPECT_EQ(text_of(fraction_at_least_regex("9", false)), "9[0-9]*[1-9][0-9]*");
  EXPECT_EQ(text_of(fraction_at_most_regex("", true)), "0*");
  EXPECT_EQ(text_of(fraction_at_most_regex("", false)),
            "ERROR: Inclusive flag must be true for an empty string");
  EXPECT_EQ(text_of(fraction_at_most_regex("0", false)),
            "ERROR: x0 must be greater than 0 for non-inclusive single character");
  EXPECT_EQ(text_of(fraction_at_most_regex("0", true)), "00*");
  EXPECT_EQ(text_of(fraction_range_regex("12", "123", true, true)),
            "ERROR: ld and rd must have the same length");
  EXPECT_EQ(text_of(fraction_range_regex("12", "12", true, false)),
            "ERROR: Empty range when ld equals rd and not both inclusive");
  EXPECT_EQ(text_of(fraction_range_regex("12", "12", true, true)), "12");
  EXPECT_EQ(text_of(positive_decimal_range_regex(1.0, 1.0, true, true)),
            "ERROR: Unexpected equality of left and right string representations");
  EXPECT_EQ(regex_alternation({"a"}), "a");
  EXPECT_EQ(regex_alternation({"a", "b", "c"}), "(a|b|c)");
  EXPECT_THROW(fraction_at_least_regex("x", true), base::FatalError);
}

TEST(DecimalText, ShortestPositional) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},         {5.0, "5"},   {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
      {-0.25, "-0.25"},     {0.1, "0.1"}, {100.0, "100"},                   {-3.0, "-3"},
      {0.3, "0.3"},         {1.0 / 3.0, "0.3333333333333333"},
      {1e30, "1000000000000000000000000000000"}, {123456.789, "123456.789"},
      {-1e-10, "-0.0000000001"}, {1.5e22, "15000000000000000000000"},
  };
  for (const auto& [v, t] : cases) EXPECT_EQ(float_decimal_text(v), t);
  EXPECT_EQ(int128_decimal_text(static_cast<i128>(kMin)), "-9223372036854775808");
  EXPECT_EQ(int128_decimal_text(0), "0");
  EXPECT_EQ(float_decimal_text(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(float_decimal_text(-0.0), "-0");
}

// ---- Brute force: integers ------------------------------------------------------

std::string i128_text(i128 v) { return int128_decimal_text(v); }

// Probes the regex of [left, right] on the integers near every interesting
// point, plus forms that are never numbers of the language.
void check_integer_range(std::optional<std::int64_t> left, std::optional<std::int64_t> right,
                         std::mt19937_64& rng) {
  SCOPED_TRACE((left ? std::to_string(*left) : "none") + " .. " +
               (right ? std::to_string(*right) : "none"));
  const auto r = integer_range_regex(left, right);
  if (!r) {
    // Only reversed ends and one-sided intervals whose finite end has 19
    // digits fail.
    const bool reversed = left && right && *left > *right;
    const bool huge_left = left && !right && *left >= 1000000000000000000;
    const bool huge_right = right && !left && *right <= -1000000000000000000;
    EXPECT_TRUE(reversed || huge_left || huge_right) << r.error().message();
    return;
  }
  ASSERT_FALSE(left && right && *left > *right);
  const RegexText re(*r);
  const auto inside = [&](i128 v) {
    return (!left || v >= *left) && (!right || v <= *right);
  };
  std::vector<i128> probes;
  const i128 anchors[] = {0, 1, -1, 9, 10, -10, 99, 100, 1000, kMin, kMax};
  for (i128 a : anchors) probes.push_back(a);
  for (auto end : {left, right}) {
    if (!end) continue;
    for (i128 d = -25; d <= 25; ++d) probes.push_back(*end + d);
    // Neighbours in the digit structure: the end with a digit changed.
    for (i128 p = 1; p <= 1000000000000000000; p *= 10) {
      probes.push_back(*end + p);
      probes.push_back(*end - p);
    }
  }
  for (int i = 0; i < 40; ++i) probes.push_back(static_cast<std::int64_t>(rng()));
  for (int i = 0; i < 40; ++i) probes.push_back(static_cast<std::int64_t>(rng() % 20001) - 10000);
  for (i128 v : probes) {
    const std::string t = i128_text(v);
    EXPECT_EQ(re.matches(t), inside(v)) << t << " regex " << re.text();
    if (v > 0) {
      EXPECT_FALSE(re.matches("0" + t)) << "leading zero " << t;
      EXPECT_FALSE(re.matches("+" + t));
    }
  }
  // Minus zero: the two-sided interval across zero reaches zero from both
  // sides; a non-negative interval never writes a sign.
  if (left && right && *left < 0 && *right >= 0) EXPECT_TRUE(re.matches("-0"));
  if (left && *left >= 0) EXPECT_FALSE(re.matches("-0"));
  if (!left && !right) EXPECT_TRUE(re.matches("-0"));
  EXPECT_FALSE(re.matches(""));
  EXPECT_FALSE(re.matches("-"));
  EXPECT_FALSE(re.matches("00"));
  EXPECT_FALSE(re.matches("1.0"));
  EXPECT_FALSE(re.matches("1e3"));
}

TEST(IntegerRangeRegex, AcceptsExactlyTheIntegersInRangeSmall) {
  std::mt19937_64 rng(7);
  // Every interval with ends in [-25, 130], sampled on a grid, and
  // one-sided ones.
  for (int b = -25; b <= 130; b += 3) {
    check_integer_range(b, std::nullopt, rng);
    check_integer_range(std::nullopt, b, rng);
    for (int e = b; e <= 130; e += 7) check_integer_range(b, e, rng);
  }
  check_integer_range(std::nullopt, std::nullopt, rng);
}

TEST(IntegerRangeRegex, AcceptsExactlyTheIntegersInRangeRandom) {
  std::mt19937_64 rng(20240611);
  const auto random_end = [&]() -> std::int64_t {
    switch (rng() % 5) {
      case 0: return static_cast<std::int64_t>(rng() % 2001) - 1000;
      case 1: return static_cast<std::int64_t>(rng());
      case 2: {  // a power of ten, or one below, either sign
        std::int64_t p = 1;
        for (int i = static_cast<int>(rng() % 19); i > 0; --i) p *= 10;
        if (rng() % 2) p -= 1;
        return rng() % 2 ? p : -p;
      }
      case 3: return rng() % 2 ? kMin + static_cast<std::int64_t>(rng() % 100)
                               : kMax - static_cast<std::int64_t>(rng() % 100);
      default: return static_cast<std::int64_t>(rng() % 100000000) - 50000000;
    }
  };
  for (int i = 0; i < 250; ++i) {
    std::optional<std::int64_t> l = random_end();
    std::optional<std::int64_t> r = random_end();
    if (*l > *r && rng() % 4 != 0) std::swap(*l, *r);
    if (rng() % 6 == 0) l.reset();
    if (rng() % 6 == 0) r.reset();
    check_integer_range(l, r, rng);
  }
}

TEST(IntegerRangeRegex, ExtremeEnds) {
  std::mt19937_64 rng(3);
  check_integer_range(kMin, kMax, rng);
  check_integer_range(kMin, -1, rng);
  check_integer_range(kMin, kMin, rng);
  check_integer_range(kMax, kMax, rng);
  check_integer_range(kMin, std::nullopt, rng);
  check_integer_range(std::nullopt, kMax, rng);
  check_integer_range(999999999999999999, std::nullopt, rng);
}

// ---- Brute force: decimals ------------------------------------------------------

// A decimal as units of 10^-4, so that every probe and end has an exact value.
constexpr std::int64_t kScale = 10000;

std::string scaled_text(std::int64_t v) {
  const bool neg = v < 0;
  const std::int64_t m = neg ? -v : v;
  std::string s = std::to_string(m / kScale);
  std::string frac = std::to_string(m % kScale);
  frac.insert(0, 4 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) s += "." + frac;
  return (neg ? "-" : "") + s;
}

// The text with exactly `digits` (>= 4) fraction digits.
std::string padded_text(std::int64_t v, int digits) {
  const bool neg = v < 0;
  const std::int64_t m = neg ? -v : v;
  std::string frac = std::to_string(m % kScale);
  frac.insert(0, 4 - frac.size(), '0');
  frac.append(static_cast<std::size_t>(digits - 4), '0');
  return (neg ? "-" : "") + std::to_string(m / kScale) + "." + frac;
}

void check_decimal_range(std::optional<std::int64_t> left, std::optional<std::int64_t> right,
                         bool li, bool ri) {
  std::optional<double> l, r;
  if (left) l = std::stod(scaled_text(*left));
  if (right) r = std::stod(scaled_text(*right));
  SCOPED_TRACE((left ? scaled_text(*left) : "none") + (li ? " incl" : " excl") + " .. " +
               (right ? scaled_text(*right) : "none") + (ri ? " incl" : " excl"));
  const auto res = decimal_range_regex(l, r, li, ri);
  if (!res) {
    const bool reversed = left && right && *left > *right;
    const bool empty_point = left && right && *left == *right && !(li && ri);
    EXPECT_TRUE(reversed || empty_point) << res.error().message();
    return;
  }
  const RegexText re(*res);
  const auto inside = [&](std::int64_t v) {
    const bool lo_ok = !left || v > *left || (v == *left && li);
    const bool hi_ok = !right || v < *right || (v == *right && ri);
    return lo_ok && hi_ok;
  };
  std::vector<std::int64_t> probes;
  for (std::int64_t v = -25000; v <= 25000; v += 137) probes.push_back(v);
  for (auto end : {left, right}) {
    if (!end) continue;
    for (std::int64_t d : {0, 1, 9, 10, 11, 99, 100, 101, 999, 1000, 1001, 5000, 9999, 10000,
                           10001, 20000, 100000, 1000000}) {
      probes.push_back(*end + d);
      probes.push_back(*end - d);
    }
  }
  // Sound: no written form of a value outside the interval is accepted.
  // Complete: every written form of a value inside is accepted, the shortest
  // one and those with trailing fraction zeros alike (below an end 2.25 both
  // "2.2" and "2.2000"; above an exclusive end 1 both "1.1" and "1.10").
  for (std::int64_t v : probes) {
    const std::string forms[] = {scaled_text(v), padded_text(v, 4), padded_text(v, 6)};
    for (const std::string& form : forms) {
      EXPECT_EQ(re.matches(form), inside(v)) << form << " regex " << re.text();
    }
  }
  // Never accepted forms.
  EXPECT_FALSE(re.matches(""));
  EXPECT_FALSE(re.matches("."));
  EXPECT_FALSE(re.matches("1."));
  EXPECT_FALSE(re.matches(".5"));
  EXPECT_FALSE(re.matches("01"));
  EXPECT_FALSE(re.matches("1e2"));
  EXPECT_FALSE(re.matches("+1"));
}

TEST(DecimalRangeRegex, AcceptsExactlyTheShortestTextsInRange) {
  std::mt19937_64 rng(99);
  const auto random_end = [&]() -> std::int64_t {
    switch (rng() % 4) {
      case 0: return (static_cast<std::int64_t>(rng() % 41) - 20) * kScale;  // integral
      case 1: return static_cast<std::int64_t>(rng() % 40001) - 20000;
      case 2: return (static_cast<std::int64_t>(rng() % 401) - 200) * 100;  // two digits
      default: return static_cast<std::int64_t>(rng() % 2001) - 1000;       // near zero
    }
  };
  for (int i = 0; i < 300; ++i) {
    std::optional<std::int64_t> l = random_end();
    std::optional<std::int64_t> r = random_end();
    if (*l > *r && rng() % 5 != 0) std::swap(*l, *r);
    if (rng() % 8 == 0) r = l;
    if (rng() % 6 == 0) l.reset();
    if (rng() % 6 == 0) r.reset();
    check_decimal_range(l, r, rng() % 2, rng() % 2);
  }
  for (bool li : {false, true}) {
    for (bool ri : {false, true}) {
      check_decimal_range(0, std::nullopt, li, ri);
      check_decimal_range(std::nullopt, 0, li, ri);
      check_decimal_range(-kScale, kScale, li, ri);
      check_decimal_range(0, 0, li, ri);
      check_decimal_range(std::nullopt, std::nullopt, li, ri);
    }
  }
}

TEST(DecimalRangeRegex, BoundsAndPrefixesInEveryWrittenForm) {
  // An inclusive end is accepted with trailing zeros, and a fraction that is
  // a prefix of the upper end's fraction is below it.
  const RegexText upper(*decimal_range_regex(0.5, 2.25, true, true));
  EXPECT_TRUE(upper.matches("2.25"));
  EXPECT_TRUE(upper.matches("2.250"));
  EXPECT_TRUE(upper.matches("2.2"));
  EXPECT_FALSE(upper.matches("2.26"));
  EXPECT_FALSE(upper.matches("2.251"));
  const RegexText open(*decimal_range_regex(0.0719, 0.41, false, false));
  EXPECT_TRUE(open.matches("0.4"));
  EXPECT_TRUE(open.matches("0.072"));
  EXPECT_FALSE(open.matches("0.41"));
  EXPECT_FALSE(open.matches("0.0719"));
  const RegexText above_one(*decimal_range_regex(1.0, 2.0, false, false));
  EXPECT_TRUE(above_one.matches("1.10"));
  EXPECT_FALSE(above_one.matches("1.000"));
  EXPECT_TRUE(upper.matches("0.500"));
  const RegexText whole(*decimal_range_regex(1.0, 2.0, true, true));
  EXPECT_TRUE(whole.matches("2.000"));
  EXPECT_TRUE(whole.matches("1.0"));
  EXPECT_FALSE(whole.matches("2.001"));
  // Minus zero and a negative lower end: zero belongs to the non-negative side.
  const RegexText across(*decimal_range_regex(-1.5, 1.5, true, true));
  EXPECT_TRUE(across.matches("0"));
  EXPECT_TRUE(across.matches("-1.5"));
  EXPECT_FALSE(across.matches("-1.6"));
  // Minus zero as an end is the end zero.
  EXPECT_EQ(text_of(decimal_range_regex(-0.0, 0.0, true, true)), "(0(\\.0+)?)");
}

}  // namespace
}  // namespace quorvel::json_schema
