#include "quorvel/json_schema/all_of_distribution.hpp"

#include <map>
#include <string>
#include <utility>

#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_equality.hpp"

namespace quorvel::json_schema {
namespace {

constexpr std::uint32_t kMaxRefHops = 4;

bool type_absent_or_object_only(const SchemaObject& o) {
  return !o.type.has_value() || (o.type->size() == 1 && o.type->front() == JsonType::kObject);
}

SchemaNode object_node(std::string location, ObjectKeywords keywords) {
  SchemaObject o;
  o.type = std::vector<JsonType>{JsonType::kObject};
  o.object = std::move(keywords);
  return SchemaNode::new_object(std::move(location), std::move(o));
}

bool is_pure_choice_branch(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return false;
  if (o->const_value.has_value() || o->enum_values.has_value() || o->object.has_value() ||
      o->array.has_value() || o->string.has_value() || o->number.has_value() ||
      !o->all_of.empty() || !type_absent_or_object_only(*o)) {
    return false;
  }
  return o->any_of.empty() != o->one_of.empty();
}

SchemaNode all_of_node(std::string location, std::vector<SchemaNode> branches) {
  SchemaObject o;
  o.all_of = std::move(branches);
  return SchemaNode::new_object(std::move(location), std::move(o));
}

}  // namespace

std::optional<SchemaNode> object_view(const SchemaNode& node) {
  if (node.is_true()) return object_node(node.location, ObjectKeywords{});
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return std::nullopt;
  if (o->const_value.has_value() || o->enum_values.has_value() || !type_absent_or_object_only(*o)) {
    return std::nullopt;
  }
  const bool no_combinators = o->any_of.empty() && o->one_of.empty() && o->all_of.empty();
  if (no_combinators && o->object.has_value()) return object_node(node.location, *o->object);
  const bool nothing_else = !o->object.has_value() && !o->array.has_value() &&
                            !o->string.has_value() && !o->number.has_value() &&
                            !o->not_schema.has_value() && o->any_of.empty() && o->one_of.empty();
  if (nothing_else && !o->all_of.empty()) return merge_all_of(o->all_of);
  if (nothing_else && o->all_of.empty()) return object_node(node.location, ObjectKeywords{});
  return std::nullopt;
}

bool object_views_compatible(const std::vector<SchemaNode>& nodes) {
  std::vector<SchemaNode> views;
  views.reserve(nodes.size());
  for (const SchemaNode& n : nodes) {
    std::optional<SchemaNode> v = object_view(n);
    if (!v.has_value()) return false;
    views.push_back(std::move(*v));
  }
  const ObjectKeywords* first = nullptr;
  std::map<std::string, const SchemaNode*> declared;
  for (const SchemaNode& v : views) {
    const SchemaObject* o = v.object_if();
    if (o == nullptr || !o->object.has_value()) {
      // A merge that proved the branches contradictory (a False node) has no
      // keywords to agree on.
      return false;
    }
    const ObjectKeywords& k = *o->object;
    if (first == nullptr) {
      first = &k;
    } else {
      const AdditionalProperties& a = first->additional_properties;
      const AdditionalProperties& b = k.additional_properties;
      if (a.kind() != b.kind()) return false;
      if (a.is_schema() && !schema_nodes_equivalent(*a.schema_if(), *b.schema_if())) return false;
    }
    for (const SchemaProperty& p : k.properties) {
      auto [it, fresh] = declared.emplace(p.name, &p.schema);
      if (!fresh && !schema_nodes_equivalent(*it->second, p.schema)) return false;
    }
  }
  return true;
}

std::optional<NestedObjectChoice> nested_object_choice(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->object.has_value()) return std::nullopt;
  const ObjectKeywords& k = *o->object;
  if (!k.pattern_properties.empty() || !k.dependent_required.empty() || k.property_names.has_value()) {
    return std::nullopt;
  }
  if (o->const_value.has_value() || o->enum_values.has_value() || o->array.has_value() ||
      o->string.has_value() || o->number.has_value() || o->not_schema.has_value() ||
      !o->all_of.empty() || !type_absent_or_object_only(*o)) {
    return std::nullopt;
  }
  if (o->any_of.empty() == o->one_of.empty()) return std::nullopt;
  SchemaObject sibling;
  sibling.type = o->type;
  sibling.object = k;
  NestedObjectChoice out;
  out.sibling = SchemaNode::new_object("<nested-object-choice-sibling>", std::move(sibling));
  out.from_one_of = !o->one_of.empty();
  out.alternatives = out.from_one_of ? o->one_of : o->any_of;
  return out;
}

