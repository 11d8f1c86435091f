// A string pattern as grammar structure instead of one byte-regex text.
//
// pattern_translation.hpp prints a pattern as one regex over the JSON encoding
// of the string body. Where a pattern must be combined with other grammar
// structure (split into pieces, intersected with lengths, or kept small by
// sharing the named class terminals of pattern_class_terminals.hpp), the
// string lowering needs it as a GrammarExpr whose leaves are literals, small
// regexes and references to shared terminals. This file builds that form from
// the same syntax tree, with the same acceptance rules and messages, and the
// small builders of JSON-encoded characters the string lowering uses.
//
//   GrammarExpr e = QUORVEL_TRY(pattern_tree_to_expr(state, tree));
//   std::optional<GrammarExpr> p = QUORVEL_TRY(pattern_tree_to_partial_expr(state, tree));
//
// Errors (GrammarParse, texts shared with the regex translation):
//   "unsupported zero-width assertion in string pattern: " + the assertion's name
//   "string pattern literal is not valid UTF-8 after parsing: " + the decoder's text
// The walks recurse over the tree, whose depth the parser bounds (nesting
// limit 250). They may define the named class terminals in `state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// The full structural form: Empty and anchors give Empty; other assertions
// fail; literal characters give pattern_char_expr; a class gives its
// class_terminal_expr, else the regex of its byte translation (escape
// branches when the compatibility switch is off); repetitions, captures,
// concatenations and alternations map to their grammar counterparts.
base::Result<grammar::GrammarExpr> pattern_tree_to_expr(JsonSchemaLowering& state,
                                                        const regex::SyntaxTree& tree);

// The same walk with two differences: a class without class_terminal_expr
// makes the whole result none (no regex fallback), and with the
// compatibility switch on a literal character is only its canonical encoding
// (no \uXXXX alternative).
base::Result<std::optional<grammar::GrammarExpr>> pattern_tree_to_partial_expr(
    JsonSchemaLowering& state, const regex::SyntaxTree& tree);

// One pattern character in every JSON encoding (the reading with the
// compatibility switch off): its escaped-character regex, and for characters
// up to U+FFFF that may be written raw, also "\u" and four hex digits in
// either case.
grammar::GrammarExpr pattern_char_expr(char32_t c);

// One plain printable ASCII character (see is_plain_literal_char): the
// literal (or, with `canonical` off, the slash raw or escaped), and with
// `force_escape` on or `canonical` off also its \u00XX escape.
grammar::GrammarExpr json_char_expr(char c, bool canonical, bool force_escape);

// A hex digit 0..15: its literal digit, or the choice of the upper- and the
// lower-case letter. REQUIRES: v <= 15 (fatal otherwise).
grammar::GrammarExpr hex_digit_expr(std::uint32_t v);

// `e` with the literal text `text` in front, merged into a leading literal
// or a regex where the form of `e` allows.
grammar::GrammarExpr prefix_literal_expr(std::string_view text, grammar::GrammarExpr e);

// The decoded characters of a pattern literal, or the error
// "string pattern literal is not valid UTF-8 after parsing: " followed by
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I".
base::Result<std::u32string> decode_pattern_literal(std::string_view bytes);

}  // namespace quorvel::json_schema
