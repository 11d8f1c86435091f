// Structural equality of schema nodes, and of the JSON values inside them.
//
// One comparison engine serves two relations that differ only in what they
// look at:
//
//   SchemaComparison::kStructural   every member of the model, locations of
//                                   every node included, and the document order
//                                   of "required" (`required_order`). This is
//                                   the relation of the structural memo key
//                                   (structural_memo_key.hpp) and of
//                                   operator==(SchemaNode, SchemaNode).
//   SchemaComparison::kEquivalent   what the schemas say, never where they stand:
//                                   locations are ignored at every depth, and
//                                   `required_order` is not compared (`required`
//                                   holds the same names). This is
//                                   schema_nodes_equivalent, the relation the
//                                   combinator lowering uses to recognise one
//                                   schema written twice.
//
// Both relations compare, member by member: `type` (order-sensitive), `const`
// and `enum` (JSON value equality below; `enum` order-sensitive), the four
// keyword records (an absent record is unequal to a present one even when the
// present one holds only defaults), `anyOf`, `oneOf` and `allOf` (pairwise, in
// order) and `not`. Object records compare `properties` and
// `patternProperties` pairwise in order (names or patterns and nodes),
// `required` and `dependentRequired` as sets, `minProperties`,
// `maxProperties`, `propertyNames` and `additionalProperties` (same state;
// Schema states with equal nodes). Number records compare every field,
// `format` included; floats by IEEE-754 equality (NaN equals nothing, 0.0
// equals -0.0). Comparing `propertyNames` and the number `format` in the
// equivalence too keeps two schemas that differ only there from being
// treated as one schema by the allOf merges.
//
// JSON values: null, boolean, number, string, array and object are distinct
// kinds. Numbers are equal only in the same stored form (unsigned integer,
// negative integer, float) with equal values, so 1 and 1.0 differ. Arrays
// compare pairwise in order; objects need the same member count and, for each
// member of one, a member of the same name in the other with an equal value
// (member order does not matter).
//
// Every comparison stops at the first difference, allocates nothing for
// scalar fields, and walks nested schemas with an explicit work list, so
// deep trees cost no call-stack depth. Thread-safe: reads only.
#pragma once

#include <cstdint>

#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

enum class SchemaComparison : std::uint8_t {
  kStructural,  // locations and required_order take part
  kEquivalent,  // locations and required_order are ignored
};

// The engine's entry for nodes and objects.
bool schema_nodes_equal(const SchemaNode& a, const SchemaNode& b, SchemaComparison mode);
bool schema_objects_equal(const SchemaObject& a, const SchemaObject& b, SchemaComparison mode);

// Location-sensitive structural equality (same as operator==).
inline bool schema_nodes_structurally_equal(const SchemaNode& a, const SchemaNode& b) {
  return schema_nodes_equal(a, b, SchemaComparison::kStructural);
}

// Whether two nodes state the same constraints, wherever they stand.
inline bool schema_nodes_equivalent(const SchemaNode& a, const SchemaNode& b) {
  return schema_nodes_equal(a, b, SchemaComparison::kEquivalent);
}

// Group comparisons of the equivalence (locations and required_order
// ignored). A null pointer stands for an absent group.
// Both absent: true; exactly one absent: false.
bool object_keywords_equal(const ObjectKeywords* a, const ObjectKeywords* b);
// Both absent: true; exactly one absent: false.
bool string_keywords_equal(const StringKeywords* a, const StringKeywords* b);
// An absent `a` gives false.
bool array_keywords_equal(const ArrayKeywords* a, const ArrayKeywords& b);
// An absent `a` gives false.
bool number_keywords_equal(const NumberKeywords* a, const NumberKeywords& b);

// Conveniences taking the optional fields of SchemaObject directly.
inline bool object_keywords_equal(const std::optional<ObjectKeywords>& a,
                                  const std::optional<ObjectKeywords>& b) {
  return object_keywords_equal(a ? &*a : nullptr, b ? &*b : nullptr);
}
inline bool string_keywords_equal(const std::optional<StringKeywords>& a,
                                  const std::optional<StringKeywords>& b) {
  return string_keywords_equal(a ? &*a : nullptr, b ? &*b : nullptr);
}
inline bool array_keywords_equal(const std::optional<ArrayKeywords>& a, const ArrayKeywords& b) {
  return array_keywords_equal(a ? &*a : nullptr, b);
}
inline bool number_keywords_equal(const std::optional<NumberKeywords>& a,
                                  const NumberKeywords& b) {
  return number_keywords_equal(a ? &*a : nullptr, b);
}

// JSON value equality as described above (the relation "const" and "enum"
// use, also when a value is validated against them).
bool json_values_equal(const base::JsonValue& a, const base::JsonValue& b);

}  // namespace quorvel::json_schema
