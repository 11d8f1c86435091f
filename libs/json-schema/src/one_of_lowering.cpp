// The oneOf lowering. A choice cannot express that exactly one branch
// matches; where a $ref branch sits beside primitive inline branches the
// lowering proves the branches disjoint (or refuses the schema), and
// otherwise the branches become a choice.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/all_of_distribution.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/discriminated_objects.hpp"
#include "quorvel/json_schema/object_schema.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

bool all_entries(const std::vector<JsonType>& types, JsonType t) {
  for (JsonType e : types) {
    if (e != t) return false;
  }
  return true;
}

bool value_has_kind(const base::JsonValue& v, PrimitiveKind kind) {
  switch (kind) {
    case PrimitiveKind::kBoolean: return v.is_bool();
    case PrimitiveKind::kString: return v.is_string();
    case PrimitiveKind::kNumber: return v.is_number();
    case PrimitiveKind::kInteger: return v.is_number() && !v.as_number()->is_f64();
    default: return false;
  }
}

bool type_list_holds(const std::vector<JsonType>& types, PrimitiveKind kind) {
  for (JsonType e : types) {
    switch (kind) {
      case PrimitiveKind::kBoolean:
        if (e == JsonType::kBoolean) return true;
        break;
      case PrimitiveKind::kString:
        if (e == JsonType::kString) return true;
        break;
      case PrimitiveKind::kNumber:
      case PrimitiveKind::kInteger:
        if (e == JsonType::kNumber || e == JsonType::kInteger) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

base::Result<bool> excludes_at(JsonSchemaLowering& state, const SchemaNode& node,
                               PrimitiveKind kind, std::set<std::string>& visited,
                               std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  if (node.is_true()) return false;
  if (node.is_false()) return true;
  if (const std::string* target = node.ref_target_if()) {
    if (visited.contains(*target)) return false;
    visited.insert(*target);
    const SchemaNode* resolved = QUORVEL_TRY(state.resolve_ref(*target));
    base::Result<bool> r = excludes_at(state, *resolved, kind, visited, depth + 1);
    visited.erase(*target);
    return r;
  }
  const SchemaObject& o = node.object();
  if (o.const_value) return !value_has_kind(*o.const_value, kind);
  if (o.enum_values) {
    bool any = false;
    for (const base::JsonValue& v : *o.enum_values) any = any || value_has_kind(v, kind);
    if (!any) return true;
  }
  if (o.type) return !type_list_holds(*o.type, kind);
  for (const SchemaNode& m : o.all_of) {
    if (QUORVEL_TRY(excludes_at(state, m, kind, visited, depth + 1))) return true;
  }
  const std::vector<SchemaNode>* list =
      !o.any_of.empty() ? &o.any_of : (!o.one_of.empty() ? &o.one_of : nullptr);
  if (list == nullptr) return false;
  for (const SchemaNode& m : *list) {
    if (!QUORVEL_TRY(excludes_at(state, m, kind, visited, depth + 1))) return false;
  }
  return true;
}

bool kinds_conflict(PrimitiveKind a, PrimitiveKind b) {
  auto numeric = [](PrimitiveKind k) {
    return k == PrimitiveKind::kNumber || k == PrimitiveKind::kInteger;
  };
  if (numeric(a)) return numeric(b);
  return a == b;
}

// Step 1: with a $ref among two or more branches, the primitive inline
// branches must be disjoint from every $ref target and from each other.
base::Result<void> check_primitive_ref_branches(JsonSchemaLowering& state,
                                                const std::vector<SchemaNode>& branches) {
  if (branches.size() < 2) return {};
  bool any_ref = false;
  for (const SchemaNode& b : branches) any_ref = any_ref || b.is_ref();
  if (!any_ref) return {};
  std::vector<std::pair<PrimitiveKind, const SchemaNode*>> kinds;
  for (const SchemaNode& b : branches) {
    if (b.is_ref()) continue;
    const PrimitiveKind k = one_of_branch_kind(b);
    if (k == PrimitiveKind::kNotApplicable) return {};
    if (k == PrimitiveKind::kArray || k == PrimitiveKind::kObject || k == PrimitiveKind::kNull) {
      continue;
    }
    kinds.emplace_back(k, &b);
  }
  if (kinds.empty()) return {};
  for (const SchemaNode& b : branches) {
    if (!b.is_ref()) continue;
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(b.ref_target()));
    for (const auto& [k, unused] : kinds) {
      std::set<std::string> visited;
      if (!QUORVEL_TRY(excludes_at(state, *target, k, visited, 0))) {
        return base::GrammarParseError(b.location + ": " + std::string(kOneOfRefDisjointMessage));
      }
    }
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    for (std::size_t j = i + 1; j < kinds.size(); ++j) {
      if (kinds_conflict(kinds[i].first, kinds[j].first)) {
        return base::GrammarParseError(kinds[j].second->location + ": " +
                                       std::string(kOneOfPairwiseDisjointMessage));
      }
    }
  }
  return {};
}

bool only_object_type(const SchemaObject& o) {
  return !o.type || all_entries(*o.type, JsonType::kObject);
}

// Follows $ref nodes to the first other node; a pointer met twice (a chain
// that returns to itself) gives null.
base::Result<const SchemaNode*> follow_refs(JsonSchemaLowering& state, const SchemaNode& node) {
  const SchemaNode* n = &node;
  std::set<std::string> seen;
  while (const std::string* target = n->ref_target_if()) {
    if (!seen.insert(*target).second || seen.size() > kMaxSchemaNesting) {
      return static_cast<const SchemaNode*>(nullptr);
    }
    n = QUORVEL_TRY(state.resolve_ref(*target));
  }
  return n;
}

}  // namespace

base::Result<std::optional<ObjectKeywords>> merge_one_of_object_variants(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches) {
  using Out = std::optional<ObjectKeywords>;
  if (branches.size() < 2) return Out();
  std::vector<ObjectKeywords> sets;
  for (const SchemaNode& branch : branches) {
    const SchemaNode* n = QUORVEL_TRY(follow_refs(state, branch));
    const SchemaObject* o = n == nullptr ? nullptr : n->object_if();
    if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
        o->not_schema || !o->any_of.empty() || !o->one_of.empty() || !only_object_type(*o)) {
      return Out();
    }
    std::optional<ObjectKeywords> k;
    if (!o->all_of.empty()) {
      if (o->object) return Out();
      k = merge_object_keyword_groups(o->all_of);
    } else if (o->object) {
      k = *o->object;
    }
    if (!k || !is_simple_object_keywords(*k)) return Out();
    sets.push_back(std::move(*k));
  }
  auto merged = merge_same_shape_objects(sets, /*by_constant=*/true);
  if (!merged || merged->second != 1) return Out();
  return Out(std::move(merged->first));
}

