// Number schema lowering: exact expressions of the keyword combinations, the
// error texts, the integer atoms of a document, the remainder automaton
// against arithmetic, and schema languages end to end.
#include "quorvel/json_schema/number_schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/decimal_text.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/numeric_range.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/schema_references.hpp"
#include "quorvel/json_schema/testing/regex_text.hpp"
#include "quorvel/json_schema/testing/schema_language.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::RegexText;

SchemaDocument load_document(std::string_view json) {
  auto value = base::parse_json_value(json);
  if (!value) throw std::runtime_error("bad test schema JSON");
  RefScan scan;
  collect_schema_ref_targets(*value, /*at_root=*/true, scan);
  auto doc = json_schema_load(*value, scan);
  if (!doc) throw std::runtime_error(doc.error().message());
  return std::move(*doc);
}

// A lowering state over a trivial document; the tests set the tables.
struct Fixture {
  SchemaDocument document = load_document("true");
  JsonSchemaLowering state{document, JsonSchemaLowerOptions{}};
};

NumberKeywords keywords(bool integer, std::optional<double> min, std::optional<double> max,
                        std::optional<double> multiple_of = std::nullopt, bool excl_min = false,
                        bool excl_max = false) {
  NumberKeywords k;
  k.integer = integer;
  k.minimum = min;
  k.maximum = max;
  k.multiple_of = multiple_of;
  k.exclusive_minimum = excl_min;
  k.exclusive_maximum = excl_max;
  return k;
}

std::string lowered(JsonSchemaLowering& state, const NumberKeywords& k) {
  auto r = lower_number_schema(state, k);
  if (!r) return "ERROR: " + r.error().message();
  return r->debug_string();
}

GrammarExpr literals(const std::vector<std::string>& texts) {
  std::vector<GrammarExpr> alts;
  for (const std::string& t : texts) alts.push_back(GrammarExpr::literal(t));
  if (alts.size() == 1) return std::move(alts[0]);
  return GrammarExpr::choice(std::move(alts));
}

constexpr std::optional<double> kNone = std::nullopt;

TEST(NumberSchema, PlainReferencesAndRanges) {
  Fixture f;
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone)), GrammarExpr::ref("JSON_INTEGER").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(false, kNone, kNone)), GrammarExpr::ref("JSON_NUMBER").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, 12, 17)), GrammarExpr::regex("(1[2-7])").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, 2.5, 17.9)), GrammarExpr::regex("(([3-9])|(1[0-7]))").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(false, 1.0, 2.0, kNone, true, true)),
            GrammarExpr::regex("(1\\.[0-9]*[1-9][0-9]*)").debug_string());
  // Ends beyond the 64-bit range: no 64-bit integer lies in range, so the
  // saturated extreme must not be admitted either.
  EXPECT_EQ(lowered(f.state, keywords(true, 1e30, 2e30)), GrammarExpr::choice({}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, 1e30, kNone)), GrammarExpr::choice({}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, -2e30, -1e30)), GrammarExpr::choice({}).debug_string());
  // Contradictory bounds: empty for integers, an error for numbers.
  EXPECT_EQ(lowered(f.state, keywords(true, 5, 3)), GrammarExpr::choice({}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, 3, 3, kNone, true)), GrammarExpr::choice({}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(false, 5, 3)), "ERROR: Invalid range: left (5) > right (3)");
  EXPECT_EQ(lowered(f.state, keywords(false, 0, std::numeric_limits<double>::infinity())),
            "ERROR: Infinite numbers not supported");
  EXPECT_TRUE(f.state.rules.empty());
}

