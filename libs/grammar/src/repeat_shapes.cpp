// The shape switches of the repeat lowering and the size checks of repeat
// trees (see repeat_shapes.hpp).
#include "quorvel/grammar/repeat_shapes.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::grammar {
namespace {

constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// The symbols of an exact tree that halves its count (Balanced, Countdown,
// LeftBalanced): each level of the halving holds at most two distinct counts
// (floor and ceiling), each one nonterminal with one rule of at most three
// symbols.
std::uint64_t halving_exact_symbols(std::uint64_t n) {
  const std::uint64_t levels = static_cast<std::uint64_t>(std::bit_width(n)) + 2;
  return 6 * levels;
}

// The symbols of an at-most tree: the at-most counts met are n, the
// remainders n - m, ... and the counts 2^j - 1 below n (at most two per bit),
// each with two rules of at most three symbols, plus one exact tree per power
// of two below n, shared through the memo.
std::uint64_t at_most_symbols(std::uint64_t n) {
  const std::uint64_t bits = static_cast<std::uint64_t>(std::bit_width(n)) + 2;
  return 2 * bits * 5 + bits * halving_exact_symbols(n);
}

}  // namespace

RepeatTreeShape parse_repeat_tree_shape(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return RepeatTreeShape::kBalanced;
  const std::string_view v = *raw;
  if (v == "balanced") return RepeatTreeShape::kBalanced;
  if (v == "left") return RepeatTreeShape::kLeft;
  if (v == "countdown" || v == "deterministic") return RepeatTreeShape::kCountdown;
  if (v == "leftbalanced" || v == "left_balanced") return RepeatTreeShape::kLeftBalanced;
  return RepeatTreeShape::kRight;
}

OrderedObjectShape parse_ordered_object_shape(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return OrderedObjectShape::kLeft;
  std::string v(base::trim_unicode_space(*raw));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "balanced") return OrderedObjectShape::kBalanced;
  if (v == "left") return OrderedObjectShape::kLeft;
  if (v == "right" || v == "factored") return OrderedObjectShape::kRight;
  if (v == "leftbalanced" || v == "left-balanced" || v == "left_balanced") {
    return OrderedObjectShape::kLeftBalanced;
  }
  return OrderedObjectShape::kLeft;
}

RepeatTreeShape repeat_tree_shape_from_env() {
  return parse_repeat_tree_shape(base::env_lookup(base::switches::kRepeatTreeShape));
}

OrderedObjectShape ordered_object_shape_from_env() {
  return parse_ordered_object_shape(base::env_lookup(base::switches::kOrderedObjectShape));
}

std::string_view repeat_tree_shape_name(RepeatTreeShape shape) {
  switch (shape) {
    case RepeatTreeShape::kBalanced:
      return "balanced";
    case RepeatTreeShape::kLeft:
      return "left";
    case RepeatTreeShape::kRight:
      return "right";
    case RepeatTreeShape::kCountdown:
      return "countdown";
    case RepeatTreeShape::kLeftBalanced:
      return "leftbalanced";
  }
  return "balanced";
}

base::Result<void> check_repeat_range(std::uint64_t min, std::uint64_t max) {
  if (min > max) {
    return base::GrammarParseError(
        absl::StrCat("repeat range minimum ", min, " exceeds maximum ", max));
  }
  return {};
}

std::uint64_t estimate_exact_repeat_symbols(std::uint64_t n, RepeatTreeShape shape) {
  switch (shape) {
    case RepeatTreeShape::kLeft:
    case RepeatTreeShape::kRight:
      // One nonterminal per count from n down to 1, each R_k → R_(k-1) X.
      return sat_add(sat_mul(n, 3), 3);
    case RepeatTreeShape::kBalanced:
    case RepeatTreeShape::kCountdown:
    case RepeatTreeShape::kLeftBalanced:
      return halving_exact_symbols(n);
  }
  return kU64Max;
}

std::uint64_t estimate_range_repeat_symbols(std::uint64_t min, std::uint64_t max,
                                            RepeatTreeShape shape) {
  if (min >= max) return estimate_exact_repeat_symbols(min, shape);
  const std::uint64_t span = max - min;  // counts - 1
  switch (shape) {
    case RepeatTreeShape::kBalanced:
    case RepeatTreeShape::kLeftBalanced:
      return sat_add(sat_add(at_most_symbols(span), halving_exact_symbols(min)), 3);
    case RepeatTreeShape::kCountdown:
      // One nonterminal per consumed copy (max of them), each with an empty
      // rule and R → X F, then one exact tree at the bottom.
      return sat_add(sat_mul(max, 5), halving_exact_symbols(max));
    case RepeatTreeShape::kLeft:
    case RepeatTreeShape::kRight:
      // The exact chain up to max, one alternative per count, and at most
      // one nested range nonterminal per count.
      return sat_add(estimate_exact_repeat_symbols(max, shape), sat_mul(sat_add(span, 1), 6));
  }
  return kU64Max;
}

namespace {

base::Result<void> budget_error(std::uint64_t count, std::uint64_t estimate,
                                RepeatTreeShape shape) {
  return base::CompilationError(absl::StrCat(
      "repeat count ", count, " needs about ", estimate, " grammar symbols with the ",
      std::string(repeat_tree_shape_name(shape)), " repeat tree shape, more than the limit of ",
      kMaxRepeatLoweringSymbols));
}

}  // namespace

base::Result<void> check_exact_repeat_budget(std::uint64_t n, RepeatTreeShape shape) {
  const std::uint64_t estimate = estimate_exact_repeat_symbols(n, shape);
  if (estimate > kMaxRepeatLoweringSymbols) return budget_error(n, estimate, shape);
  return {};
}

base::Result<void> check_range_repeat_budget(std::uint64_t min, std::uint64_t max,
                                             RepeatTreeShape shape) {
  const std::uint64_t estimate = estimate_range_repeat_symbols(min, max, shape);
  if (estimate > kMaxRepeatLoweringSymbols) return budget_error(max, estimate, shape);
  return {};
}

}  // namespace quorvel::grammar
