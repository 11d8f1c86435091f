// One object body for an anyOf of closed object variants.
//
// Each variant is an ordered property list; an object is read in the
// variant's property order, optional properties may be left out, required
// ones may not, and the object ends when the rest of the variant is
// optional. anyof_object_body builds one expression automaton that reads the
// members of every object valid for at least one variant, pushes it as the
// value rule "json_anyof_object_body_<n>" and returns "{" symbol "}".
//
// Two constructions read the same objects:
//   merged        when at least two variants share a property with an equal
//                 value: states are item sets (variant, position) + an
//                 after-first flag, so common prefixes are read once;
//   per-variant   one chain per variant joined at the start (the fallback,
//                 and the only form without a shared property).
// Both stop beyond kMaxAnyOfBodyStates states; the merged one then falls
// back to the per-variant one, which answers nullopt (the caller lowers the
// choice of the variants instead).
//
// Budget: an automaton whose member paths would exceed
// kMaxAnyOfBodyTransitions is not built; the merged construction falls back,
// the per-variant one fails with anyof_body_budget_message (CompilationError).
//
// With `other_types` the result is the choice of the object expression and
// json_array, JSON_STRING, JSON_NUMBER, JSON_BOOL, JSON_NULL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"

namespace quorvel::json_schema {

inline constexpr std::size_t kMaxAnyOfBodyStates = 4096;
inline constexpr std::size_t kMaxAnyOfBodyTransitions = 1u << 20;
// "anyOf object body needs more than <budget> member transitions".
std::string anyof_body_budget_message(std::size_t budget);

// One property of a variant.
struct VariantProperty {
  std::string name;
  grammar::GrammarExpr pair;           // key label (no separator) then value
  std::optional<std::string> literal;  // compared instead of `pair` when both have one
  grammar::GrammarExpr value;          // the value alone
  bool required = false;
};

// An ordered property list; names are unique within a variant.
using AnyOfVariant = std::vector<VariantProperty>;

// Equal literals when both have one, else equal pairs.
bool variant_properties_equal(const VariantProperty& a, const VariantProperty& b);

// Some property of the first variant has, in every other variant, a
// property of the same name that is variant_properties_equal to it.
bool variants_share_property(const std::vector<AnyOfVariant>& variants);

// See the file comment. nullopt: no variant, or the per-variant construction
// exceeded the state limit. Error: anyof_body_budget_message(transition_budget).
base::Result<std::optional<grammar::GrammarExpr>> anyof_object_body(
    JsonSchemaLowering& state, const std::vector<AnyOfVariant>& variants, bool other_types,
    std::size_t transition_budget = kMaxAnyOfBodyTransitions);

}  // namespace quorvel::json_schema