TEST(NumberSchema, IntegerEnds) {
  struct Case {
    NumberKeywords k;
    std::optional<std::int64_t> lo, hi;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {keywords(true, 2.5, kNone, kNone, true), 3, std::nullopt},
      {keywords(true, 3, kNone, kNone, true), 4, std::nullopt},
      {keywords(true, kNone, 7, kNone, false, true), std::nullopt, 6},
      {keywords(true, kNone, 7.5, kNone, false, true), std::nullopt, 7},
      {keywords(true, -2.5, -2.5), -2, -3},
      {keywords(true, inf, -inf), std::nullopt, std::nullopt},
      {keywords(true, -1e30, 1e30), std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = integer_schema_ends(c.k);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

TEST(NumberSchema, IntegerMultipleOf) {
  Fixture f;
  EXPECT_EQ(lowered(f.state, keywords(true, 0, 20, 5)),
            literals({"0", "5", "10", "15", "20"}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, -7, 7, 5)), literals({"-5", "0", "5"}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, 1, 4, 5)), GrammarExpr::choice({}).debug_string());
  // Every integer is a multiple of 0.5.
  EXPECT_EQ(lowered(f.state, keywords(true, 0, 10, 0.5)),
            literals({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}).debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 0.5)),
            "ERROR: integer multipleOf=0.5 is unsupported");
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 100)),
            GrammarExpr::regex("-?(0|[1-9][0-9]*00)").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 5000)),
            "ERROR: integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; "
            "supply finite bounds or a supported compact divisor");
  // A power of ten far beyond 64 bits is still a compact regex.
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 1e30)),
            GrammarExpr::regex("-?(0|[1-9][0-9]*" + std::string(30, '0') + ")").debug_string());
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 5000.5)),
            "ERROR: integer multipleOf=5000.5 is unsupported");
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 1.5e30)),
            "ERROR: integer multipleOf=1500000000000000000000000000000 is unsupported");
  // multipleOf 1 is no constraint.
  EXPECT_EQ(lowered(f.state, keywords(true, kNone, kNone, 1)), GrammarExpr::ref("JSON_INTEGER").debug_string());

  // Span above 512: the listed multiples up to 2048 of them.
  auto listed = lower_number_schema(f.state, keywords(true, 0, 10000, 7));
  ASSERT_TRUE(listed.has_value());
  const auto* choice = listed->as<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  ASSERT_EQ(choice->alternatives.size(), 1429u);
  EXPECT_EQ(choice->alternatives.front(), GrammarExpr::literal("0"));
  EXPECT_EQ(choice->alternatives.back(), GrammarExpr::literal("9996"));
  // Beyond 2048 multiples: the remainder automaton intersected with the range.
  auto big = lower_number_schema(f.state, keywords(true, 0, 100000, 7));
  ASSERT_TRUE(big.has_value());
  const auto* both = big->as<GrammarExpr::Intersect>();
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->left->is<GrammarExpr::Dfa>());
  EXPECT_EQ(*both->right, GrammarExpr::regex(*integer_range_regex(0, 100000)));
  // With one end only, power-of-ten multiples are intersected too.
  auto half = lower_number_schema(f.state, keywords(true, 0, kNone, 10));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(*half, GrammarExpr::intersect(GrammarExpr::regex("-?(0|[1-9][0-9]*0)"),
                                          GrammarExpr::regex(*integer_range_regex(0, std::nullopt))));
}

TEST(NumberSchema, CompatibilityClipsNegativeMultiples) {
  Fixture off;
  EXPECT_EQ(lowered(off.state, keywords(true, -10, 10, 2)),
            literals({"-10", "-8", "-6", "-4", "-2", "0", "2", "4", "6", "8", "10"}).debug_string());
  Fixture on;
  on.state.options.compat = true;
  EXPECT_EQ(lowered(on.state, keywords(true, -10, 10, 2)),
            literals({"0", "2", "4", "6", "8", "10"}).debug_string());
  // Only with multipleOf, and only ranges across zero.
  EXPECT_EQ(lowered(on.state, keywords(true, -5, 5)), GrammarExpr::regex("(-([0-5])|([0-5]))").debug_string());
  EXPECT_EQ(lowered(on.state, keywords(true, -10, -2, 2)),
            literals({"-10", "-8", "-6", "-4", "-2"}).debug_string());
}

TEST(NumberSchema, NumberMultipleOf) {
  Fixture f;
  const struct {
    double m;
    const char* expected;
  } cases[] = {
      {100, "(0|[1-9][0-9]*00)"},
      {1, "(0|[1-9][0-9]*)"},
      {0.25, "(?:0|[1-9][0-9]*)(?:\\.(?:0{1,2}|25|50{0,1}|75))?"},
      {0.01, "(?:0|[1-9][0-9]*)(?:\\.(?:[0-9]{1,2}))?"},
      {0.1, "(?:0|[1-9][0-9]*)(?:\\.(?:[0-9]))?"},
      {0.5, "(?:0|[1-9][0-9]*)(?:\\.(?:0|5))?"},
      {0.3, "ERROR: multipleOf=0.3 for non-integer numbers is unsupported in the simple importer"},
      {0.0002, "ERROR: multipleOf=0.0002 for non-integer numbers is unsupported in the simple importer"},
      {3, "ERROR: multipleOf=3 for non-integer numbers is unsupported in the simple importer"},
      {2.5, "ERROR: multipleOf=2.5 for non-integer numbers is unsupported in the simple importer"},
  };
  for (const auto& c : cases) {
    const std::string got = lowered(f.state, keywords(false, kNone, kNone, c.m));
    if (std::string_view(c.expected).starts_with("ERROR")) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(got, GrammarExpr::regex(c.expected).debug_string()) << c.m;
    }
  }
  auto bounded = lower_number_schema(f.state, keywords(false, 0, 10, 0.5));
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded, GrammarExpr::intersect(GrammarExpr::regex(*decimal_multiple_regex(0.5)),
                                             GrammarExpr::regex(*decimal_range_regex(0, 10, true, true))));
}

