// anyOf over closed objects: one object body instead of a choice of objects.
//
// json_schema_closed_anyof applies when every alternative is (after
// following up to four $refs) an object schema with additionalProperties
// false, no patternProperties and every required name declared, with no
// const, enum, array/string/number keywords, anyOf or oneOf and a type
// absent or only object (an allOf is merged; `not` is not looked at). It
// first offers the alternatives to ordered_discriminator, then builds
// anyof_object_body over the property lists.
//
//   std::optional<GrammarExpr> e = QUORVEL_TRY(json_schema_closed_anyof(state, branches, true));
//
// nullopt (not applicable): fewer than two alternatives, an alternative that
// leads back to its own $ref, any alternative outside the shape above, or the
// body builder's own nullopt. Errors: reference resolution, value lowering,
// the builders' (kAnyOfBodyBudgetMessage among them).
//
// An alternative without a type keyword also admits non-object values; unless
// `objects_only` is set, the body then also accepts json_array, JSON_STRING,
// JSON_NUMBER, JSON_BOOL and JSON_NULL.
//
// Profile (at least 32 alternatives and QUORVEL_PROFILE_COMPILE or
// QUORVEL_PROFILE_COMPILE_SUMMARY present): the json_schema_closed_anyof line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/anyof_branch_support.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

base::Result<std::optional<grammar::GrammarExpr>> json_schema_closed_anyof(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches, bool objects_only);

// The property list and implicit-type flag of one closed alternative, or
// nullopt. `followed` holds the normalised pointers being followed (restored
// before returning); `depth` counts the $refs followed so far.
base::Result<std::optional<std::pair<std::vector<AnyOfBranchProperty>, bool>>> collect_closed_anyof_branch(
    JsonSchemaLowering& state, const SchemaNode& node, std::size_t depth, std::set<std::string>& followed);

// The object keywords of allOf members (inline objects or $refs resolved
// once) folded with merge_object_keywords, or nullopt when a member is not an
// object node without const, enum and combinators, with a type absent or
// only object and object keywords.
base::Result<std::optional<ObjectKeywords>> merge_closed_all_of(JsonSchemaLowering& state,
                                                                const std::vector<SchemaNode>& members);

// For an inline object whose only keyword is a non-empty allOf: merge_all_of
// of its members; nullopt otherwise.
std::optional<SchemaNode> merge_bare_all_of_node(const SchemaNode& node);

}  // namespace quorvel::json_schema
