// Building blocks of the anyOf lowering (json_schema_anyof, declared in
// combinator_lowering.hpp): the object shapes an anyOf collapses into
// before it falls back to the choice of its branches.
//
//   anyof_required_key_alternatives   siblings with properties + branches
//                                     that each only require one of them
//                                     -> one object needing at least one
//   merge_single_anyof_with_siblings  one object branch + sibling keywords
//                                     -> one set of object keywords
//   is_unconstrained_object_node      an object node that allows every object
//
// All of them are pure predicates/merges except where a lowering state is
// passed (references are resolved through it).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// The message of an anyOf under an additionalProperties whose $ref branch
// leads back to itself (prefixed by the node's location and ": ").
inline constexpr std::string_view kRecursiveAdditionalPropertiesAnyOfMessage =
    "recursive additionalProperties anyOf schemas are unsupported";

// The sibling object keywords and the set of names of which at least one must
// be present, when: at least two branches; the siblings have no const, enum,
// array/string/number keywords, a type absent or only object, and object
// keywords with at least one property and no patternProperties; every branch
// is an object node without const, enum, other keyword groups or
// combinators, a type absent or only object, whose object keywords have no
// properties, no patternProperties, additionalProperties absent or true and
// exactly one required name; the names pairwise distinct and each a sibling
// property. Otherwise nullopt.
std::optional<std::pair<ObjectKeywords, std::set<std::string>>> anyof_required_key_alternatives(
    const SchemaObject& keywords);

// For exactly one anyOf branch and at least one sibling keyword: the branch
// (a $ref resolved through `state`) when it is an object node declaring a
// type list of only object, merged with the siblings by
// merge_object_keyword_groups; nullopt when not applicable. Errors: the
// reference's resolution.
base::Result<std::optional<ObjectKeywords>> merge_single_anyof_with_siblings(
    JsonSchemaLowering& state, const SchemaObject& keywords);

// The choice of the closed-object body of the object branches (each must
// declare a type list of only object; at least two) and the other branches,
// when some branch declares a non-empty type list without object; nullopt
// otherwise or when json_schema_closed_anyof does not apply.
base::Result<std::optional<grammar::GrammarExpr>> lower_mixed_typed_anyof(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& list, bool objects_only);

// Two anyOf branches, each an object declaring one property (type absent or
// only object, no required, no patternProperties, additionalProperties
// absent) and a `not` requiring exactly the other branch's property; no
// sibling keyword but a type of only object. The result declares both
// properties (first branch's first) and names both: at most one of them.
std::optional<std::pair<ObjectKeywords, std::set<std::string>>> mutually_exclusive_property_pair(
    const SchemaObject& keywords);

// Closed objects sharing their common properties (equivalent schemas) and
// differing by at most one own property each (pairwise distinct); no sibling
// keyword but a type of only object; at least two branches and one own
// property. The result: a closed object declaring the common properties (in
// the first branch's order) then the own ones, the set of own names, and
// whether every branch has one.
struct ExclusiveKeyObjects {
  ObjectKeywords keywords;
  std::set<std::string> exclusive;
  bool every_branch_exclusive = true;
};
std::optional<ExclusiveKeyObjects> closed_objects_with_exclusive_keys(const SchemaObject& keywords);

// An object node with no const, enum, array/string/number keywords, not or
// combinators, a type absent or only object, and object keywords present
// but empty (no properties, required, dependentRequired, patternProperties,
// propertyNames, maxProperties; minProperties 0; additionalProperties
// allowed or true).
bool is_unconstrained_object_node(const SchemaNode& node);

}  // namespace quorvel::json_schema
