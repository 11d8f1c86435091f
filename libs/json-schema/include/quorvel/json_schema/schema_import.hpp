// The JSON Schema import: a schema, already parsed into a JSON value, in; a
// named grammar out.
//
//   base::JsonValue schema = ...;  // parse_json_value(text)
//   grammar::NamedGrammar g = QUORVEL_TRY(lower_schema_to_named_grammar(schema));
//
// The grammar that comes back still has to be factored and prepared by the
// import phase (named_preparation.hpp) before the grammar lowering; none of
// that happens here.
//
// json_schema_import runs, in this order:
//   1. reference scan (collect_schema_ref_targets) into a fresh RefScan;
//   2. oneOf coercion (coerce_schema_one_of) when the option
//      coerce_one_of_to_any_of is on and the scan saw a "oneOf" key anywhere;
//      later steps see only the coerced copy;
//   3. with the calling thread's compatibility flag (json_schema_compat_flag)
//      on: check_pattern_properties_with_additional, and when it answers
//      false, check_pattern_properties_disjoint (its failure ends the import);
//   4. preflight_json_schema (its failure ends the import);
//   5. json_schema_load with the scan (its failure ends the import);
//   6. json_schema_lower_document (lower_document.hpp).
// With QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_DYNAMIC_TOP present (any
// value), a successful import prints one line to standard error:
//   [quorvel/profile][json_schema_import] preflight_ms=0.120 load_ms=0.050
//   lower_ms=1.234 total_ms=1.410
// Nothing is cached between imports; the options are read from the
// environment by the entries on every call.
//
// Errors: the message of the first step that failed, unchanged (GrammarParse
// for schema problems, Compilation for size budgets).
#pragma once

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

struct JsonSchemaLowerOptions;

// The plain entry (grammar dumps, the ordinary import): options from the
// environment unchanged, no early prune.
base::Result<grammar::NamedGrammar> lower_schema_to_named_grammar(const base::JsonValue& schema);

// The compile entry: options from the environment, then
// terminalize_bounded_strings and reuse_property_string_terminals set and
// fixed_object_large_path = !no_fixed_object_large_path. The early prune is
// on unless QUORVEL_DISABLE_EARLY_JSON_RULE_PRUNE is present (any value, the
// empty value and "0" included, turns it off).
base::Result<grammar::NamedGrammar> lower_schema_to_named_grammar_for_compile(
    const base::JsonValue& schema, bool no_fixed_object_large_path);

// The driver behind both entries (see the file comment). `early_prune` goes
// to the root lowering unchanged.
base::Result<grammar::NamedGrammar> json_schema_import(const base::JsonValue& schema,
                                                       const JsonSchemaLowerOptions& options,
                                                       bool early_prune);

}  // namespace quorvel::json_schema
