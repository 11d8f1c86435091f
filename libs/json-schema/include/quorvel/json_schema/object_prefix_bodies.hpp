// Three object bodies for particular object schemas, each returning the whole
// object value "{" body "}":
//
//   closed_object_prefix_body   a closed object with ordered members, as a
//                               chain of prefix rules json_closed_object_prefix_<n>
//                               (P_k: a non-empty member list ending with
//                               member k), so that no member expression is
//                               repeated across alternatives (used when some
//                               member is a long bounded string);
//   pattern_map_body            an object whose only content is one
//                               patternProperties entry whose schema is an
//                               anyOf, with optional min/maxProperties
//                               (rules json_pattern_map_pair, _list, _body);
//   closed_pattern_object_body  a closed object with its declared members in
//                               order followed by any number of pattern
//                               members, as an expression automaton
//                               (rule json_closed_object_body_<n>).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// Members in order, optional ones skippable. Pushes one prefix rule per
// member (push_value_rule). Never fails.
grammar::GrammarExpr closed_object_prefix_body(JsonSchemaLowering& state,
                                               std::span<const PropertyMember> members);

// nullopt (not applicable) unless: no required names and no properties,
// exactly one patternProperties entry, additionalProperties false, and the
// entry's schema an inline object with an anyOf of at least two schemas and
// no const, enum, type, keyword group, oneOf or allOf. Errors of the nested
// anyOf lowering and of the key colon are returned unchanged.
base::Result<std::optional<grammar::GrammarExpr>> pattern_map_body(JsonSchemaLowering& state,
                                                                   const ObjectKeywords& keywords);

// Declared `members` in order, then any number of `pattern_members` (each a
// key-colon and value sequence, or a choice of such). Errors never arise for
// well-formed member expressions; the Result is the lowering's channel.
base::Result<grammar::GrammarExpr> closed_pattern_object_body(
    JsonSchemaLowering& state, std::span<const PropertyMember> members,
    std::vector<grammar::GrammarExpr> pattern_members);

}  // namespace quorvel::json_schema