TEST(NumberSchema, MultipleOfTextsAcceptExactlyTheMultiples) {
  // Differential over fractions of up to four digits: the regex of step m
  // accepts i.f exactly when i.f is a non-negative multiple of m written with
  // at most as many fraction digits as m has.
  for (double m : {0.5, 0.25, 0.2, 0.125, 0.05, 0.1, 0.01, 0.001}) {
    const RegexText re(*decimal_multiple_regex(m));
    const long long units = std::llround(m * 10000);
    const std::string mt = float_decimal_text(m);
    const std::size_t z = mt.size() - 2;
    for (int i = 0; i <= 3; ++i) {
      for (int frac = 0; frac < 10000; frac += 1) {
        for (std::size_t digits = 1; digits <= 4; ++digits) {
          // frac has `digits` significant places when divisible accordingly.
          long long scale = 1;
          for (std::size_t d = digits; d < 4; ++d) scale *= 10;
          if (frac % scale != 0) continue;
          std::string f = std::to_string(frac / scale);
          f.insert(0, digits - f.size(), '0');
          const std::string text = std::to_string(i) + "." + f;
          const bool multiple = frac % units == 0 && digits <= z;
          ASSERT_EQ(re.matches(text), multiple) << text << " m=" << m << " " << re.text();
        }
      }
      EXPECT_TRUE(re.matches(std::to_string(i)));
      EXPECT_FALSE(re.matches("-" + std::to_string(i)));
    }
  }
}

TEST(NumberSchema, PowerOfTenTexts) {
  EXPECT_EQ(power_of_ten_multiple_regex(1, true), "-?(0|[1-9][0-9]*)");
  EXPECT_EQ(power_of_ten_multiple_regex(10, false), "(0|[1-9][0-9]*0)");
  EXPECT_EQ(power_of_ten_multiple_regex(1000, true), "-?(0|[1-9][0-9]*000)");
  EXPECT_EQ(power_of_ten_multiple_regex(20, true), std::nullopt);
  EXPECT_EQ(power_of_ten_multiple_regex(0.1, true), std::nullopt);
  EXPECT_EQ(power_of_ten_multiple_regex(std::numeric_limits<double>::infinity(), true), std::nullopt);
  EXPECT_EQ(pad_fraction_alternative("0", 3), "0{1,3}");
  EXPECT_EQ(pad_fraction_alternative("5", 3), "50{0,2}");
  EXPECT_EQ(pad_fraction_alternative("125", 3), "125");
  EXPECT_EQ(decimal_multiple_regex(1.5), std::nullopt);
  EXPECT_EQ(decimal_multiple_regex(2), std::nullopt);
  EXPECT_EQ(decimal_multiple_regex(1e-7), "(?:0|[1-9][0-9]*)(?:\\.(?:[0-9]{1,7}))?");
  EXPECT_EQ(decimal_multiple_regex(1e-25), std::nullopt);  // 10^25 overflows
  EXPECT_EQ(integer_multiples_choice(0, 10, 2.5), std::nullopt);
  EXPECT_EQ(integer_multiples_choice(0, 100000, 7), std::nullopt);
  EXPECT_EQ(integer_multiples_choice(-9, -1, 4), literals({"-8", "-4"}));
}

bool dfa_full_match(const lexer::LexerDfa& dfa, std::string_view s) {
  if (dfa.num_states() == 0) return false;
  std::uint32_t state = 0;
  for (unsigned char b : s) {
    auto t = dfa.state(state).transition(b);
    if (!t) return false;
    state = *t;
  }
  return dfa.state(state).finalizers.contains(0);
}

