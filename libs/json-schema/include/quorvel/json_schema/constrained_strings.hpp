// Constrained strings: the lowering of a string schema that has a pattern or
// a recognised format, to one named rule whose body is the cheapest exact
// form the keywords allow.
//
// The forms, tried in this order:
//   1. literal: a pattern "^...$" of plain characters becomes the literal
//      characters (each with its \u00XX escape where the reading admits it);
//   2. anchored prefix: a start-anchored pattern ending in ".*" under a large
//      maxLength becomes a regex prefix plus a chunked length tail;
//   3. pieces: a pattern with one large bounded repetition becomes the pieces
//      of pattern_splitting.hpp assembled into chunked alternatives;
//   4. alternatives: a pattern without lengths or format becomes one rule per
//      top-level alternative (pattern_alternative_rules.hpp);
//   5. exact: everything else is exact_string_expr (exact_string_terminals.hpp).
//
//   GrammarExpr ref = QUORVEL_TRY(lower_constrained_string(state, keywords));
//
// The result rule is named json_string_constrained_bounded_<n> when maxLength
// is present, else json_string_constrained_<n>. Every failure is a
// GrammarParse message, passed up unchanged; a contradiction between pattern
// and lengths gives the empty choice instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/pattern_splitting.hpp"
#include "quorvel/json_schema/schema_node.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// A reference to the result rule (see the file comment), or an error.
base::Result<grammar::GrammarExpr> lower_constrained_string(JsonSchemaLowering& state,
                                                            const StringKeywords& keywords);

// The split of a start-anchored, not end-anchored pattern "prefix.*" under a
// large maxLength: (prefix tree, remaining minimum, remaining maximum), the
// remainder being what the ".*" tail must supply. A prefix longer than
// maxLength gives (prefix, 1, 0), which callers turn into the empty choice.
struct AnchoredPrefixSplit {
  regex::SyntaxTree prefix;
  std::uint64_t min_rest = 0;
  std::uint64_t max_rest = 0;
};
// None unless the pattern has that shape, maxLength is above
// T = max(terminalize_bounded_string_max, 64) and above the chunk (or
// minLength above the chunk), the format has no regex, and the pattern's
// cost under maxLength stays within pattern_max_length_complexity_limit.
// Error: "invalid string pattern " + pattern as written + ": " + parser text.
base::Result<std::optional<AnchoredPrefixSplit>> anchored_prefix_split(
    JsonSchemaLowering& state, const StringKeywords& keywords);

// split_string_pattern of the rewritten pattern when `split` is on, `compat`
// off, the keywords have a pattern and the format has no regex; none
// otherwise.
base::Result<std::optional<std::vector<PatternPiece>>> pattern_split_probe(
    bool compat, bool split, const StringKeywords& keywords);

// Pushes a piece rule "json_string_complex_pattern_<kind>" recording
// `keywords` (push_string_rule) and returns a reference to it.
grammar::GrammarExpr complex_pattern_piece_rule(JsonSchemaLowering& state, std::string_view kind,
                                                grammar::GrammarExpr expression,
                                                const StringKeywords& keywords);

// "invalid string pattern " + text + ": " + parser_error.
std::string invalid_string_pattern_message(std::string_view text, std::string_view parser_error);

// True when some entry's schema has string maxLength above 9999, directly or
// through its anyOf, oneOf and allOf members.
bool has_long_bounded_string(const std::vector<SchemaProperty>& properties);

}  // namespace quorvel::json_schema
