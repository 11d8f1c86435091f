// Number schema lowering: the grammar of a JSON number, or of a JSON integer,
// that satisfies the keywords minimum, maximum, exclusiveMinimum,
// exclusiveMaximum and multipleOf.
//
//   NumberKeywords k;  k.integer = true;  k.minimum = 0;  k.maximum = 20;  k.multiple_of = 5;
//   GrammarExpr e = QUORVEL_TRY(lower_number_schema(state, k));
//   // the choice of the literals 0, 5, 10, 15, 20
//
// What a schema becomes:
//   - no keyword: the symbol JSON_NUMBER, or for integers JSON_INTEGER (or
//     the choice of every integer atom of the document, see below);
//   - bounds only: a Regex terminal of the interval (numeric_range.hpp);
//     integers with atoms: the choice of the atoms inside the bounds;
//   - integer multipleOf over a small bounded range: the literal multiples;
//     otherwise a compact regex for 10^z ("-?(0|[1-9][0-9]*00)"), or an exact
//     remainder automaton (a lexer DFA) for divisors up to 4096, intersected
//     with the interval's regex when there are bounds;
//   - number multipleOf: a regex for 10^z or for 1/n-like decimal steps of at
//     most three fraction digits (0.25, 0.5, 0.01, ...), intersected with the
//     interval's regex. These texts carry no sign: a number schema with
//     multipleOf accepts no negative number.
// Only the plain JSON_NUMBER / JSON_INTEGER references accept exponents.
//
// Integer ends of a schema: lo = ceil(minimum) and hi = floor(maximum),
// converted to signed 64-bit with saturation, moved inward by one when the
// bound is exclusive and integral (saturating at the extremes). Contradictory
// integer bounds give the empty choice (matches nothing, not an error);
// contradictory number bounds fail with the interval's error
// ("Invalid range: left (5) > right (3)").
//
// Integer atoms. Before lowering, collect_integer_atoms cuts the 64-bit
// integers at every integer schema's ends into disjoint ranges
// "JSON_INTEGER_ATOM_<j>"; an integer schema whose range is a union of atoms
// lowers to the choice of those atoms, so all integer schemas of a document
// share disjoint terminals. The atom rules are pushed on first use
// (state.integer_atoms_emitted).
//
// Errors (GrammarParse, exact texts; {} is the shortest decimal text of m):
//   "integer multipleOf={} is unsupported"
//   "integer multipleOf={} exceeds the exact remainder-state budget of 4096;
//    supply finite bounds or a supported compact divisor" (one line)
//   "multipleOf={} for non-integer numbers is unsupported in the simple importer"
//   the interval errors of numeric_range.hpp, and the automaton compile's.
// Fatal: "internal error: entered unreachable code: the remainder automaton
// uses literal-byte labels only" (a broken invariant).
//
// Runs on the lowering state's thread; touches only that state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// The expression of a JSON number satisfying `keywords` (an integer when
// keywords.integer is set), or an error. May push the atom rules.
base::Result<grammar::GrammarExpr> lower_number_schema(JsonSchemaLowering& state,
                                                       const NumberKeywords& keywords);

// ---- Integer ends and atoms ---------------------------------------------------------

// (lo, hi) of an integer schema as described in the file comment; an end is
// absent when its bound is absent or not finite.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> integer_schema_ends(
    const NumberKeywords& keywords);

// The integer atoms of a document: the walk of the root, then every
// definition, then every alias, adding each integer schema's cut points
// (lo, and hi + 1) to one sorted set. Empty when there is no cut point or
// when a cut point falls outside the signed 64-bit range.
std::vector<IntegerRangeAtom> collect_integer_atoms(const SchemaDocument& document);

// The same operation under the name the document driver uses.
inline std::vector<IntegerRangeAtom> document_integer_range_atoms(const SchemaDocument& document) {
  return collect_integer_atoms(document);
}

// The recursive walk of collect_integer_atoms over one schema node: object
// nodes only (references are not followed), descending into properties,
// patternProperties, an additionalProperties schema, propertyNames, items,
// prefixItems, anyOf, oneOf, allOf and not. Clears `ok` (and adds nothing)
// for a schema whose lo is the smallest 64-bit value or whose hi + 1
// overflows. Iterative: any nesting depth.
void collect_integer_break_points(const SchemaNode& node, std::set<std::int64_t>& points,
                                  bool& ok);

// ---- multipleOf pieces --------------------------------------------------------------

// For m = 1: "(0|[1-9][0-9]*)"; for m = 10^z (z >= 1, m's shortest text is
// "1" and z zeros): "(0|[1-9][0-9]*" z zeros ")"; with `signed_` the text
// starts with "-?". Nothing for any other m.
std::optional<std::string> power_of_ten_multiple_regex(double m, bool signed_);

// The unsigned decimals that are multiples of m, for 0 < m < 1 with at most
// three fraction digits dividing one (or 10^-z for any z up to 19):
// "(?:0|[1-9][0-9]*)(?:\.(?:" fractions "))?". Nothing otherwise.
std::optional<std::string> decimal_multiple_regex(double m);

// One fraction alternative of decimal_multiple_regex: s (without trailing
// zeros, "0" for zero) of length l padded to admit up to z digits:
// "0{1,z}" for "0", s "0{0,z-l}" for l < z, s itself for l == z.
std::string pad_fraction_alternative(std::string_view s, std::size_t z);

// The choice of the literal multiples of the integer m in [lo, hi], or the
// empty choice when there is none; nothing when m is not an integer in
// [1, 2^64) or when there are more than 2048 multiples.
std::optional<grammar::GrammarExpr> integer_multiples_choice(std::int64_t lo, std::int64_t hi,
                                                             double m);

// The exact automaton of the integers (optional "-", no leading zero, minus
// zero accepted) that are multiples of k, compiled into a shared lexer DFA
// (GrammarExpr::Dfa). Errors: k == 0 or k > 4096 (the budget message), the
// compile's errors.
base::Result<grammar::GrammarExpr> remainder_automaton_expr(std::uint64_t k);

}  // namespace quorvel::json_schema
