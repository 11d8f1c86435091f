// The schema loader: a parsed JSON value -> SchemaDocument (schema_node.hpp).
//
//   RefScan scan;
//   collect_schema_ref_targets(schema, /*at_root=*/true, scan);
//   SchemaDocument doc = QUORVEL_TRY(json_schema_load(schema, scan));
//
// The loader accepts a fixed set of keywords, checks their JSON forms, turns
// every subschema into a child node with its location, and ignores every
// keyword it does not know ("title", "description", "default", "examples",
// "$schema", "$id", "if", "then", "else", ...). Six keywords it cannot honour
// make it fail instead: "contains", "minContains", "maxContains",
// "dependentSchemas", "unevaluatedItems", "unevaluatedProperties"
// ("Unimplemented keys: [\"contains\", \"minContains\"]").
//
// Keywords read, in this order: "type", "const", "enum", "anyOf", "oneOf",
// "allOf", "not", then the object record ("properties", "required",
// "dependencies", "dependentRequired", "patternProperties", "propertyNames",
// "additionalProperties", "minProperties", "maxProperties"), the array record
// ("items", "prefixItems", "additionalItems", "minItems", "maxItems"), the
// string record ("minLength", "maxLength", "pattern", "format") and the number
// record ("minimum", "maximum", "multipleOf", "format", "exclusiveMinimum",
// "exclusiveMaximum"). A record is read only when "type" names its kind or
// one of its triggering keywords is present (see load_schema_object).
//
// "$ref" with a string value gives a Ref node; keywords beside it that the
// loader keeps make an object node whose all_of holds the Ref node (same
// location) and a siblings node at "<location>/<ref-siblings>". An allOf of a
// single Ref with nothing else kept collapses to that Ref (at the outer
// location). In "oneOf", local reference branches beside container branches
// are wrapped in a node at "<branch location>/<mixed-ref-oneof>"; other mixes
// of references and inline schemas fail with "oneOf constraints with mixed
// $ref and inline branches are not supported" (null-only and scalar branches
// are allowed beside local references).
//
// Failures are GrammarParse errors whose message is the location of the node
// being read, ": " and the text, e.g. "#/properties/a: schema must be a
// boolean or object". The first failure in reading order is reported; lists
// of 16 or more "anyOf"/"oneOf"/"allOf" branches are loaded on the
// work-stealing pool, and their result, failure included, is exactly the
// serial one (the failure of the first failing element). Schemas nested
// more than kMaxSchemaNesting levels below the node being loaded fail with
// "<location>: schema nesting exceeds 256 levels".
//
// Thread-safe: reads its input only.
#pragma once

#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_node.hpp"
#include "quorvel/json_schema/schema_references.hpp"

namespace quorvel::json_schema {

// Loads a whole document: definitions (when scan.has_definitions), aliases
// (when scan.has_id_alias), the resolved reference targets, then the root at
// "#". With QUORVEL_PROFILE_COMPILE present, one line
// "[quorvel/profile][json_schema_load] definitions=.. ref_targets=..
// definitions_ms=.. aliases_ms=.. refs_ms=.. root_ms=.. total_ms=.." goes to
// standard error after a successful load.
base::Result<SchemaDocument> json_schema_load(const base::JsonValue& schema, const RefScan& scan);

// Loads one schema value standing at `location`: a boolean gives True or
// False, an object gives a Ref or Object node, anything else fails with
// "schema must be a boolean or object".
base::Result<SchemaNode> load_schema_node(const base::JsonValue& value, std::string_view location);

// Reads the keywords of one schema object (ignoring "$ref") into a
// SchemaObject. Failures carry `location` (or the location of the member
// that failed, for "dependencies" and "dependentRequired" entries).
base::Result<SchemaObject> load_schema_object(const base::JsonObject& object,
                                              std::string_view location);

// True for the six keywords the loader refuses.
bool is_unimplemented_keyword(std::string_view name);

}  // namespace quorvel::json_schema
