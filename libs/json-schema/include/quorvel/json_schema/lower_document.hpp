// The lowering of a loaded JSON Schema document into a named grammar, and the
// finish of that grammar.
//
//   grammar::NamedGrammar g =
//       QUORVEL_TRY(json_schema_lower_document(document, options, early_prune));
//
// json_schema_lower_document scans the document once for the document-wide
// tables of the lowering state (open_object_property_names,
// pattern_property_patterns, integer_range_atoms, ref_targets,
// shared_property_string_shapes, fixed_object_stats, structural_memo_enabled),
// builds the state, defines the JSON terminal vocabulary and hands the state
// to lower_schema_root, which lowers the root and finishes the grammar:
//
//   rules    the vocabulary, the rules of the lowering, "schema_root_0" (the
//            root) and "start" (Ref schema_root_0), in emission order;
//   finish   with early_prune, rules that no chain of references reaches
//            from "start" are removed; every terminal rule's body goes
//            through simplify_terminal_expr, every body through
//            simplify_named_rules; resolve_terminal_rules (its failure is
//            returned); every emitting terminal gets a first family
//            (terminal_families.hpp): "json_other", "json_literals",
//            "json_patterns" or "json_pattern_family_<k>" for pattern
//            terminals made from equal string keywords; repeats of single-byte
//            terminals are audited (one warning line each, always printed);
//            the literals of the parser rules go to "json_literals".
//
// Switches (read on every call):
//   QUORVEL_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO  the memo is off only for
//       trimmed, lower-cased "1", "on", "yes" or "true";
//   QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_DYNAMIC_TOP (presence): the
//       lines "[quorvel/profile][json_schema_lower_document] setup_ms=..
//       finish_ms=.. total_ms=.." and "[quorvel/profile][json_schema_lower_
//       finish] root_lower_ms=.. simplify_ms=.. terminal_simplify_ms=..
//       expr_simplify_ms=.. resolve_terminals_ms=.. partition_ms=..
//       repeated_single_byte_terminal_audit_ms=.. literals_ms=.. rules=N";
//   QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY with the memo
//       on: "[quorvel/profile][json_schema_structural_memo] hits=.. misses=..
//       entries=..".
// A present fixed_object_stats record prints
//   "[quorvel/profile][fixed_object_lower] calls=.. total_items=..
//    template_hits=.. template_misses=.. shapes=[..]".
//
// Errors: the messages of the root lowering and of resolve_terminal_rules,
// unchanged. Fatal (broken invariants): "resolved emitting JSON terminal
// expression", "resolved JSON terminal has a partition class", "pattern
// partition key must have an assigned family".
#pragma once

#include <set>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;
struct JsonSchemaLowerOptions;

// Builds the lowering state for `document` (options copied into it), defines
// the vocabulary and runs lower_schema_root.
base::Result<grammar::NamedGrammar> json_schema_lower_document(
    const SchemaDocument& document, const JsonSchemaLowerOptions& options, bool early_prune);

// The state json_schema_lower_document lowers with: the document tables
// filled from `document` (which must outlive the state), the structural memo
// switch read, and the JSON terminal vocabulary defined. Exposed so that
// single lowering steps can be run on a real state.
JsonSchemaLowering new_document_lowering(const SchemaDocument& document,
                                         const JsonSchemaLowerOptions& options);

// Lowers the root into "schema_root_0", adds "start" and finishes the grammar
// (see above). The state is consumed: it is left empty, on success and on
// failure.
base::Result<grammar::NamedGrammar> lower_schema_root(JsonSchemaLowering&& state,
                                                      bool early_prune);

// The names of the open-object properties and the patternProperties patterns
// of a document (what json_schema_lower_document stores in the state):
// objects that admit further keys (additionalProperties not false, or some
// patternProperties) contribute their required and properties names and
// their patterns; the walk goes through properties, patternProperties, an
// additionalProperties schema, items, prefixItems and the anyOf, oneOf and
// allOf branches of root, every definition and every alias.
struct OpenObjectScan {
  std::set<std::string> property_names;
  std::set<std::string> patterns;
};
OpenObjectScan scan_open_object_names(const SchemaDocument& document);

// The StringKeywords records with a pattern used by more than one
// "properties" entry over root and every definition (not the aliases), in
// their sort order.
std::vector<StringKeywords> find_shared_property_string_shapes(const SchemaDocument& document);

// Removes every rule that no chain of references from "start" reaches;
// the others keep their order.
void prune_rules_unreachable_from_start(grammar::NamedGrammar& grammar);

}  // namespace quorvel::json_schema
