// Number schema lowering: bounds through the interval regexes, integer range
// atoms shared by the document, and multipleOf through literal lists,
// power-of-ten and decimal-step regexes or an exact remainder automaton.
#include "quorvel/json_schema/number_schema.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/json_schema/decimal_text.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/numeric_range.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expression_labelled_nfa.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
__extension__ using i128 = __int128;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
// Bounded integer ranges up to this span are enumerated literally.
constexpr std::int64_t kEnumeratedSpan = 513;
// At most this many literal multiples are listed.
constexpr i128 kMaxListedMultiples = 2048;
// The largest divisor with an exact remainder automaton.
constexpr std::uint64_t kRemainderStateBudget = 4096;

// Saturating conversion of a double to signed 64-bit; not-a-number gives 0.
std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwoPow63) return kI64Max;
  if (v < -kTwoPow63) return kI64Min;
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kI64Max : kI64Min;
  return out;
}

std::string i128_text(i128 v) { return int128_decimal_text(v); }

// m as an unsigned 64-bit integer when it is integral, at least 1 and below
// 2^64 (every such double is exact).
std::optional<std::uint64_t> integral_divisor(double m) {
  if (!std::isfinite(m) || m < 1.0 || m >= kTwoPow64 || std::floor(m) != m) return std::nullopt;
  return static_cast<std::uint64_t>(m);
}

// Whether the integer n counts as a multiple of m (see the bounded
// enumeration of integer schemas).
bool is_multiple(std::int64_t n, double m) {
  if (!std::isfinite(m) || !(m > 0.0) || !std::isnormal(m)) return false;
  if (std::floor(m) != m) {
    const double q = static_cast<double>(n) / m;
    return std::fabs(q - std::round(q)) < 1e-9;
  }
  if (m >= kTwoPow64) return n == 0;
  const std::uint64_t k = static_cast<std::uint64_t>(m);
  const std::uint64_t magnitude =
      n < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  return magnitude % k == 0;
}

GrammarExpr literal_choice(const std::vector<i128>& values) {
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(values.size());
  for (i128 v : values) alternatives.push_back(literal_expr(i128_text(v)));
  return choice_expr(std::move(alternatives));
}

base::Result<GrammarExpr> range_regex_expr(std::optional<std::int64_t> lo,
                                           std::optional<std::int64_t> hi) {
  std::string text = QUORVEL_TRY(integer_range_regex(lo, hi));
  return GrammarExpr::regex(std::move(text));
}

bool atom_overlaps(const IntegerRangeAtom& a, std::optional<std::int64_t> lo,
                   std::optional<std::int64_t> hi) {
  const bool below_hi = !a.lower || !hi || *a.lower <= *hi;
  const bool above_lo = !a.upper || !lo || *a.upper >= *lo;
  return below_hi && above_lo;
}

bool atom_inside(const IntegerRangeAtom& a, std::optional<std::int64_t> lo,
                 std::optional<std::int64_t> hi) {
  if (lo && (!a.lower || *a.lower < *lo)) return false;
  if (hi && (!a.upper || *a.upper > *hi)) return false;
  return true;
}

// The integer schema without multipleOf (or with multipleOf 1).
base::Result<GrammarExpr> lower_plain_integer(JsonSchemaLowering& state,
                                              std::optional<std::int64_t> lo,
                                              std::optional<std::int64_t> hi) {
  const std::vector<IntegerRangeAtom>& atoms = state.integer_range_atoms;
  bool use_atoms = !atoms.empty();
  if (use_atoms && (lo || hi)) {
    for (const IntegerRangeAtom& a : atoms) {
      if (atom_overlaps(a, lo, hi) && !atom_inside(a, lo, hi)) {
        use_atoms = false;
        break;
      }
    }
  }
  if (!use_atoms) {
    if (lo || hi) return range_regex_expr(lo, hi);
    return symbol_expr(kJsonIntegerSymbol);
  }
  if (!state.integer_atoms_emitted) {
    // Every text first, so that a failing atom leaves no rule behind.
    std::vector<std::string> texts;
    texts.reserve(atoms.size());
    for (const IntegerRangeAtom& a : atoms) {
      texts.push_back(QUORVEL_TRY(integer_range_regex(a.lower, a.upper)));
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      state.push_rule(atoms[i].name, GrammarExpr::regex(std::move(texts[i])));
    }
    state.integer_atoms_emitted = true;
  }
  std::vector<GrammarExpr> alternatives;
  for (const IntegerRangeAtom& a : atoms) {
    if (atom_overlaps(a, lo, hi)) alternatives.push_back(symbol_expr(a.name));
  }
  return choice_expr(std::move(alternatives));
}

