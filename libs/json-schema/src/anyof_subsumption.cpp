#include "quorvel/json_schema/anyof_subsumption.hpp"

#include <algorithm>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/string_schema.hpp"

namespace quorvel::json_schema {
namespace {

bool type_absent_or_only(const SchemaObject& o, JsonType t) {
  if (!o.type.has_value()) return true;
  return std::all_of(o.type->begin(), o.type->end(), [t](JsonType x) { return x == t; });
}

bool no_combinators(const SchemaObject& o) {
  return !o.not_schema && o.any_of.empty() && o.one_of.empty() && o.all_of.empty();
}

// An object node with object keywords and nothing else.
const ObjectKeywords* pure_object_keywords(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->object || o->const_value || o->enum_values || o->array || o->string || o->number ||
      !no_combinators(*o) || !type_absent_or_only(*o, JsonType::kObject)) {
    return nullptr;
  }
  return &*o->object;
}

// An object node whose only keyword is a non-empty anyOf.
const std::vector<SchemaNode>* only_any_of(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->any_of.empty() || o->type || o->const_value || o->enum_values || o->object ||
      o->array || o->string || o->number || o->not_schema || !o->one_of.empty() || !o->all_of.empty()) {
    return nullptr;
  }
  return &o->any_of;
}

base::Result<std::string> node_key(const SchemaNode& node) {
  if (node.is_ref()) return "ref:" + QUORVEL_TRY(validate_local_ref(node.ref_target()));
  return "loc:" + node.location;
}

base::Result<bool> covers(JsonSchemaLowering& state, const SchemaNode& p, const SchemaNode& q, CoverGuard& guard,
                          std::uint32_t depth);

base::Result<bool> keywords_cover(JsonSchemaLowering& state, const ObjectKeywords& a, const ObjectKeywords& b,
                                  CoverGuard& guard, std::uint32_t depth) {
  if (!a.additional_properties.is_allowed() || !a.pattern_properties.empty()) {
    // A true schema allows as much as an absent keyword.
    const SchemaNode* s = a.additional_properties.schema_if();
    if (!(s != nullptr && s->is_true() && a.pattern_properties.empty())) return false;
  }
  // Dependencies and name constraints of A would reject objects B may accept;
  // coverage is not claimed for them.
  if (!a.dependent_required.empty() || a.property_names.has_value()) return false;
  if (!a.required.empty()) {
    if (b.required.empty()) return false;
    for (const std::string& r : a.required) {
      if (!b.required.contains(r)) return false;
    }
  }
  if (b.min_properties < a.min_properties) return false;
  if (a.max_properties.has_value() && (!b.max_properties.has_value() || *b.max_properties > *a.max_properties)) {
    return false;
  }
  if (a.properties.empty()) return true;
  if (b.properties.empty()) return false;
  for (const SchemaProperty& pa : a.properties) {
    auto it = std::find_if(b.properties.begin(), b.properties.end(),
                           [&](const SchemaProperty& pb) { return pb.name == pa.name; });
    if (it == b.properties.end()) return false;
    if (!QUORVEL_TRY(covers(state, pa.schema, it->schema, guard, depth + 1))) return false;
  }
  return true;
}

std::optional<std::vector<base::JsonValue>> finite_strings(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->object || o->array || o->number || !no_combinators(*o) ||
      !type_absent_or_only(*o, JsonType::kString)) {
    return std::nullopt;
  }
  if (o->const_value.has_value()) {
    if (!o->const_value->is_string()) return std::nullopt;
    return std::vector<base::JsonValue>{*o->const_value};
  }
  if (!o->enum_values.has_value()) return std::nullopt;
  for (const base::JsonValue& v : *o->enum_values) {
    if (!v.is_string()) return std::nullopt;
  }
  return *o->enum_values;
}

// The string keywords of a node that is a string type list with string
// keywords (none given counts as the default keywords) and nothing else.
std::optional<StringKeywords> pure_string_schema(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->type.has_value() || o->type->empty() ||
      !type_absent_or_only(*o, JsonType::kString) || o->const_value || o->enum_values || o->object ||
      o->array || o->number || !no_combinators(*o)) {
    return std::nullopt;
  }
  return o->string.has_value() ? *o->string : StringKeywords{};
}

base::Result<bool> decide(JsonSchemaLowering& state, const SchemaNode& p, const SchemaNode& q, CoverGuard& guard,
                          std::uint32_t depth) {
  if (p.is_ref()) {
    const SchemaNode* t = QUORVEL_TRY(state.resolve_ref(p.ref_target()));
    return covers(state, *t, q, guard, depth + 1);
  }
  if (q.is_ref()) {
    const SchemaNode* t = QUORVEL_TRY(state.resolve_ref(q.ref_target()));
    return covers(state, p, *t, guard, depth + 1);
  }
  if (const std::vector<SchemaNode>* branches = only_any_of(p)) {
    for (const SchemaNode& b : *branches) {
      if (QUORVEL_TRY(covers(state, b, q, guard, depth + 1))) return true;
    }
    return false;
  }
  if (const std::vector<SchemaNode>* branches = only_any_of(q)) {
    for (const SchemaNode& b : *branches) {
      if (!QUORVEL_TRY(covers(state, p, b, guard, depth + 1))) return false;
    }
    return true;
  }
  if (std::optional<StringKeywords> k = pure_string_schema(p)) {
    if (std::optional<std::vector<base::JsonValue>> strings = finite_strings(q)) {
      return all_strings_match_keywords(*strings, *k);
    }
  }
  const ObjectKeywords* a = pure_object_keywords(p);
  const ObjectKeywords* b = pure_object_keywords(q);
  if (a != nullptr && b != nullptr) return keywords_cover(state, *a, *b, guard, depth + 1);
  return false;
}