base::Result<std::optional<ObjectKeywords>> merge_one_of_all_of_variants(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches) {
  std::vector<SchemaNode> list;
  list.reserve(branches.size());
  for (const SchemaNode& b : branches) {
    const SchemaObject* o = b.object_if();
    if (o != nullptr && !o->all_of.empty() && o->combinator_siblings().is_empty() &&
        o->any_of.empty() && o->one_of.empty() && !o->not_schema) {
      if (std::optional<SchemaNode> m = merge_all_of(o->all_of)) {
        list.push_back(std::move(*m));
        continue;
      }
    }
    list.push_back(b);
  }
  if (std::optional<ObjectKeywords> k = merge_discriminated_objects(list)) return k;
  return merge_one_of_object_variants(state, list);
}

namespace {

// The variant rewrite: branches that are each allOf [common part, tagged
// variant] with one common part and distinct tags become variant nodes.
base::Result<std::optional<std::vector<SchemaNode>>> one_of_object_variants(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches) {
  using Out = std::optional<std::vector<SchemaNode>>;
  if (branches.size() < 2) return Out();
  std::optional<SchemaNode> common;
  std::optional<std::string> tag_name;
  std::vector<std::string> values;
  std::vector<SchemaNode> variants;
  for (const SchemaNode& branch : branches) {
    const SchemaNode* n = &branch;
    std::uint32_t hops = 0;
    std::optional<std::pair<SchemaNode, SchemaNode>> parts;
    while (!parts) {
      while (const std::string* target = n->ref_target_if()) {
        if (hops == 4) return Out();
        n = QUORVEL_TRY(state.resolve_ref(*target));
        ++hops;
      }
      const SchemaObject* o = n->object_if();
      if (o == nullptr || o->const_value || o->enum_values || o->object || o->array || o->string ||
          o->number || !o->any_of.empty() || !o->one_of.empty() || o->not_schema ||
          !only_object_type(*o) || o->all_of.size() != 2) {
        return Out();
      }
      if (is_plain_object_type(o->all_of[0])) {
        n = &o->all_of[1];
      } else if (is_plain_object_type(o->all_of[1])) {
        n = &o->all_of[0];
      } else {
        parts = std::pair(o->all_of[0], o->all_of[1]);
      }
    }
    std::optional<SchemaNode> c = QUORVEL_TRY(resolve_object_like_node(state, parts->first));
    std::optional<SchemaNode> v = QUORVEL_TRY(resolve_object_like_node(state, parts->second));
    if (!c || !v) return Out();
    const SchemaObject* vo = v->object_if();
    if (vo == nullptr || !vo->object || vo->const_value || vo->enum_values ||
        !vo->any_of.empty() || !vo->one_of.empty() || !vo->all_of.empty() || !only_object_type(*vo)) {
      return Out();
    }
    auto d = discriminator_property(*vo->object);
    if (!d) return Out();
    if (!common) {
      common = *c;
      tag_name = d->first;
    } else if (!schema_nodes_equivalent(*common, *c) || *tag_name != d->first) {
      return Out();
    }
    values.push_back(d->second);
    SchemaObject pair;
    pair.all_of.push_back(std::move(*c));
    pair.all_of.push_back(std::move(*v));
    variants.push_back(SchemaNode::new_object(std::string(kOneOfObjectVariantLocation), std::move(pair)));
  }
  if (!all_distinct(values)) return Out();
  return Out(std::move(variants));
}

}  // namespace

