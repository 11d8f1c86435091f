// Schema rewrites and predicates for the object and combinator lowering.
//
// The object and combinator lowerings reshape schema nodes before they lower
// them, and compare property schemas while they merge object branches. The
// small operations here do that once for all of them:
//
//   branch rewrites   distribute_all_of_any_of, collapse_single_branch_combinators,
//                     prune_branches_by_allowed_types, adopt_numeric_parent_type,
//                     all_of_pair_node, merge_property_schema
//   property schemas  property_identity_key, discriminator_string,
//                     schemas_equal, declares_object_type, schema_contains_ref
//   expressions       intersect_all
//
// Every rewrite keeps the order of the branches it keeps, builds fresh nodes
// (deep copies; the inputs are only read) and never fails. Nodes made here
// carry synthetic locations in angle brackets ("<distributed-allOf-anyOf>",
// "<merged-allOf-property>").
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

inline constexpr std::string_view kDistributedAllOfAnyOfLocation = "<distributed-allOf-anyOf>";
inline constexpr std::string_view kMergedAllOfPropertyLocation = "<merged-allOf-property>";

// ---- Branch rewrites ----------------------------------------------------------

// For every branch X, in order: a node at "<distributed-allOf-anyOf>" whose
// only keyword is allOf = copies of `members` with the member at `index`
// replaced by a copy of X. An `index` past the end replaces nothing.
std::vector<SchemaNode> distribute_all_of_any_of(std::span<const SchemaNode> members,
                                                 std::size_t index,
                                                 std::span<const SchemaNode> branches);

// A branch that is an object with type absent or only object, no const, enum
// or keyword group, an empty allOf and exactly one of anyOf / oneOf non-empty
// with exactly one node is replaced by a copy of that node; others stay.
std::vector<SchemaNode> collapse_single_branch_combinators(std::span<const SchemaNode> branches);

// Drops a branch that is an object with no type, const or enum, empty
// combinators and exactly one keyword group whose JSON type is not in
// `allowed` (number or integer keeps the number group). Others stay.
std::vector<SchemaNode> prune_branches_by_allowed_types(std::span<const SchemaNode> branches,
                                                        const std::set<JsonType>& allowed);

// A copy of `other`, given `typed`'s single numeric type when `typed` is an
// object typed exactly [number] or [integer] and `other` an object with no
// type, with number keywords, without const, enum, object, array and string
// keywords and with empty combinators.
SchemaNode adopt_numeric_parent_type(const SchemaNode& typed, const SchemaNode& other);

// A node at "<merged-allOf-property>" whose only keyword is allOf [first,
// second] (copies, in this order).
SchemaNode all_of_pair_node(const SchemaNode& first, const SchemaNode& second);

// The effective schema of a property that a patternProperties entry also
// matches: all_of_pair_node(current, adopt_numeric_parent_type(current,
// pattern_schema)).
SchemaNode merge_property_schema(const SchemaNode& current, const SchemaNode& pattern_schema);

// ---- Property schemas ------------------------------------------------------------

// "ref:" + pointer for a $ref; "string:" + the JSON string literal for an
// object whose enum holds exactly one string, with no const, no keyword
// group, no not, empty combinators and type absent or only string; else none.
std::optional<std::string> property_identity_key(const SchemaNode& node);

// The single string of an object whose enum holds exactly one string, with
// no const, no object/array/number keywords, string keywords absent or
// without maxLength, pattern and format and with minLength 0, no not, empty
// combinators, and a present, non-empty type of only string; else none.
std::optional<std::string> discriminator_string(const SchemaNode& node);

// Structural equality of two property value schemas, locations ignored.
bool schemas_equal(const SchemaNode& a, const SchemaNode& b);

// True when some node is an object whose type is present and lists only
// object, or (recursively) some node of an object's allOf is.
bool declares_object_type(std::span<const SchemaNode> nodes);

// True when the node is a $ref or (for an object) some nested schema is:
// properties, patternProperties, propertyNames, a schema additionalProperties,
// items, prefixItems, anyOf, oneOf, allOf, not. Iterative.
bool schema_contains_ref(const SchemaNode& node);

// ---- Expressions ---------------------------------------------------------------------

// ((start ∩ e1) ∩ e2) ∩ ... in list order; the start alone for no items.
grammar::GrammarExpr intersect_all(grammar::GrammarExpr start, std::vector<grammar::GrammarExpr> items);

}  // namespace quorvel::json_schema