base::Result<bool> covers(JsonSchemaLowering& state, const SchemaNode& p, const SchemaNode& q, CoverGuard& guard,
                          std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  if (schema_nodes_equivalent(p, q)) return true;
  if (p.is_true() || q.is_false()) return true;
  if (p.is_false()) return false;
  std::pair<std::string, std::string> key{QUORVEL_TRY(node_key(p)), QUORVEL_TRY(node_key(q))};
  if (guard.contains(key)) return true;
  guard.insert(key);
  base::Result<bool> out = decide(state, p, q, guard, depth);
  guard.erase(key);
  return out;
}

base::Result<std::vector<SchemaNode>> keep_pass(JsonSchemaLowering& state, const std::vector<SchemaNode>& branches,
                                                bool compat) {
  const std::size_t n = branches.size();
  const bool timing = base::env_present(base::switches::kProfileCompile) ||
                      (n >= 32 && base::env_present(base::switches::kProfileCompileSummary));
  const base::Instant start = base::Instant::now();
  std::vector<std::optional<ObjectKeywords>> groups;
  groups.reserve(n);
  for (const SchemaNode& b : branches) groups.push_back(QUORVEL_TRY(resolve_object_keywords(state, b)));
  std::vector<bool> keep(n, true);
  for (std::size_t k = 0; k < n; ++k) {
    if (!groups[k].has_value()) continue;
    const ObjectKeywords& p = *groups[k];
    if (compat) {
      const SchemaNode* extra = p.additional_properties.schema_if();
      const bool open = p.additional_properties.is_allowed() || (extra != nullptr && extra->is_true());
      if (!p.required.empty() || !p.dependent_required.empty() || p.min_properties != 0 || p.max_properties ||
          !p.pattern_properties.empty() || p.property_names || !open) {
        continue;
      }
    }
    for (std::size_t j = 0; j < n && keep[k]; ++j) {
      if (j == k || !groups[j].has_value()) continue;
      CoverGuard g1;
      if (!QUORVEL_TRY(keywords_cover(state, *groups[j], p, g1, 1))) continue;
      CoverGuard g2;
      const bool back = QUORVEL_TRY(keywords_cover(state, p, *groups[j], g2, 1));
      if (j < k || !back) keep[k] = false;
    }
  }
  std::vector<SchemaNode> out;
  for (std::size_t k = 0; k < n; ++k) {
    if (keep[k]) out.push_back(branches[k]);
  }
  if (timing && !compat) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_anyof_subsumption")
        .kv("branches_before", static_cast<std::uint64_t>(n))
        .kv("branches_after", static_cast<std::uint64_t>(out.size()))
        .kv_ms("elapsed_ms", start.elapsed_ms())
        .emit();
  }
  return out;
}

}  // namespace

base::Result<std::optional<ObjectKeywords>> resolve_object_keywords(JsonSchemaLowering& state,
                                                                    const SchemaNode& node) {
  const SchemaNode* at = &node;
  std::set<std::string> seen;
  while (at->is_ref()) {
    std::string pointer = QUORVEL_TRY(validate_local_ref(at->ref_target()));
    if (!seen.insert(pointer).second) return std::optional<ObjectKeywords>();
    at = QUORVEL_TRY(state.resolve_ref(at->ref_target()));
  }
  const ObjectKeywords* k = pure_object_keywords(*at);
  if (k == nullptr) return std::optional<ObjectKeywords>();
  return std::optional<ObjectKeywords>(*k);
}

base::Result<bool> object_keywords_cover(JsonSchemaLowering& state, const ObjectKeywords& a,
                                         const ObjectKeywords& b, CoverGuard& guard) {
  return keywords_cover(state, a, b, guard, 1);
}

base::Result<bool> schema_covers(JsonSchemaLowering& state, const SchemaNode& p, const SchemaNode& q,
                                 CoverGuard& guard) {
  return covers(state, p, q, guard, 1);
}

base::Result<std::vector<SchemaNode>> json_schema_anyof_subsumption(JsonSchemaLowering& state,
                                                                    const std::vector<SchemaNode>& branches) {
  return keep_pass(state, branches, false);
}

base::Result<std::vector<SchemaNode>> json_schema_anyof_compat_keep(JsonSchemaLowering& state,
                                                                    const std::vector<SchemaNode>& branches) {
  return keep_pass(state, branches, true);
}

}  // namespace quorvel::json_schema
