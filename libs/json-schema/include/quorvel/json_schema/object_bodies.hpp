// Closed and open object bodies: the object-body builders the object
// lowering (object_schema.hpp) chooses most often.
//
//   closed_object_body     the members in property order, optional ones
//                          skippable, with the grouped constraints "at least
//                          one member of a group" and "at most one (or
//                          exactly one) member of a group", and any number of
//                          additional members at the end; an expression
//                          automaton in a rule "json_closed_object_body_<n>".
//                          Without group flags it is fixed_object_slow.
//   counted_member_list    a list of interchangeable members between
//                          minProperties and maxProperties.
//
// The grouped automaton has eight states per position, S(i, a, b, c): a =
// some member written (the next one needs a separator), b = a member of the
// at-least-one group written, c = a member of the at-most-one group written;
// so it has at most 8 (n + 1) + 5 states before determinization (which is
// skipped above kMaxDeterminizedObjectMembers members).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"

namespace quorvel::json_schema {

// The object expression "{" body "}" of `members` in order, followed by any
// number of `additional` members when given. `at_least_one`: some member of
// the at-least-one group must be present; `exactly_one`: some member of the
// at-most-one group must be present (at most one always holds for that
// group). Without any group flag on any member this is fixed_object_slow.
base::Result<grammar::GrammarExpr> closed_object_body(JsonSchemaLowering& state,
                                                      std::span<const PropertyMember> members,
                                                      std::optional<grammar::GrammarExpr> additional,
                                                      bool at_least_one, bool exactly_one);

// Between `min` and `max` (unbounded when absent) copies of `item` separated
// by JSON_ITEM_SEPARATOR (the members of an object, without the braces):
//   max 0                -> Empty
//   max, min >= 1        -> item (SEP item){min-1, max-1}
//   max, min 0           -> Empty | item (SEP item){0, max-1}
//   no max               -> item, min-1 copies of (SEP item), (SEP item)*;
//                           with min 0 also the Empty alternative first.
// Large minimum counts are written as one counted repetition, never as that
// many copies. REQUIRES: max >= min when max is given (callers check).
grammar::GrammarExpr counted_member_list(grammar::GrammarExpr item, std::uint64_t min,
                                         std::optional<std::uint64_t> max);

// Object body automata over more members than this are kept
// nondeterministic: their subset construction is quadratic in the member
// count (every position's epsilon closure reaches all later ones), and a
// short schema text can list tens of thousands of properties.
inline constexpr std::size_t kMaxDeterminizedObjectMembers = 1024;

// Up to this many copies a counted repetition is written out element by
// element; above it, as one counted Repeat (which the grammar lowering
// builds in a number of rules logarithmic in the count).
inline constexpr std::uint64_t kMaxSpelledOutCopies = 16;

}  // namespace quorvel::json_schema