TEST(RemainderAutomaton, AcceptsExactlyTheMultiples) {
  for (std::uint64_t k : {1u, 2u, 3u, 7u, 12u, 25u, 99u, 4096u}) {
    auto e = remainder_automaton_expr(k);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    const auto* dfa = e->as<GrammarExpr::Dfa>();
    ASSERT_NE(dfa, nullptr);
    for (long long n = -1200; n <= 1200; ++n) {
      const std::string t = std::to_string(n);
      ASSERT_EQ(dfa_full_match(*dfa->dfa, t), n % static_cast<long long>(k) == 0) << t << " k=" << k;
    }
    EXPECT_TRUE(dfa_full_match(*dfa->dfa, "-0"));
    EXPECT_FALSE(dfa_full_match(*dfa->dfa, "00"));
    EXPECT_FALSE(dfa_full_match(*dfa->dfa, "0" + std::to_string(k)));
    EXPECT_FALSE(dfa_full_match(*dfa->dfa, ""));
    EXPECT_FALSE(dfa_full_match(*dfa->dfa, "-"));
    EXPECT_FALSE(dfa_full_match(*dfa->dfa, "+" + std::to_string(k)));
    // A long multiple: k * 10^12 + k.
    EXPECT_TRUE(dfa_full_match(*dfa->dfa, std::to_string(k) + "000000000000"));
  }
  const auto three = remainder_automaton_expr(3);
  const auto& d = *three->as<GrammarExpr::Dfa>()->dfa;
  for (const char* yes : {"12", "-3", "0", "-0", "999999999999999999999999"}) EXPECT_TRUE(dfa_full_match(d, yes)) << yes;
  for (const char* no : {"10", "012", "1.5", "3e1"}) EXPECT_FALSE(dfa_full_match(d, no)) << no;
  EXPECT_EQ(remainder_automaton_expr(0).error().message(),
            "integer multipleOf=0 exceeds the exact remainder-state budget of 4096; supply finite "
            "bounds or a supported compact divisor");
  EXPECT_FALSE(remainder_automaton_expr(4097).has_value());
}

TEST(IntegerAtoms, TwoRangesCutIntoFiveAtoms) {
  const SchemaDocument doc = load_document(R"({"type": "object", "properties": {
      "a": {"type": "integer", "minimum": 0, "maximum": 10},
      "b": {"type": "integer", "minimum": 5, "maximum": 20},
      "c": {"type": ["integer", "number"], "minimum": 100},
      "d": {"type": "integer", "multipleOf": 3, "minimum": 1000},
      "e": {"type": "integer"}}})");
  const std::vector<IntegerRangeAtom> atoms = collect_integer_atoms(doc);
  const std::vector<IntegerRangeAtom> expected = {
      {std::nullopt, -1, "JSON_INTEGER_ATOM_0"},
      {0, 4, "JSON_INTEGER_ATOM_1"},
      {5, 10, "JSON_INTEGER_ATOM_2"},
      {11, 20, "JSON_INTEGER_ATOM_3"},
      {21, std::nullopt, "JSON_INTEGER_ATOM_4"},
  };
  EXPECT_EQ(atoms, expected);

  JsonSchemaLowering state(doc, JsonSchemaLowerOptions{});
  state.integer_range_atoms = atoms;
  const auto refs = [](std::vector<std::string> names) {
    std::vector<GrammarExpr> alts;
    for (auto& n : names) alts.push_back(GrammarExpr::ref(n));
    return alts.size() == 1 ? std::move(alts[0]) : GrammarExpr::choice(std::move(alts));
  };
  EXPECT_EQ(lowered(state, keywords(true, 0, 10)),
            refs({"JSON_INTEGER_ATOM_1", "JSON_INTEGER_ATOM_2"}).debug_string());
  ASSERT_EQ(state.rules.size(), 5u);
  EXPECT_TRUE(state.integer_atoms_emitted);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(state.rules[i].name, expected[i].name);
    EXPECT_TRUE(state.rules[i].terminal);
    EXPECT_EQ(state.rules[i].expr,
              GrammarExpr::regex(*integer_range_regex(expected[i].lower, expected[i].upper)));
  }
  EXPECT_EQ(lowered(state, keywords(true, 5, 20)),
            refs({"JSON_INTEGER_ATOM_2", "JSON_INTEGER_ATOM_3"}).debug_string());
  EXPECT_EQ(lowered(state, keywords(true, kNone, kNone)),
            refs({"JSON_INTEGER_ATOM_0", "JSON_INTEGER_ATOM_1", "JSON_INTEGER_ATOM_2",
                  "JSON_INTEGER_ATOM_3", "JSON_INTEGER_ATOM_4"})
                .debug_string());
  EXPECT_EQ(lowered(state, keywords(true, 21, kNone)), refs({"JSON_INTEGER_ATOM_4"}).debug_string());
  EXPECT_EQ(lowered(state, keywords(true, kNone, 4)),
            refs({"JSON_INTEGER_ATOM_0", "JSON_INTEGER_ATOM_1"}).debug_string());
  // A range that cuts an atom falls back to its own regex.
  EXPECT_EQ(lowered(state, keywords(true, 3, 7)), GrammarExpr::regex("([3-7])").debug_string());
  EXPECT_EQ(state.rules.size(), 5u);  // atoms pushed once
}

