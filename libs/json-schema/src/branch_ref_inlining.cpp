#include "quorvel/json_schema/branch_ref_inlining.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/all_of_distribution.hpp"
#include "quorvel/json_schema/anyof_branch_support.hpp"
#include "quorvel/json_schema/anyof_lowering.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

bool has_siblings(const SchemaObject& o) {
  return o.type.has_value() || o.const_value.has_value() || o.enum_values.has_value() || o.object ||
         o.array || o.string || o.number;
}

// The depth counts nested inlinings: every rewrite of a target may inline the
// references of its allOf members, whose targets may do the same.
base::Result<SchemaNode> inline_node(JsonSchemaLowering& state, const SchemaNode& node, std::uint32_t depth, std::size_t& work);
base::Result<SchemaNode> inline_ref(JsonSchemaLowering& state, std::string_view pointer, const SchemaNode& ref,
                                    std::uint32_t depth, std::size_t& work);

base::Result<std::optional<SchemaNode>> distribute_target(JsonSchemaLowering& state, const SchemaNode& target,
                                                          std::uint32_t depth, std::size_t& work) {
  const SchemaObject* o = target.object_if();
  if (o == nullptr || o->all_of.empty()) return std::optional<SchemaNode>();
  std::vector<SchemaNode> members;
  members.reserve(o->all_of.size() + 1);
  for (const SchemaNode& m : o->all_of) members.push_back(QUORVEL_TRY(inline_node(state, m, depth + 1, work)));
  if (has_siblings(*o)) {
    SchemaNode siblings = SchemaNode::new_object("<allOf-siblings>", o->combinator_siblings());
    members.push_back(QUORVEL_TRY(inline_node(state, siblings, depth + 1, work)));
  }
  members = collapse_single_branch_combinators(flatten_all_of_branches(std::move(members)));
  std::optional<DistributedChoice> d = QUORVEL_TRY(distribute_all_of_combinator(state, members));
  if (!d.has_value()) return std::optional<SchemaNode>();
  std::vector<SchemaNode> branches = merge_all_of_only_branches(d->alternatives);
  SchemaObject record;
  if (d->from_one_of) {
    record.one_of = std::move(branches);
  } else {
    record.any_of = std::move(branches);
  }
  return std::optional<SchemaNode>(SchemaNode::new_object(target.location, std::move(record)));
}

base::Result<std::optional<SchemaNode>> merge_target(JsonSchemaLowering& state, const SchemaNode& target,
                                                     std::uint32_t depth, std::size_t& work) {
  const SchemaObject* o = target.object_if();
  if (o == nullptr || o->all_of.empty() || has_siblings(*o)) return std::optional<SchemaNode>();
  SchemaNode inlined = QUORVEL_TRY(inline_node(state, target, depth + 1, work));
  return merge_all_of(inlined.object().all_of);
}

base::Result<SchemaNode> inline_ref(JsonSchemaLowering& state, std::string_view pointer, const SchemaNode& ref,
                                    std::uint32_t depth, std::size_t& work) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  if (++work > kMaxInlinedReferences) return base::CompilationError(std::string(kInlinedReferencesBudgetMessage));
  std::string normalized = QUORVEL_TRY(validate_local_ref(pointer));
  const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(pointer));
  std::set<std::string> visited;
  if (QUORVEL_TRY(schema_reaches_ref(state, *target, normalized, visited))) {
    if (std::optional<SchemaNode> d = QUORVEL_TRY(distribute_target(state, *target, depth, work))) return std::move(*d);
    return ref;
  }
  if (const SchemaObject* o = target->object_if()) {
    if (std::optional<ObjectKeywords> k = QUORVEL_TRY(merge_single_anyof_with_siblings(state, *o))) {
      SchemaObject record;
      record.type = std::vector<JsonType>{JsonType::kObject};
      record.object = std::move(*k);
      return SchemaNode::new_object(target->location, std::move(record));
    }
  }
  if (std::optional<SchemaNode> d = QUORVEL_TRY(distribute_target(state, *target, depth, work))) return std::move(*d);
  if (std::optional<SchemaNode> m = QUORVEL_TRY(merge_target(state, *target, depth, work))) return std::move(*m);
  return *target;
}

base::Result<SchemaNode> inline_node(JsonSchemaLowering& state, const SchemaNode& node, std::uint32_t depth, std::size_t& work) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  if (node.is_ref()) return inline_ref(state, node.ref_target(), node, depth, work);
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->all_of.empty()) return node;
  SchemaNode copy = node;
  for (SchemaNode& m : copy.mutable_object().all_of) {
    if (m.is_ref()) m = QUORVEL_TRY(inline_ref(state, m.ref_target(), m, depth + 1, work));
  }
  return copy;
}

}  // namespace

base::Result<SchemaNode> inline_branch_refs(JsonSchemaLowering& state, const SchemaNode& node) {
  std::size_t work = 0;
  return inline_node(state, node, 1, work);
}

base::Result<SchemaNode> inline_ref_branch(JsonSchemaLowering& state, std::string_view pointer,
                                           const SchemaNode& ref) {
  std::size_t work = 0;
  return inline_ref(state, pointer, ref, 1, work);
}

base::Result<std::optional<SchemaNode>> merge_ref_target_all_of(JsonSchemaLowering& state,
                                                                const SchemaNode& target) {
  std::size_t work = 0;
  return merge_target(state, target, 1, work);
}

base::Result<std::optional<SchemaNode>> distribute_ref_target_all_of(JsonSchemaLowering& state,
                                                                     const SchemaNode& target) {
  std::size_t work = 0;
  return distribute_target(state, target, 1, work);
}

}  // namespace quorvel::json_schema
