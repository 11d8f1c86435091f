// Exact string terminals: the expression of a whole JSON string value,
// quotes included, that satisfies all of a node's string keywords at once:
// its pattern, its format and its length bounds.
//
// Each constraint becomes a regex terminal over the bytes of the JSON text
// (for a pattern optionally a structural expression), and several constraints
// are joined by intersections, which the tokenizer compiler builds as product
// automata. Length bounds stay exact: they are folded into the pattern when
// its shape allows, dropped only when the pattern implies them, and
// intersected otherwise. A pattern with maxLength whose exact product would be
// too large is refused rather than lowered without its length bound.
//
//   GrammarExpr e = QUORVEL_TRY(exact_string_expr(state, keywords, /*structural=*/true));
//
// Shapes: one quoted regex "\"(?:R)\""; a choice of pattern alternatives;
// either intersected with a length regex, a format regex, or both (the first
// intersection then pushed as a rule json_string_constrained_part_<n>).
// Errors (GrammarParse), passed through unchanged by the callers:
//   "pattern/maxLength requires an exact tokenizer product above the compiler
//    structural budget (estimated complexity C, limit L); the length
//    constraint was not dropped"
//   "invalid string pattern " + rewritten pattern + ": " + parser error
//   and those of the pattern translations.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The quoted regex terminal of a body regex: '"' "(?:" R ")" '"'.
grammar::GrammarExpr quoted_regex_expr(std::string_view regex_text);
// The same text, unwrapped.
std::string quoted_regex_text(std::string_view regex_text);

// The exact expression of `keywords` (see the file comment). With
// `structural` on, pattern alternatives may become grammar structure
// (pattern_alternative_rules.hpp); off, one regex terminal. Pushes rules only
// for intermediate intersections and structural alternatives. A contradiction
// between pattern and lengths gives the empty choice, not an error.
base::Result<grammar::GrammarExpr> exact_string_expr(JsonSchemaLowering& state,
                                                     const StringKeywords& keywords,
                                                     bool structural);

}  // namespace quorvel::json_schema
