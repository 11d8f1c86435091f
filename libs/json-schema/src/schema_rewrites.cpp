// Schema rewrites and predicates. Each works on the top level of its nodes
// except schema_contains_ref and declares_object_type, which walk nested
// nodes with an explicit work list.
#include "quorvel/json_schema/schema_rewrites.hpp"

#include <utility>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/schema_equality.hpp"

namespace quorvel::json_schema {
namespace {

bool type_only(const SchemaObject& o, JsonType t) {
  if (!o.type.has_value()) return false;
  for (const JsonType x : *o.type) {
    if (x != t) return false;
  }
  return true;
}

bool no_combinators(const SchemaObject& o) {
  return o.any_of.empty() && o.one_of.empty() && o.all_of.empty();
}

bool no_groups(const SchemaObject& o) {
  return !o.object && !o.array && !o.string && !o.number;
}

// The single string of an enum of exactly one string value.
const std::string* single_enum_string(const SchemaObject& o) {
  if (!o.enum_values.has_value() || o.enum_values->size() != 1) return nullptr;
  return o.enum_values->front().as_string();
}

}  // namespace

std::vector<SchemaNode> distribute_all_of_any_of(std::span<const SchemaNode> members,
                                                 std::size_t index,
                                                 std::span<const SchemaNode> branches) {
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (const SchemaNode& branch : branches) {
    SchemaObject obj;
    obj.all_of.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      obj.all_of.push_back(i == index ? branch : members[i]);
    }
    out.push_back(SchemaNode::new_object(std::string(kDistributedAllOfAnyOfLocation), std::move(obj)));
  }
  return out;
}

std::vector<SchemaNode> collapse_single_branch_combinators(std::span<const SchemaNode> branches) {
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (const SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    if (o != nullptr && (!o->type.has_value() || type_only(*o, JsonType::kObject)) &&
        !o->const_value && !o->enum_values && no_groups(*o) && o->all_of.empty() &&
        (o->any_of.empty() != o->one_of.empty())) {
      const std::vector<SchemaNode>& list = o->any_of.empty() ? o->one_of : o->any_of;
      if (list.size() == 1) {
        out.push_back(list.front());
        continue;
      }
    }
    out.push_back(branch);
  }
  return out;
}

std::vector<SchemaNode> prune_branches_by_allowed_types(std::span<const SchemaNode> branches,
                                                        const std::set<JsonType>& allowed) {
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (const SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    if (o != nullptr && !o->type && !o->const_value && !o->enum_values && no_combinators(*o)) {
      const int groups = (o->object ? 1 : 0) + (o->array ? 1 : 0) + (o->string ? 1 : 0) +
                         (o->number ? 1 : 0);
      if (groups == 1) {
        bool keep = false;
        if (o->object) keep = allowed.contains(JsonType::kObject);
        if (o->array) keep = allowed.contains(JsonType::kArray);
        if (o->string) keep = allowed.contains(JsonType::kString);
        if (o->number) {
          keep = allowed.contains(JsonType::kNumber) || allowed.contains(JsonType::kInteger);
        }
        if (!keep) continue;
      }
    }
    out.push_back(branch);
  }
  return out;
}

SchemaNode adopt_numeric_parent_type(const SchemaNode& typed, const SchemaNode& other) {
  const SchemaObject* t = typed.object_if();
  const SchemaObject* o = other.object_if();
  if (t != nullptr && o != nullptr && t->type.has_value() && t->type->size() == 1 &&
      (t->type->front() == JsonType::kNumber || t->type->front() == JsonType::kInteger) &&
      !o->type && o->number && !o->const_value && !o->enum_values && !o->object && !o->array &&
      !o->string && no_combinators(*o)) {
    SchemaNode copy = other;
    copy.mutable_object().type = std::vector<JsonType>{t->type->front()};
    return copy;
  }
  return other;
}

SchemaNode all_of_pair_node(const SchemaNode& first, const SchemaNode& second) {
  SchemaObject obj;
  obj.all_of.reserve(2);
  obj.all_of.push_back(first);
  obj.all_of.push_back(second);
  return SchemaNode::new_object(std::string(kMergedAllOfPropertyLocation), std::move(obj));
}

SchemaNode merge_property_schema(const SchemaNode& current, const SchemaNode& pattern_schema) {
  return all_of_pair_node(current, adopt_numeric_parent_type(current, pattern_schema));
}

std::optional<std::string> property_identity_key(const SchemaNode& node) {
  if (const std::string* target = node.ref_target_if()) return "ref:" + *target;
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return std::nullopt;
  const std::string* s = single_enum_string(*o);
  if (s == nullptr || o->const_value || !no_groups(*o) || o->not_schema || !no_combinators(*o)) {
    return std::nullopt;
  }
  if (o->type.has_value() && !type_only(*o, JsonType::kString)) return std::nullopt;
  return "string:" + base::json_string_literal(*s);
}

std::optional<std::string> discriminator_string(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return std::nullopt;
  const std::string* s = single_enum_string(*o);
  if (s == nullptr || o->const_value || o->object || o->array || o->number || o->not_schema ||
      !no_combinators(*o)) {
    return std::nullopt;
  }
  if (o->string && (o->string->max_length || o->string->pattern || o->string->format ||
                    o->string->min_length != 0)) {
    return std::nullopt;
  }
  if (!o->type.has_value() || o->type->empty() || !type_only(*o, JsonType::kString)) {
    return std::nullopt;
  }
  return *s;
}

bool schemas_equal(const SchemaNode& a, const SchemaNode& b) {
  return schema_nodes_equivalent(a, b);
}

bool declares_object_type(std::span<const SchemaNode> nodes) {
  std::vector<const SchemaNode*> work;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) work.push_back(&*it);
  while (!work.empty()) {
    const SchemaNode* n = work.back();
    work.pop_back();
    const SchemaObject* o = n->object_if();
    if (o == nullptr) continue;
    if (o->type.has_value() && type_only(*o, JsonType::kObject)) return true;
    for (auto it = o->all_of.rbegin(); it != o->all_of.rend(); ++it) work.push_back(&*it);
  }
  return false;
}

bool schema_contains_ref(const SchemaNode& node) {
  std::vector<const SchemaNode*> work{&node};
  while (!work.empty()) {
    const SchemaNode* n = work.back();
    work.pop_back();
    if (n->is_ref()) return true;
    const SchemaObject* o = n->object_if();
    if (o == nullptr) continue;
    for_each_child_node(*o, [&work](const SchemaNode& child) { work.push_back(&child); });
  }
  return false;
}

grammar::GrammarExpr intersect_all(grammar::GrammarExpr start,
                                   std::vector<grammar::GrammarExpr> items) {
  for (grammar::GrammarExpr& item : items) {
    start = grammar::GrammarExpr::intersect(std::move(start), std::move(item));
  }
  return start;
}

}  // namespace quorvel::json_schema
