// The ordered discriminator form of an anyOf over tagged closed objects.
//
// A frequent and often very large shape of anyOf: every branch is a closed
// object with exactly two required properties; the first holds one fixed
// string naming the branch (the discriminator), the second the branch's
// data (the payload); all branches use the same two names in the same
// order. Instead of a choice of whole objects, the grammar reads the
// discriminator key once, then the discriminator value, which selects the
// branch, then the payload key and that branch's payload:
//
//   {"kind": "a", "data": <payload of the branch whose kind is "a">}
//
//   std::optional<GrammarExpr> e = QUORVEL_TRY(ordered_discriminator(state, branches));
//   // "{" json_anyof_object_body_<n> "}" or nullopt when the shape does not fit
//
// Members must come in this order (discriminator first).
//
// A branch qualifies when it is an object node with no const, enum, not or
// combinators, no array/string/number keywords, a non-empty type list of
// only object, and object keywords with additionalProperties false, no
// maxProperties, patternProperties, propertyNames or dependentRequired,
// minProperties 0, exactly two properties, both required and nothing else
// required; its first property is a one-value string enum with a non-empty
// type list of only string (no const, no other keyword groups, no not or
// combinators; string keywords absent or without maxLength, pattern, format
// and with minLength 0). Every branch must use the first branch's two names,
// and the discriminator values must be pairwise distinct. Fewer than two
// branches or any branch that does not qualify: nullopt, nothing pushed.
//
// Payloads are lowered with lower_value_expr, in branch order. With at least
// kParallelPayloadMinimum branches and no $ref anywhere in the payloads, the
// payloads are cut into min(4, n) consecutive chunks of ceil(n / chunks)
// branches, each lowered in an isolated child lowering (its own name space)
// and merged back in chunk order. The chunking depends only on the branches,
// never on the thread count: the chunks run on `pool` when it has at least
// two threads and one after the other otherwise, with the same rules and
// names either way. Errors: the first failing payload's (in branch order),
// or the merge conflict of merge_isolated; rules pushed before stay.
//
// Profile (QUORVEL_PROFILE_COMPILE or QUORVEL_PROFILE_COMPILE_SUMMARY
// present, at least 32 branches): the lines ordered_discriminator (branches,
// validation_ms, payload_lower_ms, nfa_finalize_ms, elapsed_ms) and
// ordered_discriminator_slowest_payloads (the 20 slowest payloads).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/work_pool.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// Branch count from which payloads without references are lowered in chunks.
inline constexpr std::size_t kParallelPayloadMinimum = 64;
// The most chunks the payloads are cut into.
inline constexpr std::size_t kMaxPayloadChunks = 4;

// One qualified branch: its discriminator value and its payload schema
// (borrowed from the branch).
struct DiscriminatedBranch {
  std::string value;
  const SchemaNode* payload = nullptr;
};

// The qualified branches with the two property names, or nullopt when the
// branches do not all have the discriminated shape (see above). Pure.
struct DiscriminatedBranches {
  std::string discriminator_key;
  std::string payload_key;
  std::vector<DiscriminatedBranch> branches;
};
std::optional<DiscriminatedBranches> discriminated_branches(const std::vector<SchemaNode>& branches);

// The ordered discriminator body, chunks running on the process's compile
// pool (base::compile_pool()) when there is one.
base::Result<std::optional<grammar::GrammarExpr>> ordered_discriminator(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches);

// The same with the pool given (null: the chunks run on the calling thread).
base::Result<std::optional<grammar::GrammarExpr>> ordered_discriminator(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches, base::WorkPool* pool);

}  // namespace quorvel::json_schema