PrimitiveKind one_of_branch_kind(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return PrimitiveKind::kNotApplicable;
  if (!o->object && !o->array && o->any_of.empty() && o->one_of.empty() && o->all_of.empty() &&
      !o->not_schema) {
    if (o->type && o->type->size() == 1) {
      switch (o->type->front()) {
        case JsonType::kBoolean: return PrimitiveKind::kBoolean;
        case JsonType::kString: return PrimitiveKind::kString;
        case JsonType::kNumber: return PrimitiveKind::kNumber;
        case JsonType::kInteger: return PrimitiveKind::kInteger;
        default: break;
      }
    }
    if (o->const_value) {
      const base::JsonValue& v = *o->const_value;
      if (v.is_bool()) return PrimitiveKind::kBoolean;
      if (v.is_string()) return PrimitiveKind::kString;
      if (v.is_number()) {
        return v.as_number()->is_f64() ? PrimitiveKind::kNumber : PrimitiveKind::kInteger;
      }
    }
    if (!o->type) return PrimitiveKind::kNotApplicable;
  }
  if (!o->type) return PrimitiveKind::kNotApplicable;
  if (all_entries(*o->type, JsonType::kObject)) return PrimitiveKind::kObject;
  if (all_entries(*o->type, JsonType::kArray)) return PrimitiveKind::kArray;
  if (all_entries(*o->type, JsonType::kNull)) return PrimitiveKind::kNull;
  return PrimitiveKind::kNotApplicable;
}

base::Result<bool> schema_excludes_kind(JsonSchemaLowering& state, const SchemaNode& node,
                                        PrimitiveKind kind) {
  std::set<std::string> visited;
  return excludes_at(state, node, kind, visited, 0);
}

SchemaNode combine_branch_with_siblings(const SchemaNode& branch,
                                        const std::optional<SchemaNode>& siblings) {
  if (!siblings) return branch;
  if (is_plain_object_type(*siblings)) {
    if (std::optional<SchemaNode> typed = with_object_type(branch)) return std::move(*typed);
  }
  return all_of_pair_node(*siblings, branch);
}

base::Result<GrammarExpr> lower_one_of(JsonSchemaLowering& state, const SchemaObject& record) {
  QUORVEL_TRY_VOID(check_primitive_ref_branches(state, record.one_of));
  // The siblings; a `not` beside the oneOf is kept with them so that it is
  // not silently dropped.
  std::optional<SchemaNode> siblings = combinator_siblings_node(record);
  if (record.not_schema) {
    if (!siblings) {
      siblings = SchemaNode::new_object(std::string(kCombinatorSiblingsLocation), SchemaObject{});
    }
    siblings->mutable_object().not_schema = record.not_schema;
  }
  std::vector<SchemaNode> combined;
  combined.reserve(record.one_of.size());
  for (const SchemaNode& b : record.one_of) {
    combined.push_back(combine_branch_with_siblings(b, siblings));
  }
  if (std::optional<ObjectKeywords> k = QUORVEL_TRY(merge_one_of_object_variants(state, combined))) {
    return lower_object_schema(state, *k, {}, {});
  }
  if (std::optional<ObjectKeywords> k = QUORVEL_TRY(merge_one_of_all_of_variants(state, combined))) {
    return lower_object_schema(state, *k, {}, {});
  }
  if (auto variants = QUORVEL_TRY(one_of_object_variants(state, combined))) {
    std::optional<GrammarExpr> e =
        QUORVEL_TRY(json_schema_open_anyof(state, *variants, variants->size()));
    if (e) return std::move(*e);
  }
  std::vector<GrammarExpr> exprs;
  exprs.reserve(combined.size());
  for (const SchemaNode& b : combined) exprs.push_back(QUORVEL_TRY(state.lower_expr(b)));
  return choice_expr(std::move(exprs));
}

}  // namespace quorvel::json_schema
