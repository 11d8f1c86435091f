// Preparation of a named grammar imported from a JSON Schema, for the
// tokenizer: the transform step that the import runs after factoring.
//
//   QUORVEL_TRY_VOID(reuse_imported_partitions(grammar));   // ordinary compiles
//   auto resolved = QUORVEL_TRY(json_schema_prepare_named(grammar));
//
// reuse_imported_partitions either keeps the terminal families that the
// lowering assigned and only rebuilds the literal family (the reuse path), or
// runs the full preparation json_schema_prepare_named: the optional exact-
// subtraction lowering (lower_exact_subtractions) and the regrouping of the
// families (emit_json_terminal_families, terminal_families.hpp).
//
// Switches, read from the environment on every call (trimmed of Unicode
// white space and ASCII-lower-cased before comparing):
//   QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS  unset: reuse; set: reuse
//       only for "1", "on", "yes", "true";
//   QUORVEL_JSON_PATTERN_SINGLETONS  unset (or not UTF-8): true; "1", "on",
//       "yes", "true" true; "0", "no", "off", "false" false; any other value
//       is fatal: "invalid QUORVEL_JSON_PATTERN_SINGLETONS=<value>; expected
//       one of 1/0, true/false, yes/no, or on/off";
//   QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS  lenient, default false;
//   QUORVEL_JSON_SCHEMA_SHARE_AP_ADDBACK  lenient, default true (read by the
//       additional-property key lowering);
//   QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY (presence):
//       json_schema_prepare_named prints
//       "[quorvel/profile][json_schema_prepare_named] simplify_ms=0.000
//        exact_subtractions_ms=... promote_literals_ms=0.000
//        finalize_partitions_ms=... total_ms=..." (one line).
//
// Errors: the messages of lower_exact_subtractions and resolve_terminal_rules,
// unchanged (GrammarParse). The grammar keeps whatever a failed step changed.
#pragma once

#include <map>
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::json_schema {

// The transform step of the ordinary, serialized, dynamic, union and
// bounded-source imports:
//   1. reuse = QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS;
//   2. exact subtractions lowered when switched on (failure returned);
//   3. reuse on, exact subtractions off, singletons on, terminal_lexer_groups
//      non-empty and no terminal in "json_patterns": literal_lexer_groups is
//      rebuilt from the parser rules' literals ("json_literals"); done;
//   4. otherwise json_schema_prepare_named, its map released.
base::Result<void> reuse_imported_partitions(grammar::NamedGrammar& grammar);

// The full preparation: exact subtractions (when switched on), then
// emit_json_terminal_families with the singleton switch. Returns the
// resolved terminal map.
base::Result<std::map<std::string, lexer::Expr>> json_schema_prepare_named(
    grammar::NamedGrammar& grammar);

// emit_json_terminal_families with the singleton switch; the map released.
base::Result<void> assign_json_terminal_families(grammar::NamedGrammar& grammar);

// The switch readers described above.
bool json_pattern_singletons_enabled();
bool lower_exact_subtractions_enabled();
bool share_ap_addback_enabled();
bool reuse_imported_partitions_enabled();

}  // namespace quorvel::json_schema
