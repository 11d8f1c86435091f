// The oneOf-to-anyOf coercion: a copy of a raw schema value in which every
// "oneOf" that the walk reaches reads as "anyOf", so that the rest of the
// import only ever meets anyOf. It runs before loading, on the JSON value.
//
//   {"type": "object", "oneOf": [X, Y]}   ->  {"type": "object", "anyOf": [X', Y']}
//   {"anyOf": [A], "oneOf": [X, Y]}        ->  {"anyOf": [A'], "allOf": [{"anyOf": [X', Y']}]}
//
// (a primed letter is the coerced copy of that branch). The walk knows four
// kinds of keys:
//   verbatim     "enum", "const", "default", "examples": copied unchanged;
//   schema map   "$defs", "definitions", "properties", "patternProperties",
//                "dependentSchemas", "dependencies": an object value keeps
//                its keys and has each value coerced; other values copied;
//   schema list  "allOf", "anyOf", "prefixItems": an array value has each
//                element coerced; other values (objects too) copied;
//   schema       every other key, keyword or not: an object value is
//                coerced, an array value has each element coerced.
// Coercing a value rewrites an object as a schema and copies anything else
// (an array as a whole). A rewritten object keeps the order of its keys;
// "anyOf" or "allOf" keys the rewrite adds go at the end, and a replaced
// "allOf" keeps its position. A "oneOf" whose value is not an array stays,
// moved to the end of the object.
//
// The input is only read; the result owns all of its parts.
//
// Errors: the walk enters at most kMaxSchemaNesting levels of rewritten
// objects (schema_nesting.hpp); a deeper value fails with GrammarParse
// "schema nesting exceeds 256 levels". Values read by the JSON reader never
// nest that deep.
#pragma once

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"

namespace quorvel::json_schema {

// The coerced copy of a schema value.
[[nodiscard]] base::Result<base::JsonValue> coerce_schema_one_of(const base::JsonValue& schema);

// The coerced copy of a schema-list keyword's value: an array of the coerced
// elements in order, or an unchanged copy of any other value.
[[nodiscard]] base::Result<base::JsonValue> coerce_schema_list(const base::JsonValue& value);

}  // namespace quorvel::json_schema