std::vector<SchemaNode> distribute_choice_alternatives(const std::vector<SchemaNode>& alternatives,
                                                       const std::vector<SchemaNode>& all_of,
                                                       std::size_t position) {
  std::vector<SchemaNode> out;
  out.reserve(alternatives.size());
  for (const SchemaNode& alt : alternatives) {
    std::vector<SchemaNode> branches = all_of;
    if (position < branches.size()) branches[position] = alt;
    out.push_back(all_of_node("<distributed-allOf-anyOf>", std::move(branches)));
  }
  return out;
}

base::Result<bool> is_object_like_node(JsonSchemaLowering& state, const SchemaNode& node,
                                       std::uint32_t hops) {
  if (object_view(node).has_value()) return true;
  if (const std::string* ref = node.ref_target_if(); ref != nullptr && hops < kMaxRefHops) {
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(*ref));
    return is_object_like_node(state, *target, hops + 1);
  }
  return false;
}

base::Result<std::optional<SchemaNode>> resolve_object_like_node(JsonSchemaLowering& state,
                                                                 const SchemaNode& node,
                                                                 std::uint32_t hops) {
  if (object_view(node).has_value()) return std::optional<SchemaNode>(node);
  if (const std::string* ref = node.ref_target_if(); ref != nullptr && hops < kMaxRefHops) {
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(*ref));
    return resolve_object_like_node(state, *target, hops + 1);
  }
  return std::optional<SchemaNode>();
}

base::Result<std::optional<DistributedChoice>> distribute_all_of_over_choice(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of) {
  using Out = std::optional<DistributedChoice>;
  std::optional<std::size_t> position;
  bool from_one_of = false;
  std::vector<SchemaNode> resolved;
  for (std::size_t i = 0; i < all_of.size(); ++i) {
    const SchemaNode& branch = all_of[i];
    if (is_pure_choice_branch(branch)) {
      if (position.has_value()) return Out();
      position = i;
      const SchemaObject& o = branch.object();
      from_one_of = !o.one_of.empty();
      for (const SchemaNode& alt : from_one_of ? o.one_of : o.any_of) {
        std::optional<SchemaNode> r = QUORVEL_TRY(resolve_object_like_node(state, alt));
        if (!r.has_value()) return Out();
        resolved.push_back(std::move(*r));
      }
      continue;
    }
    if (!QUORVEL_TRY(is_object_like_node(state, branch))) return Out();
  }
  if (!position.has_value()) return Out();
  DistributedChoice d;
  d.from_one_of = from_one_of;
  d.alternatives = distribute_choice_alternatives(resolved, all_of, *position);
  return Out(std::move(d));
}

base::Result<std::optional<DistributedChoice>> distribute_all_of_over_nested_object_choice(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& all_of) {
  using Out = std::optional<DistributedChoice>;
  std::optional<std::size_t> position;
  std::optional<NestedObjectChoice> choice;
  for (std::size_t i = 0; i < all_of.size(); ++i) {
    std::optional<NestedObjectChoice> split = nested_object_choice(all_of[i]);
    if (split.has_value()) {
      if (position.has_value()) return Out();
      position = i;
      choice = std::move(split);
      continue;
    }
    if (!QUORVEL_TRY(is_object_like_node(state, all_of[i]))) return Out();
  }
  if (!position.has_value()) return Out();
  std::vector<SchemaNode> others;
  for (std::size_t i = 0; i < all_of.size(); ++i) {
    if (i == *position) continue;
    std::optional<SchemaNode> r = QUORVEL_TRY(resolve_object_like_node(state, all_of[i]));
    if (!r.has_value()) return Out();
    others.push_back(std::move(*r));
  }
  DistributedChoice d;
  d.from_one_of = choice->from_one_of;
  for (const SchemaNode& alt : choice->alternatives) {
    std::optional<SchemaNode> r = QUORVEL_TRY(resolve_object_like_node(state, alt));
    if (!r.has_value()) return Out();
    std::vector<SchemaNode> candidates = others;
    candidates.push_back(choice->sibling);
    candidates.push_back(std::move(*r));
    if (!object_views_compatible(candidates)) return Out();
    if (!merge_all_of(candidates).has_value()) return Out();
    d.alternatives.push_back(all_of_node("<distributed-allOf-nested-object-choice>", std::move(candidates)));
  }
  return Out(std::move(d));
}

}  // namespace quorvel::json_schema
