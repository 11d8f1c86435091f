// Property member terminals: a fixed key, its colon and the start of its
// value as one terminal, so that the parser gets one token where the layout
// leaves no choice; and the array lowering's shortcuts for items that are
// plain string schemas.
//
//   key_colon_with_value_prefix(state, ", ", "a", '{')   // Regex ", \"a\": \{"
//   key_colon_literal_value(state, "", "x", "null")       // Regex "\"x\": null"
//   key_colon_any_string(state, "", "s")                  // Regex "\"s\": \"(?:<char>)*\""
//   property_string_value_expr(state, "", "d", {format: "date-time"})
//       // a reference to a rule json_property_string_value_<n>
//
// In split-literal mode (json_schema_split_literal_terminals) nothing is
// merged: every operation returns the sequence of the key colon
// (property_key_colon_expr) and the value expression. The string character
// regex follows the calling thread's compatibility flag.
//
// Errors (GrammarParse) are those of the string lowering, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// Key colon followed by the one byte that opens the value ('{' or '[').
grammar::GrammarExpr key_colon_with_value_prefix(JsonSchemaLowering& state,
                                                 std::string_view separator, std::string_view name,
                                                 std::uint8_t byte);

// Key colon followed by a fixed literal value (the driver passes "null").
grammar::GrammarExpr key_colon_literal_value(JsonSchemaLowering& state, std::string_view separator,
                                             std::string_view name, std::string_view bytes);

// Key colon followed by any JSON string.
grammar::GrammarExpr key_colon_any_string(JsonSchemaLowering& state, std::string_view separator,
                                          std::string_view name);

// The member expression of a property whose value is the string schema
// `keywords`: one merged rule (prefix json_property_string_value, or
// json_property_string_value_bounded with maxLength; recorded with its
// keywords by push_string_rule) when the value has a pattern (unless shared
// pattern values are kept apart and this one is shared) or a format with a
// recognised regex; otherwise the sequence of the key colon and the string
// value expression.
base::Result<grammar::GrammarExpr> property_string_value_expr(JsonSchemaLowering& state,
                                                              std::string_view separator,
                                                              std::string_view name,
                                                              const StringKeywords& keywords);

// The result of split_named_alternative.
enum class NamedAlternativeSplitKind : std::uint8_t {
  kAbsent = 0,  // no alternative refers to the name
  kWhole = 1,   // the expression is (only) references to the name
  kRest = 2,    // `rest` holds the other alternatives (choice_expr)
};
struct NamedAlternativeSplit {
  NamedAlternativeSplitKind kind = NamedAlternativeSplitKind::kAbsent;
  grammar::GrammarExpr rest;  // set for kRest only
};

// Splits the alternatives that are symbols named `name` out of `expression`
// (consumed): a symbol of that name is Whole; a Choice loses every such
// alternative (Absent when none, Whole when all, else Rest with the others
// in order); anything else is Absent.
NamedAlternativeSplit split_named_alternative(grammar::GrammarExpr expression,
                                              std::string_view name);

// An array item shortcut: the expression and its provenance class (2 for a
// quoted regex terminal, 0 for a length-bounded string expression).
struct StringItemExpr {
  grammar::GrammarExpr expr;
  std::uint8_t provenance = 0;
};

// The parts of a string item the array lowering combines itself.
struct StringItemParts {
  // pattern_cost_with_length of the pattern and maxLength; absent without a
  // pattern (or when the cost is unknown).
  std::optional<std::uint64_t> length_bound;
  // exact_string_expr of the keywords, not structural.
  grammar::GrammarExpr expr;
  // No pattern, a format with a recognised regex, and maxLength given.
  bool format_without_pattern_bounded = false;
};

// For an item node that is a plain string schema (an object node, not a
// reference, without const, enum, object or array keywords or combinators,
// whose type list is only "string", with string keywords): the quoted
// pattern or format regex, or the length-bounded string expression; none
// (not applicable) otherwise or when the keywords need the general lowering.
base::Result<std::optional<StringItemExpr>> string_item_expr(JsonSchemaLowering& state,
                                                             const SchemaNode& item);

// For the same items, also without number keywords and not: the record
// above; none when the pattern splits into pieces or, without a pattern, when
// the format has no recognised regex.
base::Result<std::optional<StringItemParts>> string_item_parts(JsonSchemaLowering& state,
                                                               const SchemaNode& item);

}  // namespace quorvel::json_schema
