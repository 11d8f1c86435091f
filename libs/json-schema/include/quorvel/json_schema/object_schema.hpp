// Object lowering entry: the object keywords of one schema node become the
// grammar expression of a JSON object value.
//
// lower_object_schema decides which shape of object body to build and
// builds its members:
//
//   no constraint at all                 -> the symbol json_object
//   maxProperties below minProperties or
//   below the required count             -> the empty choice (never matches)
//   fixed properties, no patterns        -> property dependencies, a large
//                                           open body, the prefix-rule body
//                                           for long strings, or the
//                                           closed body automaton
//   patternProperties / no properties    -> pattern map, counted member list,
//                                           open bodies, the pattern-member
//                                           automaton or the ordered body
//
// Members are accepted in the keyword order of `properties` only (the
// grammar's one layout), then pattern members, then additional members.
// Callers that merged several alternatives may add a grouped constraint: at
// least one of a set of names, or at most one (or exactly one) of a set.
//
//   GrammarExpr e = QUORVEL_TRY(lower_object_schema(state, keywords, {}, {}));
//
// Errors (GrammarParse, texts exact; callee errors pass through unchanged):
//   "<location>: propertyNames is only supported for inline/local-ref string pattern schemas"
//   "propertyNames pattern \"p\" does not allow fixed property \"n\""
//   "grouped anyOf object factoring requires fixed object properties without patternProperties"
//   "property dependencies are not supported with grouped object constraints"
//   "property dependencies are only supported for fixed-property objects"
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// "At most one of these names may occur"; with `exactly_one` set to true,
// exactly one must occur. Without a flag the constraint is ignored.
struct AtMostOneOf {
  std::set<std::string> names;
  std::optional<bool> exactly_one;
};

// The expression of an object value under `keywords`, with the optional
// grouped constraints (pass {} for none: an AtMostOneOf without a flag is
// ignored). See the file comment for errors.
base::Result<grammar::GrammarExpr> lower_object_schema(
    JsonSchemaLowering& state, const ObjectKeywords& keywords,
    const std::optional<std::set<std::string>>& at_least_one_of,
    const AtMostOneOf& at_most_one_of);

// The keywords with every required name made a property: names in the order
// of `required_order`, then the rest of `required` ascending; a name that is
// not declared gets the schema of the patternProperties entries matching it
// (the first one's copy, further ones wrapped with all_of_pair_node), else
// true at "<required:NAME>" (additionalProperties absent or true), false at
// "<required:NAME:unsatisfiable>" (false), or a copy of the
// additionalProperties schema. The keywords are returned unchanged when every
// name is declared. Errors of the pattern matching are returned unchanged.
base::Result<ObjectKeywords> materialize_required_properties(JsonSchemaLowering& state,
                                                             const ObjectKeywords& keywords);

// The key colon of an additional member: without a name pattern the
// additional-key colon of the fixed names F and patterns P; with one, the
// pattern's key colon minus the key colons of the fixed names (P unused).
// Errors of the key-colon builders are returned unchanged.
base::Result<grammar::GrammarExpr> object_additional_key_colon(
    JsonSchemaLowering& state, const std::set<std::string>& fixed_names,
    const std::vector<std::string>& pattern_texts, const std::optional<std::string>& name_pattern);

// Number of properties from which open objects use the rule-based open
// bodies, and from which closed pattern objects use the member automaton.
inline constexpr std::size_t kLargeOpenObjectProperties = 16;
inline constexpr std::size_t kLargeClosedPatternObjectProperties = 64;
// Closed objects with a long bounded string use prefix rules (quadratic in
// the member count) only up to this many members.
inline constexpr std::size_t kMaxPrefixRuleMembers = 1024;

}  // namespace quorvel::json_schema
