// String schema lowering: the grammar of a JSON string that satisfies a
// node's string keywords (minLength, maxLength, pattern, format), quotes
// included. The entry of the string lowering, called by the node dispatch.
//
//   GrammarExpr e = QUORVEL_TRY(lower_string_schema(state, keywords));
//
// Roads:
//   - a pattern, "date", "date-time" or another recognised format: the
//     constrained lowering (constrained_strings.hpp), under provenance 2;
//   - no bounds: the terminal JSON_STRING;
//   - maxLength below minLength: the empty choice (matches nothing; not an
//     error, no rule pushed);
//   - bounds that fit one whole-string form (maxLength up to
//     T = max(terminalize_bounded_string_max, 64) or up to one chunk, or any
//     bounded string when terminalize_bounded_strings is on): one terminal;
//   - long bounded strings: chunked rules shared across the run
//     (string_char_rules.hpp), so maxLength in the thousands stays small.
// Lengths count characters, one JSON_STRING_CHAR each. An unrecognised format
// is ignored. Errors are those of the constrained lowering and of the exact
// terminal form, passed up unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The expression of a JSON string that satisfies `keywords`, or an error.
// May push rules.
base::Result<grammar::GrammarExpr> lower_string_schema(JsonSchemaLowering& state,
                                                       const StringKeywords& keywords);

// The length-only form of keywords without a pattern (a format is ignored
// except that it keeps bounded strings whole under
// terminalize_bounded_strings). Never fails.
grammar::GrammarExpr lower_string_length_expr(JsonSchemaLowering& state,
                                              const StringKeywords& keywords);

// The value expression of a property whose schema is a string: the string
// schema's rule when the pattern splits (anchored prefix or pieces), else the
// length form, else the exact form without a rule of its own.
base::Result<grammar::GrammarExpr> lower_string_value_expr(JsonSchemaLowering& state,
                                                           const StringKeywords& keywords);

// The intersection of "any string" and "a string of min..max characters" as
// two quoted regex terminals (the string-character regex of the calling
// thread's reading).
grammar::GrammarExpr string_intersection_expr(const StringKeywords& keywords);

// True when every value of `values` satisfies `keywords`
// (string_literal_matches_schema), in order; a value that fails or whose
// check reports an error gives false. An empty list gives true.
bool all_strings_match_keywords(const std::vector<base::JsonValue>& values,
                                const StringKeywords& keywords);

// True when the string lowering has a built-in regex for the format ("date",
// "date-time" and the other recognised formats).
bool format_has_builtin_pattern(const std::optional<std::string>& format);

// The outcome of split_symbol.
struct SplitSymbolResult {
  enum class Kind : std::uint8_t {
    kAbsent,   // neither the symbol nor a choice with it
    kExactly,  // the symbol, or a choice of only the symbol
    kRest,     // a choice with the symbol and others: `rest` holds the others
  };
  Kind kind = Kind::kAbsent;
  grammar::GrammarExpr rest;  // choice_expr of the remaining alternatives (kRest)
};

// Takes the symbol `name` out of `expr`: see SplitSymbolResult.
SplitSymbolResult split_symbol(grammar::GrammarExpr expr, std::string_view name);

}  // namespace quorvel::json_schema
