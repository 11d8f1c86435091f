// Array lowering: the array keywords of one schema node (items, prefixItems,
// minItems, maxItems) become the grammar expression of a JSON array value.
//
// Three shapes:
//   scalar arrays      items are plain strings of small size: one rule
//                      bounded_scalar_array_<n> / unbounded_scalar_array_<n>
//                      holding the whole array;
//   contextual arrays  larger scalar arrays: a rule contextual_array_first_item_<n>
//                      ("[" and the first item) and contextual_array_next_item_<n>
//                      (", " and the next item), repeated between the brackets;
//   general arrays     "[" SeparatedSequence of item values "]", prefixItems
//                      as alternatives by length.
//
// Counts no array can meet (maxItems below minItems, a closed tuple shorter
// than minItems) give the never-matching empty choice, not an error. Large
// counts never expand into one grammar item per element: a minimum of n
// items is one counted repetition, which the grammar lowering builds in a
// number of rules logarithmic in n.
//
// Switch: QUORVEL_DISABLE_CONTEXTUAL_ARRAY_TERMINALS (presence, read on every
// call) turns contextual arrays off. Options read: repeat_chunk,
// pattern_max_length_complexity_limit, terminalize_bounded_strings (the
// import entry's "intersect bounded strings" mode).
//
//   GrammarExpr e = QUORVEL_TRY(lower_array_schema(state, *record.array));
//
// Errors: those of the item lowerings, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// Up to this many item expressions in total, the prefixItems alternatives
// (one per admissible tuple length) are spelled out; above it the lengths
// share one chain of rules json_tuple_prefix_<n>, so that a schema with many
// prefixItems does not grow a grammar quadratic in their number.
inline constexpr std::uint64_t kMaxTupleAlternativeItems = 4096;

base::Result<grammar::GrammarExpr> lower_array_schema(JsonSchemaLowering& state,
                                                      const ArrayKeywords& keywords);

// The symbol of a new rule bounded_scalar_array_<n>: "[" then between `min`
// and `max` items `item` separated by JSON_ITEM_SEPARATOR, then "]".
// REQUIRES: 1 <= max and min <= max.
grammar::GrammarExpr bounded_scalar_array_rule(JsonSchemaLowering& state,
                                               const grammar::GrammarExpr& item, std::uint64_t min,
                                               std::uint64_t max);

// The symbol of a new rule unbounded_scalar_array_<n>: "[" then at least
// `min` items (any number for 0), then "]".
grammar::GrammarExpr unbounded_scalar_array_rule(JsonSchemaLowering& state,
                                                 const grammar::GrammarExpr& item,
                                                 std::uint64_t min);

// The contextual array expression; pushes the first-item rule, then the
// next-item rule (none for maxItems 0, which gives the literal "[]").
grammar::GrammarExpr contextual_array_expr(JsonSchemaLowering& state,
                                           const grammar::GrammarExpr& item, std::uint64_t min,
                                           std::optional<std::uint64_t> max);

// At most one separated-sequence item: `item` with the quantifier
// {lower, upper} ({lower, unbounded} without an upper count); none for an
// upper count of 0.
SeparatedItems array_tail_item(const grammar::GrammarExpr& item, std::uint64_t lower,
                               std::optional<std::uint64_t> upper);

}  // namespace quorvel::json_schema