TEST(IntegerAtoms, NoCutPointsOrOutOfRange) {
  EXPECT_TRUE(collect_integer_atoms(load_document(R"({"type": "integer"})")).empty());
  EXPECT_TRUE(collect_integer_atoms(load_document(R"({"type": "number", "minimum": 3})")).empty());
  // maximum at the largest 64-bit integer: hi + 1 overflows, no atoms at all.
  EXPECT_TRUE(collect_integer_atoms(load_document(R"({"anyOf": [
      {"type": "integer", "minimum": 1},
      {"type": "integer", "maximum": 1e30}]})")).empty());
  // Definitions are walked too.
  const auto atoms = collect_integer_atoms(load_document(R"({"$defs": {"x": {"type": "integer",
      "minimum": 7}}, "$ref": "#/$defs/x"})"));
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].upper, 6);
  EXPECT_EQ(atoms[1].lower, 7);
}

TEST(IntegerAtoms, AtomErrorLeavesNoRule) {
  // The last atom starts at 10^18: its one-sided range has no regex.
  const SchemaDocument doc = load_document(R"({"type": "integer", "minimum": 1e18})");
  JsonSchemaLowering state(doc, JsonSchemaLowerOptions{});
  state.integer_range_atoms = collect_integer_atoms(doc);
  ASSERT_EQ(state.integer_range_atoms.size(), 2u);
  EXPECT_EQ(lowered(state, keywords(true, kNone, kNone)),
            "ERROR: Failed to parse max value for left 1000000000000000000: number too large to fit "
            "in target type");
  EXPECT_TRUE(state.rules.empty());
  EXPECT_FALSE(state.integer_atoms_emitted);
}

// ---- Languages, end to end ---------------------------------------------------------

TEST(NumberSchemaLanguage, Tables) {
  testing::expect_schema_languages({
      {R"({"type": "integer"})", {"0", "-7", "123456789012"}, {"1.5", "\"1\""}},
      {R"({"type": "integer", "minimum": -3, "maximum": 12})",
       {"-3", "0", "9", "10", "12"},
       {"-4", "13", "100"}},
      {R"({"type": "integer", "exclusiveMinimum": 3, "exclusiveMaximum": 7})",
       {"4", "6"},
       {"3", "7"}},
      {R"({"type": "integer", "minimum": 5, "maximum": 3})", {}, {"4", "5", "3"}},
      {R"({"type": "integer", "multipleOf": 3})", {"0", "-3", "12", "999"}, {"10", "1"}},
      {R"({"type": "integer", "multipleOf": 7, "minimum": 0, "maximum": 100000})",
       {"0", "7", "99995"},
       {"-7", "100002", "8"}},
      {R"({"type": "integer", "multipleOf": 100})", {"0", "-200", "1500"}, {"150", "10"}},
      {R"({"type": "number"})", {"0", "-1.5", "2e10", "3.25E-3"}, {"\"x\"", "true"}},
      {R"({"type": "number", "minimum": 0.5, "maximum": 2.25})",
       {"0.5", "1", "1.75", "2.25", "2.20", "2.2", "2.250"},
       {"0.49", "2.26", "3", "-1"}},
      {R"({"type": "number", "exclusiveMinimum": 1, "exclusiveMaximum": 2})",
       {"1.5", "1.01", "1.10"},
       {"1", "2", "1.0"}},
      {R"({"type": "number", "minimum": -2})", {"-2", "-1.5", "0", "1000.25"}, {"-2.5", "-3"}},
      {R"({"type": "number", "multipleOf": 0.25})", {"1.5", "1.50", "0", "7.75"}, {"1.500", "1.2", "-0.25"}},
      {R"({"type": "number", "multipleOf": 0.5, "minimum": 0, "maximum": 2})",
       {"0", "0.5", "2"},
       {"2.5", "0.25"}},
  });
}

TEST(NumberSchemaLanguage, ErrorsReachTheImport) {
  EXPECT_EQ(testing::schema_import_error(R"({"type": "number", "minimum": 5, "maximum": 3})"),
            "Invalid range: left (5) > right (3)");
  EXPECT_EQ(testing::schema_import_error(R"({"type": "number", "multipleOf": 0.3})"),
            "multipleOf=0.3 for non-integer numbers is unsupported in the simple importer");
  EXPECT_EQ(testing::schema_import_error(R"({"type": "integer", "multipleOf": 5000})"),
            "integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; supply "
            "finite bounds or a supported compact divisor");
}

}  // namespace
}  // namespace quorvel::json_schema
