// The four named terminals that string patterns use for their most common
// classes (the dot, \d, \s and \S), the tests that recognise those classes,
// and the grammar expression of a pattern class where a named terminal or a
// fixed text serves.
//
// Sharing one terminal per class keeps grammars of many patterns small: every
// \d of every pattern of a run refers to JSON_STRING_PATTERN_DIGIT_CHAR
// instead of carrying its own regex.
//
//   GrammarExpr d = pattern_digit_char_symbol(state);   // defines the rule once
//   std::optional<GrammarExpr> e = class_terminal_expr(state, tree.char_class);
//
// Terminal bodies (each pushed at most once per run with push_rule under
// provenance 2; "defined" means a rule of that name exists in state.rules):
//   JSON_STRING_PATTERN_DOT_CHAR         the dot regex of the current reading
//   JSON_STRING_PATTERN_DIGIT_CHAR       the regex "[0-9]"
//   JSON_STRING_PATTERN_WHITESPACE_CHAR  a choice of the 25 space characters'
//                                        encodings (compat on: and \u0009 to
//                                        \u000d in either hex case)
//   JSON_STRING_PATTERN_NON_WHITESPACE_CHAR  JSON_STRING_CHAR minus the above
// "The current reading" is json_schema_compat_flag() of the calling thread.
// Everything runs on the lowering's thread and never fails.
#pragma once

#include <optional>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// Defines the terminal when missing and returns a reference to it.
grammar::GrammarExpr pattern_dot_char_symbol(JsonSchemaLowering& state);
grammar::GrammarExpr pattern_digit_char_symbol(JsonSchemaLowering& state);
grammar::GrammarExpr pattern_whitespace_char_symbol(JsonSchemaLowering& state);
grammar::GrammarExpr pattern_non_whitespace_char_symbol(JsonSchemaLowering& state);

// The class tests: exactly the class of \D (every scalar value but the
// Unicode decimal digits), of \s (the 25 space characters of
// kPatternWhitespaceCodePoints) and of \S (everything else). A byte class
// passes none of them. (Sample members alone - 0, 1, 9, A, _, -, /, U+03C0,
// U+4E2D, U+1F600 - would also admit unions such as [\sa-c], whose named
// terminal would drop members from the language.)
bool is_non_digit_class(const regex::CharClass& cls);
bool is_whitespace_class(const regex::CharClass& cls);
bool is_non_whitespace_class(const regex::CharClass& cls);

// True when the tree, looking through captures and repetitions and into
// concatenations and alternations, holds a class that passes
// is_non_whitespace_class.
bool pattern_has_non_whitespace_class(const regex::SyntaxTree& tree);

// The expression of one pattern class, first rule that applies: the digit
// class -> the digit terminal; a non-digit class -> JSON_STRING_CHAR minus
// the digit terminal; the space class -> the whitespace terminal; a
// non-space class -> the non-whitespace terminal; with the compatibility
// switch off -> none (the caller translates the class); on: the dot -> the
// dot terminal, otherwise the class's byte regex (target value, no escape
// branches), none when that matches nothing.
std::optional<grammar::GrammarExpr> class_terminal_expr(JsonSchemaLowering& state,
                                                        const regex::CharClass& cls);

}  // namespace quorvel::json_schema
