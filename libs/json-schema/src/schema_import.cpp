#include "quorvel/json_schema/schema_import.hpp"

#include <optional>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/lower_document.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/one_of_coercion.hpp"
#include "quorvel/json_schema/preflight.hpp"
#include "quorvel/json_schema/schema_loader.hpp"
#include "quorvel/json_schema/schema_references.hpp"

namespace quorvel::json_schema {

base::Result<grammar::NamedGrammar> json_schema_import(const base::JsonValue& schema,
                                                       const JsonSchemaLowerOptions& options,
                                                       bool early_prune) {
  const bool profiling = base::env_present(base::switches::kProfileCompile) ||
                         base::env_present(base::switches::kProfileDynamicTop);
  const base::Instant start = base::Instant::now();

  RefScan scan;
  collect_schema_ref_targets(schema, /*at_root=*/true, scan);

  std::optional<base::JsonValue> coerced;
  if (options.coerce_one_of_to_any_of && scan.has_one_of) {
    coerced = QUORVEL_TRY(coerce_schema_one_of(schema));
  }
  const base::JsonValue& working = coerced.has_value() ? *coerced : schema;

  const base::Instant preflight_start = base::Instant::now();
  if (json_schema_compat_flag() && !check_pattern_properties_with_additional(working)) {
    QUORVEL_TRY_VOID(check_pattern_properties_disjoint(working));
  }
  QUORVEL_TRY_VOID(preflight_json_schema(working));
  const double preflight_ms = preflight_start.elapsed_ms();

  const base::Instant load_start = base::Instant::now();
  SchemaDocument document = QUORVEL_TRY(json_schema_load(working, scan));
  const double load_ms = load_start.elapsed_ms();

  const base::Instant lower_start = base::Instant::now();
  grammar::NamedGrammar grammar =
      QUORVEL_TRY(json_schema_lower_document(document, options, early_prune));
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_import")
        .kv_ms("preflight_ms", preflight_ms)
        .kv_ms("load_ms", load_ms)
        .kv_ms("lower_ms", lower_start)
        .kv_ms("total_ms", start)
        .emit();
  }
  return grammar;
}

base::Result<grammar::NamedGrammar> lower_schema_to_named_grammar(const base::JsonValue& schema) {
  const JsonSchemaLowerOptions options = JsonSchemaLowerOptions::from_env();
  return json_schema_import(schema, options, /*early_prune=*/false);
}

base::Result<grammar::NamedGrammar> lower_schema_to_named_grammar_for_compile(
    const base::JsonValue& schema, bool no_fixed_object_large_path) {
  JsonSchemaLowerOptions options = JsonSchemaLowerOptions::from_env();
  options.terminalize_bounded_strings = true;
  options.reuse_property_string_terminals = true;
  options.fixed_object_large_path = !no_fixed_object_large_path;
  const bool early_prune = !base::env_present(base::switches::kDisableEarlyJsonRulePrune);
  return json_schema_import(schema, options, early_prune);
}

}  // namespace quorvel::json_schema
