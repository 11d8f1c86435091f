// The grammar-expression builders that every step of the JSON Schema
// lowering shares.
//
// All of the schema lowering (strings, numbers, objects, arrays, the
// combinators, the vocabulary) produces grammar::GrammarExpr values. These
// constructors fix how a choice, a sequence, a symbol reference and a literal
// are shaped, so that structurally equal schemas give structurally equal
// expressions (the structural memo and the rule merges compare them):
//
//   GrammarExpr e = choice_expr(std::move(alternatives));   // see edge cases
//   GrammarExpr s = sequence_expr(std::move(items));
//
// Edge behaviour that callers rely on:
//   - sequence_expr: no items -> Empty; one item -> that item itself (never a
//     one-element Sequence); otherwise a Sequence over the list as given
//     (nested sequences are not spliced, Empty items are kept).
//   - choice_expr: when a top-level alternative is the symbol "JSON_NUMBER",
//     every top-level alternative that is the symbol "JSON_INTEGER", or a
//     symbol whose name is at least 18 bytes long and begins with
//     "JSON_INTEGER_ATOM_", is removed first (a general number subsumes the
//     integers); then no alternatives -> a Choice with no alternatives, which
//     matches nothing (not Empty); one -> that alternative itself; otherwise a
//     Choice in list order. Nothing else: duplicates and nesting are kept, a
//     "JSON_NUMBER" inside a Group or a nested Choice does not count.
//
// Deep expressions: never put deep GrammarExpr values into braced init lists
// (each element is copied); build a vector and move it in.
//
// Nothing here fails; running out of memory ends the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

// The symbol that names the JSON number terminal; its presence in a choice
// drops the integer alternatives.
inline constexpr std::string_view kJsonNumberSymbol = "JSON_NUMBER";
// The plain integer terminal, subsumed by JSON_NUMBER.
inline constexpr std::string_view kJsonIntegerSymbol = "JSON_INTEGER";
// The name prefix of the integer range atom terminals, subsumed by JSON_NUMBER.
inline constexpr std::string_view kJsonIntegerAtomPrefix = "JSON_INTEGER_ATOM_";

// A reference to the rule or terminal `name` (the name is copied).
grammar::GrammarExpr symbol_expr(std::string_view name);

// Exactly these bytes (copied).
grammar::GrammarExpr literal_expr(std::string_view bytes);

// See the header comment: Empty, the single item, or a Sequence.
grammar::GrammarExpr sequence_expr(std::vector<grammar::GrammarExpr> items);

// The Sequence `a b` (always a two-item Sequence; the operands are moved in).
grammar::GrammarExpr sequence_pair(grammar::GrammarExpr a, grammar::GrammarExpr b);

// The Sequence `a b c` (always a three-item Sequence; the operands are moved in).
grammar::GrammarExpr sequence_triple(grammar::GrammarExpr a, grammar::GrammarExpr b,
                                     grammar::GrammarExpr c);

// The Sequence "{" body "}" (a JSON object around `body`).
grammar::GrammarExpr braced_expr(grammar::GrammarExpr body);

// The Sequence "[" body "]" (a JSON array around `body`).
grammar::GrammarExpr bracketed_expr(grammar::GrammarExpr body);

// See the header comment: integer subsumption by "JSON_NUMBER", then an empty
// Choice, the single alternative, or a Choice.
grammar::GrammarExpr choice_expr(std::vector<grammar::GrammarExpr> alternatives);

// True for a symbol named "JSON_INTEGER" or whose name is at least 18 bytes
// and begins with "JSON_INTEGER_ATOM_" (looks at `e` itself, not through
// groups).
bool is_integer_alternative(const grammar::GrammarExpr& e);

// Removes, in place and keeping the order of the rest, every alternative for
// which is_integer_alternative holds. Does not look for "JSON_NUMBER";
// choice_expr does that before calling it.
void remove_integer_alternatives(std::vector<grammar::GrammarExpr>& alternatives);

// Appends `e` at the end of `list`.
inline void push_expr(std::vector<grammar::GrammarExpr>& list, grammar::GrammarExpr e) {
  list.push_back(std::move(e));
}

// The item list of a separated sequence under construction, in the form
// GrammarExpr::separated_sequence takes.
using SeparatedItems =
    std::vector<std::pair<grammar::GrammarExpr, std::optional<grammar::Quantifier>>>;

// Appends `item` at the end of `items`.
inline void push_separated_item(SeparatedItems& items,
                                std::pair<grammar::GrammarExpr, std::optional<grammar::Quantifier>> item) {
  items.push_back(std::move(item));
}

// Appends `entry` at the end of a list of property entries of the object
// lowering (whatever record type that lowering keeps per property).
template <typename Entry>
void push_property_entry(std::vector<Entry>& entries, Entry entry) {
  entries.push_back(std::move(entry));
}

// One one-byte Literal per byte of `bytes`, in order.
std::vector<grammar::GrammarExpr> literal_per_byte(std::string_view bytes);

// One Literal per string, in order (each string moved into its literal).
std::vector<grammar::GrammarExpr> literal_list(std::vector<std::string> strings);

// Appends to `out` the name of every symbol reference in `e`, depth first,
// in encounter order, repeats kept: through Group, the elements of Sequence
// and Choice in order, the left then the right side of Subtract and
// Intersect, the child of Repeat, every item of a SeparatedSequence then its
// separator, and the symbols of an ExprNFA in order. The views point into
// `e` and stay valid while `e` is neither changed nor destroyed. Iterative.
void referenced_symbols(const grammar::GrammarExpr& e, std::vector<std::string_view>& out);

// A quotation mark, any number of the symbol `char_rule`, a quotation mark:
// the Sequence [Literal "\"", Repeat(Symbol char_rule, ZeroOrMore),
// Literal "\""], built directly (never shortened).
grammar::GrammarExpr quoted_string_expr(std::string_view char_rule);

// The symbol "JSON_ITEM_SEPARATOR" (a comma and one space).
grammar::GrammarExpr item_separator_expr();

}  // namespace quorvel::json_schema
