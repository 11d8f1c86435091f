// Unions of object schemas that share one shape and differ only in the
// constant of one tag property describe one object whose tag is an
// enumeration; these operations detect such unions and build that object.
//
//   if (auto g = merge_discriminated_objects(branches)) lower_object_schema(state, *g, {}, {});
//
// A single-level merge turns exactly one required tag property into a string
// enumeration; a recursive merge also follows one differing nested object.
// None fails: a union that does not fit gives false or absent. Enumeration
// nodes have type [string], the constants in branch order as enum, and the
// location of the first branch's property node.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// No dependentRequired, patternProperties, propertyNames, minProperties 0, no
// maxProperties, and every required name a declared property.
bool is_simple_object_keywords(const ObjectKeywords& g);

// Same additionalProperties (equivalent schemas), required set,
// dependentRequired, minProperties, maxProperties, no patternProperties or
// propertyNames in either, and the same property names in the same order
// (property schemas not compared).
bool same_object_shape(const ObjectKeywords& a, const ObjectKeywords& b);

// The one required property pinned to a string constant: (name, constant);
// absent when there is none or more than one, or the group is not simple.
std::optional<std::pair<std::string, std::string>> discriminator_property(const ObjectKeywords& g);

// Every node (object-like, or holding only an allOf that merges to one) has
// a discriminator with the same name, and the constants are pairwise
// distinct; false for an empty list.
bool branches_share_discriminator(const std::vector<SchemaNode>& nodes);

// The single-level merge: object-like nodes of the same simple shape whose
// properties are equivalent except one required tag with distinct string
// constants, which becomes an enumeration. Absent otherwise.
std::optional<ObjectKeywords> merge_discriminated_objects(const std::vector<SchemaNode>& nodes);

// The recursive merge of same-shape groups: at most one property, counting
// nested ones, may differ (a required tag with distinct pinned constants
// when `by_constant`, or a nested object merged the same way). The merged
// group and the number of differing properties (0 or 1); absent otherwise.
std::optional<std::pair<ObjectKeywords, std::size_t>> merge_same_shape_objects(
    const std::vector<ObjectKeywords>& groups, bool by_constant);

// Whether an allOf can be distributed over these object branches: every
// node normalizes to an object (normalize_all_of_object_branch), the groups
// agree on additionalProperties and give equivalent schemas to shared names.
bool object_branches_compatible(const std::vector<SchemaNode>& nodes);

}  // namespace quorvel::json_schema