base::Result<GrammarExpr> lower_integer_schema(JsonSchemaLowering& state,
                                               const NumberKeywords& keywords) {
  // Ends beyond the signed 64-bit range saturate to its extremes. A minimum
  // above every 64-bit integer (or a maximum below every one) would then admit
  // the extreme itself, which the schema excludes: no 64-bit integer is in
  // range, so nothing is.
  if ((keywords.minimum && std::isfinite(*keywords.minimum) &&
       std::ceil(*keywords.minimum) >= kTwoPow63) ||
      (keywords.maximum && std::isfinite(*keywords.maximum) &&
       std::floor(*keywords.maximum) < -kTwoPow63)) {
    return choice_expr({});
  }
  auto [lo, hi] = integer_schema_ends(keywords);
  if (state.options.compat && keywords.multiple_of && lo && hi && *lo < 0 && 0 <= *hi) lo = 0;
  if (lo && hi && *lo > *hi) return choice_expr({});
  if (!keywords.multiple_of || *keywords.multiple_of == 1.0) return lower_plain_integer(state, lo, hi);

  const double m = *keywords.multiple_of;
  if (lo && hi) {
    std::int64_t span = 0;
    if (__builtin_sub_overflow(*hi, *lo, &span)) span = kI64Max;
    if (span < kEnumeratedSpan) {
      std::vector<i128> values;
      for (std::int64_t n = *lo;; ++n) {
        if (is_multiple(n, m)) values.push_back(n);
        if (n == *hi) break;
      }
      return literal_choice(values);
    }
    if (auto listed = integer_multiples_choice(*lo, *hi, m)) return std::move(*listed);
  }
  GrammarExpr multiples;
  if (auto text = power_of_ten_multiple_regex(m, /*signed_=*/true)) {
    multiples = GrammarExpr::regex(std::move(*text));
  } else {
    const std::optional<std::uint64_t> k = integral_divisor(m);
    if (!k) {
      return base::GrammarParseError("integer multipleOf=" + float_decimal_text(m) +
                                     " is unsupported");
    }
    multiples = QUORVEL_TRY(remainder_automaton_expr(*k));
  }
  if (lo || hi) {
    GrammarExpr range = QUORVEL_TRY(range_regex_expr(lo, hi));
    return GrammarExpr::intersect(std::move(multiples), std::move(range));
  }
  return multiples;
}

base::Result<GrammarExpr> lower_decimal_schema(const NumberKeywords& keywords) {
  std::optional<GrammarExpr> range;
  if (keywords.minimum || keywords.maximum) {
    std::string text = QUORVEL_TRY(decimal_range_regex(keywords.minimum, keywords.maximum,
                                                       !keywords.exclusive_minimum,
                                                       !keywords.exclusive_maximum));
    range = GrammarExpr::regex(std::move(text));
  }
  if (!keywords.multiple_of) {
    if (range) return std::move(*range);
    return symbol_expr(kJsonNumberSymbol);
  }
  const double m = *keywords.multiple_of;
  std::optional<std::string> text = power_of_ten_multiple_regex(m, /*signed_=*/false);
  if (!text) text = decimal_multiple_regex(m);
  if (!text) {
    return base::GrammarParseError("multipleOf=" + float_decimal_text(m) +
                                   " for non-integer numbers is unsupported in the simple importer");
  }
  GrammarExpr multiples = GrammarExpr::regex(std::move(*text));
  if (range) return GrammarExpr::intersect(std::move(multiples), std::move(*range));
  return multiples;
}

}  // namespace

