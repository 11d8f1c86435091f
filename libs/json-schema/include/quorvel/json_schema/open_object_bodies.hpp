// Open object bodies as plain rules: fixed properties in their listed order,
// then any number of additional members.
//
// For large open objects an expression automaton over all fixed properties
// and the additional member would be costly to determinize, so these builders
// write the body as ordinary grammar rules instead:
//
//   P_k  json_open_object_prefix_<n>        a non-empty member list ending
//                                           with fixed property k
//   F    json_open_object_free_nonempty_<n> one or more additional members,
//                                           separated by JSON_ITEM_SEPARATOR
//
// open_object_body (no required property among them; used for open objects
// with at least 16 properties):
//   "{" ( empty | F | P_i | P_i SEP F  for every i after which only optional
//         properties follow ) "}"
// open_object_body_with_required_prefix (the first r properties required, the
// rest optional):
//   R = pair(0) later(1) .. later(r-1)
//   "{" ( R | R SEP ( F | P_i | P_i SEP F ) ) "}"    (P over the optional rest)
//
// The number of alternatives grows with the square of the number of fixed
// properties; no automaton is determinized. Each call pushes m prefix rules
// (m the number of properties it builds prefixes over) and then F, with
// push_value_rule, in that order. Neither builder fails.
#pragma once

#include <cstddef>
#include <span>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"

namespace quorvel::json_schema {

// The object expression of `members` (read: first, later, required) followed
// by any number of `additional` members. Prefix rules honour the required
// flags (a required property cannot be skipped); the body always offers the
// empty member list and F alone.
grammar::GrammarExpr open_object_body(JsonSchemaLowering& state,
                                      std::span<const PropertyMember> members,
                                      grammar::GrammarExpr additional);

// The object expression of an open object whose first `required_prefix`
// members are required and all others optional.
// REQUIRES: 1 <= required_prefix <= members.size() (fatal otherwise).
grammar::GrammarExpr open_object_body_with_required_prefix(JsonSchemaLowering& state,
                                                           std::span<const PropertyMember> members,
                                                           std::size_t required_prefix,
                                                           grammar::GrammarExpr additional);

}  // namespace quorvel::json_schema
