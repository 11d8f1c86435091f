// String character rules: the named repetitions of JSON_STRING_CHAR that
// every string grammar of the JSON Schema lowering is built from, the quote
// of split literals, and the expression of a JSON string constant.
//
// Lengths count characters, one JSON_STRING_CHAR each (a raw character or an
// escape). A string of at most n characters is not one repetition of n
// characters when n is large: it is cut into chunks of C' = max(C, 1)
// characters (C = options.string_repeat_chunk) whose rules are shared by every
// string of the run, so the grammar stays small for lengths in the thousands.
//
//   GrammarExpr e = string_char_exact(state, 5);   // Ref json_string_char_exact_5_<k>
//   string_char_exact(state, 5);                   // the same name again, no new rule
//   string_char_exact_open_chunked(state, 150);    // exact_open(64), exact(64){1}, exact(22)
//
// Every rule is pushed with JsonSchemaLowering::push_rule (a terminal rule,
// under the state's current provenance) once per run and per key, and
// memoized in the state's string_char_*_rules maps; later requests return a
// reference to the same name. Rule names are fresh_name(prefix), e.g.
// "json_string_char_exact_5_17". The builders run on the state's thread and
// never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// ---- Small expression helpers shared by the string lowering ----------------

// A reference to JSON_STRING_CHAR.
grammar::GrammarExpr string_char_symbol();
// The one-byte literal of the quotation mark.
grammar::GrammarExpr quote_literal();
// A repetition of `child` from `min` to `max` (none: unbounded), as
// ZeroOrMore for {0,}, OneOrMore for {1,} and a Range otherwise.
grammar::GrammarExpr repeat_range(grammar::GrammarExpr child, std::uint64_t min,
                                  std::optional<std::uint64_t> max);

// ---- Character rules ---------------------------------------------------------

// Exactly n characters ("json_string_char_exact_<n>"); n = 0 gives Empty and
// no rule.
grammar::GrammarExpr string_char_exact(JsonSchemaLowering& state, std::uint64_t n);
// 0 to n characters ("json_string_char_upto_<n>"); n = 0 gives Empty.
grammar::GrammarExpr string_char_upto(JsonSchemaLowering& state, std::uint64_t n);
// 0 to n characters and the closing quote ("json_string_char_upto_close_<n>");
// n = 0 gives the quote literal and no rule.
grammar::GrammarExpr string_char_upto_close(JsonSchemaLowering& state, std::uint64_t n);
// The opening quote and exactly n characters ("json_string_char_exact_open_<n>").
// REQUIRES: n > 0 (fatal otherwise).
grammar::GrammarExpr string_char_exact_open(JsonSchemaLowering& state, std::uint64_t n);
// A whole string of 0 to n characters ("json_string_char_upto_wrapped_<n>").
// REQUIRES: n > 0 (fatal otherwise).
grammar::GrammarExpr string_char_upto_wrapped(JsonSchemaLowering& state, std::uint64_t n);
// At least n characters, with the opening and/or closing quote merged in
// ("json_string_char_unbounded_<n>_<form>", form wrapped / open / close /
// body).
grammar::GrammarExpr string_char_unbounded(JsonSchemaLowering& state, std::uint64_t n, bool open,
                                           bool close);
// The whole-string rule of min to max characters, quotes included
// ("json_string_char_bounded_wrapped_<min>_<max>").
grammar::GrammarExpr string_char_bounded_wrapped(JsonSchemaLowering& state, std::uint64_t min,
                                                 std::uint64_t max);

// ---- Chunked forms (inline expressions over the rules above) -----------------

// Exactly n characters as chunks of C' plus a remainder.
grammar::GrammarExpr string_char_exact_chunked(JsonSchemaLowering& state, std::uint64_t n);
// The opening quote and exactly n characters, chunked.
grammar::GrammarExpr string_char_exact_open_chunked(JsonSchemaLowering& state, std::uint64_t n);
// 0 to n characters and the closing quote, chunked: the choice of 0 to
// q*C'-1 characters and of q*C' to n characters (q = n / C'), without overlap.
grammar::GrammarExpr string_char_upto_close_chunked(JsonSchemaLowering& state, std::uint64_t n);

// ---- Quotes and constants -------------------------------------------------------

// The quote of a split literal: Ref JSON_QUOTE in split-literal mode
// (json_schema_split_literal_terminals), else the quote literal.
grammar::GrammarExpr json_quote_expr();

// The expression that reads exactly the JSON string constant `text` (quoted
// and escaped as the compact JSON writer does; a text that is not valid
// UTF-8 is read as the empty string). With both literal merge options on (the
// default) one literal including both quotes; a quote that is not merged is
// json_quote_expr() of its own. Never pushes rules.
grammar::GrammarExpr string_literal_value_expr(JsonSchemaLowering& state, std::string_view text);

}  // namespace quorvel::json_schema
