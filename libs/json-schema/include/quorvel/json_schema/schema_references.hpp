// The definitions and reference-target index of a schema document.
//
// A "$ref" stays a text in the loaded tree (SchemaNode kind Ref); the
// lowering resolves it by looking the text up in an index built from the
// `definitions` and `aliases` lists of SchemaDocument. This file fills those
// lists, in four steps run by json_schema_load (schema_loader.hpp):
//
//   collect_schema_ref_targets   one walk over the raw JSON value: every
//                                "$ref" string, and whether "oneOf", "$defs" /
//                                "definitions" and alias-like "$id"/"id"
//                                occur (the loader skips walks it need not do)
//   collect_schema_definitions   every member of every "$defs"/"definitions"
//                                object reachable through object members
//                                (arrays are not searched), keyed by location
//   collect_schema_id_aliases    "$id"/"id" texts that begin with "#" (or, at
//                                the root only, end with "#"), keyed verbatim
//   resolve_ref_targets          the remaining "#/..." reference texts, each
//                                evaluated as a JSON pointer against the
//                                document and loaded at a location equal to
//                                the reference text
//
// Keys are exact byte strings: nothing is percent-decoded, normalised or made
// absolute, so "#/$defs/a%20b" names a member called "a%20b" (if one exists)
// and never "a b". A definition key equals its node's location ("#",
// "/$defs" or "/definitions", "/" and the member name escaped with "~0" and
// "~1"); an alias key is the "$id" text or the reference text. The root is in
// neither list; the lowering maps "#" to the root itself.
//
// Order. For one object: the members of its "$defs", each followed by its own
// nested definitions, then those of its "definitions", then the definitions
// found under its other members, depth first in document order. Large
// "$defs"/"definitions" objects (16 members or more) are loaded on the
// work-stealing pool when QUORVEL_JSON_SCHEMA_PARALLEL_DEFINITIONS is on (the
// default; read each time such an object is met); the result, and the
// failure reported, are exactly those of the serial walk.
//
// Failures are GrammarParse errors "<location>: <text>" from load_schema_node;
// a walk over a value nested deeper than kMaxSchemaNesting levels fails with
// "<location>: schema nesting exceeds 256 levels".
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// The reference-scan record. Created empty by the import driver, filled by
// collect_schema_ref_targets, read by the driver (has_one_of) and the loader.
struct RefScan {
  std::set<std::string> ref_targets;  // every string value of a "$ref" member, verbatim
  bool has_one_of = false;            // some object has a "oneOf" member
  bool has_definitions = false;       // some object has "$defs" or "definitions"
  bool has_id_alias = false;          // some object has an alias-like "$id"/"id"
};

// Walks the whole value (also inside "const", "enum", "default", ...) and
// fills `scan`. `at_root` is true for the document itself: only there does an
// "$id"/"id" that ends with "#" count as an alias. The "$id" member is taken,
// or "id" when there is no "$id"; an alias-like text is non-empty and begins
// with "#" (or, at the root, ends with "#"). A present non-string "$id" does
// not fall back to "id". Cannot fail; iterative, so any depth is fine.
void collect_schema_ref_targets(const base::JsonValue& value, bool at_root, RefScan& scan);

// Appends the definitions found in `value` (standing at `location`) to `out`.
// A non-object value adds nothing.
base::Result<void> collect_schema_definitions(const base::JsonValue& value,
                                              std::string_view location,
                                              std::vector<KeyedSchema>& out);

// Appends the "$id"/"id" aliases found in `value` (standing at `location`) to
// `out`: the object's own alias (the whole object loaded at its location),
// then those under "properties", "patternProperties", "$defs",
// "definitions", "additionalProperties", "not", "if", "then", "else",
// "contains", "propertyNames", "items", "prefixItems", "anyOf", "oneOf" and
// "allOf", in that order. The root alias test applies when `location` is "#".
base::Result<void> collect_schema_id_aliases(const base::JsonValue& value,
                                             std::string_view location,
                                             std::vector<KeyedSchema>& out);

// For each text T of `ref_targets`, ascending: skips T unless it is longer
// than one byte and begins with "#/"; skips T when `definitions` or `aliases`
// already has the key T; evaluates the rest after "#" as a JSON pointer
// against `document` ("~1" -> "/" then "~0" -> "~" per token; array indices
// in plain decimal without sign or leading zeros); skips a missing target;
// otherwise appends (T, the target loaded at location T) to `aliases`.
base::Result<void> resolve_ref_targets(const base::JsonValue& document,
                                       const std::set<std::string>& ref_targets,
                                       const std::vector<KeyedSchema>& definitions,
                                       std::vector<KeyedSchema>& aliases);

// The value a JSON pointer (the part of a "#/..." text after "#", e.g.
// "/properties/a~1b/items/0") names in `document`, or null when it names
// nothing. An empty pointer names the document.
const base::JsonValue* evaluate_json_pointer(const base::JsonValue& document,
                                             std::string_view pointer);

}  // namespace quorvel::json_schema
