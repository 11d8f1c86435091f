// Predicates and choice lists asked by the scalar and container lowering
// before they choose a path.
//
//   if (schema_has_long_string_max_length(prop.schema)) { ...other body... }
//   std::vector<GrammarExpr> lits = integer_multiple_literals(keywords, lo, hi);
//   GrammarExpr e = choice_expr(std::move(lits));
//
// None of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;
struct IntegerRangeAtom;

// True when `node` is an Object whose string maxLength is above 9999, or one
// of its anyOf, oneOf, allOf branches is such, at any depth (depth first).
// References, not, properties, items and the other subschemas are not
// visited.
bool schema_has_long_string_max_length(const SchemaNode& node);

// The same test over anyOf, then oneOf, then allOf.
bool branches_have_long_string_max_length(const std::vector<SchemaNode>& any_of,
                                          const std::vector<SchemaNode>& one_of,
                                          const std::vector<SchemaNode>& all_of);

// True when some required name (required_order first, then required) has no
// properties entry of the same bytes.
bool has_undeclared_required_name(const ObjectKeywords& keywords);

// The integers lo..hi (both included, ascending) that are multiples of
// keywords.multiple_of, each as a Literal of its decimal text. Empty when
// lo > hi. Without multiple_of every integer passes; a multiple_of that is
// not finite, zero or negative lets none pass; a fractional d lets n pass
// when |n/d - round(n/d)| < 1e-9; an integral d >= 2^64 lets only 0 pass;
// otherwise |n| must be divisible by d. Callers keep hi - lo below 513.
std::vector<grammar::GrammarExpr> integer_multiple_literals(const NumberKeywords& keywords,
                                                            std::int64_t lo, std::int64_t hi);

// Refs to the atoms that lie within [lower, upper] (either bound optional),
// in list order: with lower, an atom needs its own lower >= lower (and, with
// upper too, its own upper <= upper); with upper only, its own upper <=
// upper; without bounds every atom.
std::vector<grammar::GrammarExpr> integer_atom_symbols(const std::vector<IntegerRangeAtom>& atoms,
                                                       std::optional<std::int64_t> lower,
                                                       std::optional<std::int64_t> upper);

// The key expressions (JsonSchemaLowering::property_key_expr, empty prefix)
// of the names of `names` (ascending) that are in the state's
// open_object_property_names.
std::vector<grammar::GrammarExpr> open_name_key_exprs(JsonSchemaLowering& state,
                                                      const std::set<std::string>& names);

}  // namespace quorvel::json_schema
