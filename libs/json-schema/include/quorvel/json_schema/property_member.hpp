// The member of a JSON object for one declared property: key, colon and
// value, in two forms, one for the first position of the object and one for
// every later position (preceded by a comma and a space). Where it can, the
// key's terminal is merged with the first bytes of the value (a string's
// quote and body, "null", "[" or "{"), so that the tokenizer sees fewer and
// longer terminals.
//
//   PropertyMember m = QUORVEL_TRY(lower_property_member(
//       state, prop.name, prop.schema, obj.pattern_properties, required, false, false));
//
// Effective schema: the property's schema, wrapped for every matching
// patternProperties entry (document order) into a "<merged-allOf-property>"
// node with allOf [current, entry schema] (merge_property_schema).
// Then either the string fast path (string-typed or untyped string-keyword
// schemas: property_string_member_expr, plus the other types of a type list)
// or the general path (key expression followed by the lowered value, merged
// with JSON_STRING / JSON_NULL / a leading "[" or "{" when the value offers
// them).
//
// Errors: those of the pattern test, the key builders and the value
// lowering, unchanged.
#pragma once

#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

struct PropertyMember {
  std::string name;
  // The member at the first position: key, colon, space, value.
  grammar::GrammarExpr first;
  // The member at any later position; begins with the comma and the space.
  grammar::GrammarExpr later;
  bool required = false;
  // Two markers of the object lowering, stored unchanged: membership in a
  // group of which at least one / at most one member must be present.
  bool in_at_least_one_group = false;
  bool in_at_most_one_group = false;
};

base::Result<PropertyMember> lower_property_member(
    JsonSchemaLowering& state, const std::string& name, const SchemaNode& schema,
    const std::vector<SchemaProperty>& pattern_properties, bool required,
    bool in_at_least_one_group, bool in_at_most_one_group);

// The type codes implied by the keyword records present, in this order:
// object (2), array (3), string (4), number (5).
std::vector<JsonType> keyword_type_codes(const SchemaObject& obj);

}  // namespace quorvel::json_schema