base::Result<GrammarExpr> lower_number_schema(JsonSchemaLowering& state,
                                              const NumberKeywords& keywords) {
  if (keywords.integer) return lower_integer_schema(state, keywords);
  return lower_decimal_schema(keywords);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> integer_schema_ends(
    const NumberKeywords& keywords) {
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  if (keywords.minimum && std::isfinite(*keywords.minimum)) {
    const double min = *keywords.minimum;
    std::int64_t v = saturate_i64(std::ceil(min));
    if (keywords.exclusive_minimum && min == static_cast<double>(v)) v = saturating_add(v, 1);
    lo = v;
  }
  if (keywords.maximum && std::isfinite(*keywords.maximum)) {
    const double max = *keywords.maximum;
    std::int64_t v = saturate_i64(std::floor(max));
    if (keywords.exclusive_maximum && max == static_cast<double>(v)) v = saturating_add(v, -1);
    hi = v;
  }
  return {lo, hi};
}

void collect_integer_break_points(const SchemaNode& root, std::set<std::int64_t>& points,
                                  bool& ok) {
  // Depth-first in document order with an explicit stack.
  std::vector<const SchemaNode*> stack{&root};
  while (!stack.empty()) {
    const SchemaNode* node = stack.back();
    stack.pop_back();
    const SchemaObject* obj = node->object_if();
    if (!obj) continue;
    const bool integer_only =
        obj->type_contains(JsonType::kInteger) && !obj->type_contains(JsonType::kNumber);
    if (integer_only && obj->number &&
        (!obj->number->multiple_of || *obj->number->multiple_of == 1.0)) {
      const auto [lo, hi] = integer_schema_ends(*obj->number);
      if (lo) {
        if (*lo == kI64Min) ok = false;
        else points.insert(*lo);
      }
      if (hi) {
        if (*hi == kI64Max) ok = false;
        else points.insert(*hi + 1);
      }
    }
    std::vector<const SchemaNode*> children;
    for_each_child_node(*obj, [&](const SchemaNode& child) { children.push_back(&child); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

std::vector<IntegerRangeAtom> collect_integer_atoms(const SchemaDocument& document) {
  std::set<std::int64_t> points;
  bool ok = true;
  collect_integer_break_points(document.root, points, ok);
  for (const KeyedSchema& d : document.definitions) collect_integer_break_points(d.node, points, ok);
  for (const KeyedSchema& a : document.aliases) collect_integer_break_points(a.node, points, ok);
  std::vector<IntegerRangeAtom> atoms;
  if (!ok || points.empty()) return atoms;
  const auto add = [&](std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    atoms.push_back(IntegerRangeAtom{lower, upper,
                                     std::string(kJsonIntegerAtomPrefix) + std::to_string(atoms.size())});
  };
  const std::int64_t first = *points.begin();
  if (first != kI64Min) add(std::nullopt, first - 1);
  for (auto it = points.begin(); it != points.end(); ++it) {
    auto next = std::next(it);
    if (next == points.end()) add(*it, std::nullopt);
    else add(*it, *next - 1);
  }
  return atoms;
}

std::optional<std::string> power_of_ten_multiple_regex(double m, bool signed_) {
  if (!std::isfinite(m) || m < 1.0 || std::floor(m) != m) return std::nullopt;
  const std::string prefix = signed_ ? "-?" : "";
  if (m == 1.0) return prefix + "(0|[1-9][0-9]*)";
  const std::string text = float_decimal_text(m);
  if (text.size() < 2 || text[0] != '1' || text.find_first_not_of('0', 1) != std::string::npos) {
    return std::nullopt;
  }
  return prefix + "(0|[1-9][0-9]*" + text.substr(1) + ")";
}

std::string pad_fraction_alternative(std::string_view s, std::size_t z) {
  const std::size_t l = s.size();
  if (l < z) {
    if (s == "0") return "0{1," + std::to_string(z) + "}";
    return std::string(s) + "0{0," + std::to_string(z - l) + "}";
  }
  return std::string(s);
}

std::optional<std::string> decimal_multiple_regex(double m) {
  if (!std::isfinite(m) || std::floor(m) == m) return std::nullopt;
  const std::string text = float_decimal_text(m);
  if (text.find_first_of("eE") != std::string::npos) return std::nullopt;
  if (text.size() < 3 || text.compare(0, 2, "0.") != 0) return std::nullopt;
  const std::string digits = text.substr(2);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t z = digits.size();
  std::uint64_t e = 1;
  for (std::size_t i = 0; i < z; ++i) {
    if (__builtin_mul_overflow(e, std::uint64_t{10}, &e)) return std::nullopt;
  }
  std::uint64_t f = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  if (f == 0 || f >= e || e % f != 0) return std::nullopt;
  std::string fraction;
  if (f == 1) {
    fraction = z == 1 ? "[0-9]" : "[0-9]{1," + std::to_string(z) + "}";
  } else {
    if (z > 3) return std::nullopt;
    std::set<std::string> texts;  // byte order
    for (std::uint64_t h = 0; h < e; h += f) {
      std::string s = std::to_string(h);
      s.insert(0, z - s.size(), '0');
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (s.empty()) s = "0";
      texts.insert(std::move(s));
    }
    bool first = true;
    for (const std::string& s : texts) {
      if (!first) fraction += '|';
      first = false;
      fraction += pad_fraction_alternative(s, z);
    }
  }
  return "(?:0|[1-9][0-9]*)(?:\\.(?:" + fraction + "))?";
}

std::optional<GrammarExpr> integer_multiples_choice(std::int64_t lo, std::int64_t hi, double m) {
  const std::optional<std::uint64_t> k = integral_divisor(m);
  if (!k) return std::nullopt;
  const i128 kk = static_cast<i128>(*k);
  // The smallest multiple of k at or above lo (floor division for negatives).
  i128 q = static_cast<i128>(lo) / kk;
  if (q * kk < lo) q += 1;
  const i128 first = q * kk;
  if (first > hi) return choice_expr({});
  const i128 count = (static_cast<i128>(hi) - first) / kk + 1;
  if (count > kMaxListedMultiples) return std::nullopt;
  std::vector<i128> values;
  values.reserve(static_cast<std::size_t>(count));
  for (i128 i = 0; i < count; ++i) values.push_back(first + i * kk);
  return literal_choice(values);
}

base::Result<GrammarExpr> remainder_automaton_expr(std::uint64_t k) {
  if (k == 0 || k > kRemainderStateBudget) {
    return base::GrammarParseError(
        "integer multipleOf=" + std::to_string(k) + " exceeds the exact remainder-state budget of " +
        std::to_string(kRemainderStateBudget) +
        "; supply finite bounds or a supported compact divisor");
  }
  grammar::ExprNFA nfa = grammar::ExprNFA::create();
  using StateId = grammar::ExprNFA::StateId;
  const StateId start = 0;
  const StateId after_sign = nfa.add_state();
  const StateId zero = nfa.add_state();
  const StateId residue0 = nfa.add_state();
  for (std::uint64_t r = 1; r < k; ++r) nfa.add_state();
  const auto residue = [&](std::uint64_t r) { return static_cast<StateId>(residue0 + r); };
  const std::int32_t minus = nfa.intern_symbol(GrammarExpr::literal("-"));
  std::int32_t digit[10];
  for (int d = 0; d < 10; ++d) digit[d] = nfa.intern_symbol(GrammarExpr::literal(std::string(1, static_cast<char>('0' + d))));
  nfa.add_label_transition(start, static_cast<std::uint32_t>(minus), after_sign);
  for (StateId from : {start, after_sign}) {
    nfa.add_label_transition(from, static_cast<std::uint32_t>(digit[0]), zero);
    for (std::uint64_t d = 1; d <= 9; ++d) {
      nfa.add_label_transition(from, static_cast<std::uint32_t>(digit[d]), residue(d % k));
    }
  }
  for (std::uint64_t r = 0; r < k; ++r) {
    for (std::uint64_t d = 0; d <= 9; ++d) {
      nfa.add_label_transition(residue(r), static_cast<std::uint32_t>(digit[d]),
                               residue((10 * r + d) % k));
    }
  }
  nfa.nfa.states[zero].is_accepting = true;
  nfa.nfa.states[residue0].is_accepting = true;

  auto [automaton, symbols] = std::move(nfa).into_nfa_and_symbols();
  std::vector<lexer::Expr> labels;
  labels.reserve(symbols.size());
  for (const GrammarExpr& s : symbols) {
    const auto* lit = s.as<GrammarExpr::Literal>();
    if (!lit) {
      base::fatal(
          "internal error: entered unreachable code: the remainder automaton uses literal-byte "
          "labels only");
    }
    labels.push_back(lexer::Expr::bytes(std::string_view(lit->bytes)));
  }
  lexer::LexerDfa dfa = QUORVEL_TRY(lexer::compile_expression_labelled_nfa(automaton, labels));
  return GrammarExpr::dfa(std::make_shared<const lexer::LexerDfa>(std::move(dfa)));
}

}  // namespace quorvel::json_schema
