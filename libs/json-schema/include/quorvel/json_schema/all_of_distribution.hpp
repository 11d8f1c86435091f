// Distributing an allOf over one choice branch: A and (B or C) becomes
// (A and B) or (A and C), so that an allOf of object schemas of which one
// offers alternatives can be lowered as a choice of mergeable allOfs.
//
//   auto d = QUORVEL_TRY(distribute_all_of_over_choice(state, obj.all_of));
//   if (d) { ...lower d->alternatives as an anyOf (or oneOf: d->from_one_of)... }
//
// Two forms: a branch that is a pure choice (an object schema holding only
// anyOf or oneOf; new nodes "<distributed-allOf-anyOf>"), and an object
// branch carrying a choice beside its own object keywords (new nodes
// "<distributed-allOf-nested-object-choice>"). Every other branch must be
// object-like: it has an object view, or is a Ref (followed at most 4 hops)
// to such a node. Anything that does not fit is "not applicable" (nothing);
// only reference resolution fails, with its message.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The result of a distribution: the kind of the distributed choice and one
// new node per alternative, in the alternatives' order.
struct DistributedChoice {
  bool from_one_of = false;
  std::vector<SchemaNode> alternatives;
};

// Whether `node` has an object view, following Refs while hops < 4.
base::Result<bool> is_object_like_node(JsonSchemaLowering& state, const SchemaNode& node,
                                       std::uint32_t hops = 0);

// A copy of the node reached where is_object_like_node would answer true
// (the node itself, not its object view), else nothing.
base::Result<std::optional<SchemaNode>> resolve_object_like_node(JsonSchemaLowering& state,
                                                                 const SchemaNode& node,
                                                                 std::uint32_t hops = 0);

// The pure-choice form.
base::Result<std::optional<DistributedChoice>> distribute_all_of_over_choice(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of);

// The nested-object-choice form: each alternative is accepted only when the
// object views of the others, the sibling and the alternative agree and
// merge_all_of succeeds on them (the merged schema is discarded).
base::Result<std::optional<DistributedChoice>> distribute_all_of_over_nested_object_choice(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of);

// The same operations under the names the combinator lowering uses.
inline base::Result<std::optional<DistributedChoice>> distribute_all_of_combinator(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of) {
  return distribute_all_of_over_choice(state, all_of);
}
inline base::Result<std::optional<DistributedChoice>> distribute_all_of_nested_object_choice(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of) {
  return distribute_all_of_over_nested_object_choice(state, all_of);
}

// ---- Object views -----------------------------------------------------------------

// The object form of a node, or nothing:
//   - an Object node without const and enum, with empty anyOf, oneOf and
//     allOf, a type absent or [object] only, and object keywords: a node
//     (same location) with type [object] and a copy of those keywords;
//   - an Object node whose only content is a non-empty allOf (type absent or
//     [object] only): merge_all_of of its branches;
//   - a True node, and an Object node holding nothing but a type absent or
//     [object] only: a node with type [object] and empty object keywords.
std::optional<SchemaNode> object_view(const SchemaNode& node);

// True when every node has an object view, the views agree on
// additionalProperties (all allowed, all forbidden, or all schemas that are
// equivalent) and give equivalent schemas to every property name that more
// than one of them declares.
bool object_views_compatible(const std::vector<SchemaNode>& nodes);

// An object schema that carries exactly one of anyOf and oneOf beside its own
// object keywords, split: the sibling (location
// "<nested-object-choice-sibling>", holding the node's type and object
// keywords), the kind and the alternatives. Nothing when the node is not of
// that form: kind Object with object keywords without patternProperties,
// dependentRequired and propertyNames; no const, enum, array, string, number
// or not; empty allOf; type absent or [object] only.
struct NestedObjectChoice {
  SchemaNode sibling;
  bool from_one_of = false;
  std::vector<SchemaNode> alternatives;
};
std::optional<NestedObjectChoice> nested_object_choice(const SchemaNode& node);

// For each alternative in order, a node at "<distributed-allOf-anyOf>" whose
// allOf is `all_of` with a copy of the alternative at `position`.
std::vector<SchemaNode> distribute_choice_alternatives(const std::vector<SchemaNode>& alternatives,
                                                       const std::vector<SchemaNode>& all_of,
                                                       std::size_t position);

}  // namespace quorvel::json_schema
