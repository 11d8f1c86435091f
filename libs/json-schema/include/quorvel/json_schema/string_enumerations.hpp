// Helpers of the enum and anyOf lowering: large string enumerations, string
// choices with a shared opening quote, and the pure-anyOf test.
//
//   if (auto texts = QUORVEL_TRY(large_string_enum_literals(state, obj, kept))) { ... }
//   std::optional<GrammarExpr> e = quote_factored_string_choice(values);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The JSON texts (quotes and escapes included) of an enumeration of strings
// large enough for the large-enumeration path, or nothing.
//   1. `obj` must have no const, empty anyOf/oneOf/allOf, no object, array or
//      number keywords, no type or exactly [string], and no string pattern;
//   2. every value must be a string (else nothing); with string keywords,
//      strings that fail string_literal_matches_schema are left out (its
//      failure is returned);
//   3. the texts when there are at least 64 or they total at least 1024
//      bytes; nothing otherwise.
base::Result<std::optional<std::vector<std::string>>> large_string_enum_literals(
    JsonSchemaLowering& state, const SchemaObject& obj, const std::vector<base::JsonValue>& values);

// Two or more strings as Sequence(Literal "\"", choice_expr of the Literals of
// each JSON text without its opening quote), in value order; nothing for
// fewer than two values or any value that is not a string.
std::optional<grammar::GrammarExpr> quote_factored_string_choice(
    const std::vector<base::JsonValue>& values);

// True when anyOf is non-empty and nothing else is present (no type, const,
// enum, keyword records, oneOf, allOf or not).
bool is_pure_any_of(const SchemaObject& obj);

}  // namespace quorvel::json_schema
