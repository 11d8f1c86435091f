// Validation of JSON values against loaded schemas, at lowering time: a
// "const" or "enum" value that the rest of a schema rules out must not be
// offered by the grammar.
//
//   bool ok = QUORVEL_TRY(value_satisfies_schema(state, value, obj));
//
// Outcomes: true (satisfied), false (not satisfied), or an error that ends
// the whole check (reference and pattern failures, unchanged).
//
// value_satisfies_node: True -> true, False -> false, Ref -> the reference
// validated (validate_local_ref) and resolved (JsonSchemaLowering::resolve_ref)
// and the value checked against the target; a reference already being
// checked counts as satisfied (recursion is assumed to hold); Object ->
// value_satisfies_object with enum checking.
//
// value_satisfies_object checks, stopping at the first false or error:
// allOf (all), anyOf (first satisfied; none -> false), oneOf (exactly one,
// every branch checked), not, const (JSON value equality), enum (only with
// check_enum; an empty list is never satisfied), type (a number is of type
// integer when held as an integer or an integral finite float; an empty list
// is never satisfied), string keywords (string_literal_matches_schema),
// number keywords, object keywords (object values only: member counts,
// required, dependentRequired, then every member against its first
// properties entry and every matching patternProperties entry, else against
// additionalProperties), array keywords (array values only: item counts,
// prefixItems then items, first failing element decides).
//
// Nesting: each level counts against the schema nesting limit
// (schema_nesting.hpp); a deeper check fails with its message.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The reference texts being checked at the moment.
using ActiveRefSet = std::set<std::string>;

// The value against the object, enum included.
base::Result<bool> value_satisfies_schema(JsonSchemaLowering& state, const base::JsonValue& value,
                                          const SchemaObject& obj);

// The same without the top-level enum (nested schemas still check theirs).
base::Result<bool> value_satisfies_schema_ignoring_enum(JsonSchemaLowering& state,
                                                        const base::JsonValue& value,
                                                        const SchemaObject& obj);

base::Result<bool> value_satisfies_node(JsonSchemaLowering& state, const base::JsonValue& value,
                                        const SchemaNode& node, ActiveRefSet& active);

base::Result<bool> value_satisfies_object(JsonSchemaLowering& state, const base::JsonValue& value,
                                          const SchemaObject& obj, ActiveRefSet& active,
                                          bool check_enum);

// Non-numbers pass. The value as a double: with `integer`, a non-finite or
// fractional value fails; then minimum/maximum (exclusive flags honoured) and
// multipleOf (|v/d - round(v/d)| must not exceed 1e-9).
bool number_satisfies_keywords(const base::JsonValue& value, const NumberKeywords& keywords);

}  // namespace quorvel::json_schema
