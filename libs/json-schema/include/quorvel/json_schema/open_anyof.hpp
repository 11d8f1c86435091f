// anyOf over open object schemas: one object body for all alternatives.
//
// json_schema_open_anyof (declared in combinator_lowering.hpp) summarises
// every alternative as an AnyOfObjectBranch (collect_open_anyof_branch) and
// builds one body (json_schema_open_anyof_build). Per branch the members
// come in a fixed order: declared properties in declared order (optional
// ones may be left out), then patternProperties members, then additional
// members; the body reads an object valid for at least one branch in that
// order.
//
//   std::optional<GrammarExpr> e = QUORVEL_TRY(json_schema_open_anyof(state, branches, branches.size()));
//
// Two forms:
//   tagged   every branch has exactly two required properties with the same
//            names, the first a one-value string enum, pairwise distinct,
//            no pattern members and additionalProperties absent: a choice
//            under "json_discriminator_anyof_object_body" followed by any
//            number of additional members;
//   merged   an expression automaton keyed by (branch, position, separator,
//            phase) under "json_anyof_object_body" (at most
//            kMaxAnyOfBodyStates keys, else not applicable).
//
// Not applicable: fewer than two alternatives, a $ref alternative leading
// back to itself, a boolean alternative, more than four $refs in a chain, a
// reference cycle, an object with const, enum, array/string/number keywords,
// anyOf or oneOf, a type other than object, no object keywords, allOf next
// to own properties/required/patternProperties/additionalProperties, a
// failed allOf merge, or too many keys. With an alternative without a type
// keyword the result also accepts arrays, strings, numbers, booleans, null.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/anyof_branch_support.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// The summary of one alternative (nullopt: not applicable). `followed` holds
// the normalised pointers being followed and is restored before returning.
base::Result<std::optional<AnyOfObjectBranch>> collect_open_anyof_branch(JsonSchemaLowering& state,
                                                                        const SchemaNode& node, std::size_t depth,
                                                                        std::set<std::string>& followed);

// The body of the summaries (see the file comment); nullopt when not applicable.
base::Result<std::optional<grammar::GrammarExpr>> json_schema_open_anyof_build(
    JsonSchemaLowering& state, std::span<const AnyOfObjectBranch> branches, bool implicit_type);

}  // namespace quorvel::json_schema
