// $ref inlining of combinator branches.
//
// The object bodies and the allOf merges work on inline object keywords; a
// branch that is a $ref (or an allOf whose members are $refs) would make
// them not applicable. inline_branch_refs replaces such references by their
// targets, rewritten where that exposes a simpler shape:
//   - a target with one object anyOf branch and sibling keywords -> one
//     object node (type [object], the merged keywords) at the target's location;
//   - a target whose allOf holds a choice -> anyOf/oneOf of the distributed
//     branches;
//   - a target that is only an allOf -> the merge_all_of node.
// A target that leads back to its own pointer stays a reference (or its
// distributed form), so recursive schemas stay finite.
//
//   SchemaNode b = QUORVEL_TRY(inline_branch_refs(state, branch));
//
// Errors: pointer normalisation and resolution, the distribution's errors,
// "schema nesting exceeds 256 levels" when rewriting a target leads through
// more than 256 nested inlinings (mutually referring allOf targets), and
// kInlinedReferencesBudgetMessage (CompilationError) when one call would
// inline more than kMaxInlinedReferences references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

inline constexpr std::size_t kMaxInlinedReferences = 4096;
inline constexpr std::string_view kInlinedReferencesBudgetMessage =
    "$ref inlining of combinator branches exceeds 4096 references";

// A $ref: inline_ref_branch; an object with a non-empty allOf: a copy whose
// $ref members are inline_ref_branch'ed (others copied unchanged); anything
// else: a copy.
base::Result<SchemaNode> inline_branch_refs(JsonSchemaLowering& state, const SchemaNode& node);

// The replacement of the $ref node `ref` (pointer text `pointer`).
base::Result<SchemaNode> inline_ref_branch(JsonSchemaLowering& state, std::string_view pointer,
                                           const SchemaNode& ref);

// For a target with a non-empty allOf and no type, const, enum or keyword
// groups: merge_all_of of its inlined allOf members; nullopt otherwise.
base::Result<std::optional<SchemaNode>> merge_ref_target_all_of(JsonSchemaLowering& state,
                                                                const SchemaNode& target);

// For a target with a non-empty allOf whose members distribute over one
// anyOf/oneOf: a node at the target's location with anyOf (or oneOf) of the
// distributed branches; nullopt otherwise.
base::Result<std::optional<SchemaNode>> distribute_ref_target_all_of(JsonSchemaLowering& state,
                                                                     const SchemaNode& target);

}  // namespace quorvel::json_schema
