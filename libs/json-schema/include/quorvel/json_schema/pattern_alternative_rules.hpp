// Pattern alternative rules: one top-level alternative of a string pattern as
// the grammar of a whole JSON string (quotes included) that contains a match
// of it.
//
// A JSON Schema pattern matches anywhere in a string unless anchored, so an
// alternative not anchored at the start gets free string characters in front
// of its match, and one not anchored at the end gets them after it. An
// alternative arrives as byte-regex text (PatternAlternative, from the regex
// translation) or as a grammar expression (StructuralAlternative, from the
// structural translation of pattern_structural_expr.hpp).
//
//   GrammarExpr e = unanchored_alternative_expr(state, alternative);
//   auto list = QUORVEL_TRY(structural_alternatives(state, tree));  // none: no structural form
//   if (list) GrammarExpr c = structural_alternatives_choice(state, *list);
//
// Rules (each a fresh name of its prefix, pushed with push_rule under
// provenance 2, the previous provenance restored right after the push;
// nothing is memoised, every call makes new rules; N is
// unanchored_prefix_chunk_size()):
//   json_string_pattern_body          the alternative (regex terminal or expression)
//   json_string_pattern_end           JSON_STRING_CHAR* '"' ('"' alone when anchored at the end)
//   json_string_pattern_open_middle   '"' JSON_STRING_CHAR* body
//   json_string_pattern_prefix_chunk  JSON_STRING_CHAR{N}
//   json_string_pattern_middle        JSON_STRING_CHAR{0,N-1} body
//   json_string_constrained_part      '"' body [JSON_STRING_CHAR*] '"'
// The layout of the characters before an unanchored match follows
// unanchored_split_mode(). Builders run on the lowering's thread; only the
// translations of a tree can fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// An alternative as a grammar expression, anchors removed.
struct StructuralAlternative {
  grammar::GrammarExpr expression;
  bool anchored_start = false;
  bool anchored_end = false;
};

// The rule builders; each returns a reference to its new rule.
grammar::GrammarExpr pattern_body_rule(JsonSchemaLowering& state, std::string_view text);
grammar::GrammarExpr pattern_body_expr_rule(JsonSchemaLowering& state, grammar::GrammarExpr expression);
grammar::GrammarExpr pattern_end_rule(JsonSchemaLowering& state, bool anchored_end);
grammar::GrammarExpr pattern_open_middle_rule(JsonSchemaLowering& state, std::string_view text);
grammar::GrammarExpr pattern_prefix_chunk_rule(JsonSchemaLowering& state);
grammar::GrammarExpr pattern_middle_rule(JsonSchemaLowering& state, std::string_view text);
grammar::GrammarExpr constrained_part_rule(JsonSchemaLowering& state, std::string_view text,
                                           bool anchored_end);

// The whole-string expression of one text alternative: anchored at the start,
// a constrained part; otherwise open middle + end, or (chunked layout) '"',
// prefix chunks, middle, end.
grammar::GrammarExpr unanchored_alternative_expr(JsonSchemaLowering& state,
                                                 const PatternAlternative& alternative);

// The same for a structural alternative; anchored at both ends with the
// compatibility switch on, '"' expression '"' without any rule.
grammar::GrammarExpr structural_alternative_expr(JsonSchemaLowering& state,
                                                 StructuralAlternative alternative);
std::vector<grammar::GrammarExpr> structural_alternative_exprs(
    JsonSchemaLowering& state, std::vector<StructuralAlternative> alternatives);
// choice_expr of structural_alternative_exprs.
grammar::GrammarExpr structural_alternatives_choice(JsonSchemaLowering& state,
                                                    std::vector<StructuralAlternative> alternatives);

// The top-level alternatives of `tree` (through captures) in their partial
// structural form; none when any of them has none. Errors of the translation
// pass through.
base::Result<std::optional<std::vector<StructuralAlternative>>> structural_alternatives(
    JsonSchemaLowering& state, const regex::SyntaxTree& tree);
// One alternative: anchors stripped, then the partial structural form.
base::Result<std::optional<StructuralAlternative>> structural_alternative(
    JsonSchemaLowering& state, regex::SyntaxTree tree);
// The top-level alternatives in the full structural form (always present).
base::Result<std::vector<StructuralAlternative>> long_pattern_structural_alternatives(
    JsonSchemaLowering& state, const regex::SyntaxTree& tree);

}  // namespace quorvel::json_schema
