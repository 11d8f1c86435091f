#include "quorvel/json_schema/closed_anyof.hpp"

#include <algorithm>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/anyof_object_body.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/ordered_discriminator.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using BranchList = std::optional<std::pair<std::vector<AnyOfBranchProperty>, bool>>;

bool type_absent_or_only_object(const SchemaObject& o) {
  if (!o.type.has_value()) return true;
  return std::all_of(o.type->begin(), o.type->end(), [](JsonType t) { return t == JsonType::kObject; });
}

bool only_all_of(const SchemaObject& o) {
  return !o.all_of.empty() && !o.type && !o.const_value && !o.enum_values && !o.object && !o.array &&
         !o.string && !o.number && o.any_of.empty() && o.one_of.empty() && !o.not_schema;
}

struct Times {
  double value_ms = 0;
  double identity_ms = 0;
  double clone_ms = 0;
};

base::Result<BranchList> collect(JsonSchemaLowering& state, const SchemaNode& node, std::size_t depth,
                                 std::set<std::string>& followed, Times* times) {
  if (node.is_ref()) {
    if (depth >= 4) return BranchList();
    std::string pointer = QUORVEL_TRY(validate_local_ref(node.ref_target()));
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(node.ref_target()));
    if (followed.contains(pointer)) return BranchList();
    followed.insert(pointer);
    base::Result<BranchList> out = collect(state, *target, depth + 1, followed, times);
    followed.erase(pointer);
    return out;
  }
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
      !o->any_of.empty() || !o->one_of.empty() || !type_absent_or_only_object(*o)) {
    return BranchList();
  }
  ObjectKeywords keywords;
  bool implicit = !o->type.has_value();
  if (o->all_of.empty()) {
    if (!o->object.has_value()) return BranchList();
    keywords = *o->object;
  } else {
    if (o->object.has_value()) {
      const ObjectKeywords& own = *o->object;
      if (!own.required.empty() || !own.properties.empty() || !own.pattern_properties.empty() ||
          !own.additional_properties.is_allowed()) {
        return BranchList();
      }
    }
    std::optional<ObjectKeywords> merged = QUORVEL_TRY(merge_closed_all_of(state, o->all_of));
    if (!merged.has_value()) return BranchList();
    keywords = std::move(*merged);
    implicit = implicit && !declares_object_type(o->all_of) &&
               std::none_of(o->all_of.begin(), o->all_of.end(), [](const SchemaNode& m) { return m.is_ref(); });
  }
  if (!keywords.additional_properties.is_forbidden() || !keywords.pattern_properties.empty()) return BranchList();
  for (const std::string& r : keywords.required) {
    const bool declared = std::any_of(keywords.properties.begin(), keywords.properties.end(),
                                      [&](const SchemaProperty& p) { return p.name == r; });
    if (!declared) return BranchList();
  }
  std::vector<AnyOfBranchProperty> out;
  out.reserve(keywords.properties.size());
  for (const SchemaProperty& p : keywords.properties) {
    std::optional<SchemaNode> merged = merge_bare_all_of_node(p.schema);
    const SchemaNode& use = merged.has_value() ? *merged : p.schema;
    base::Instant t = base::Instant::now();
    GrammarExpr value = QUORVEL_TRY(state.lower_value_expr(use));
    if (times != nullptr) times->value_ms += t.elapsed_ms();
    t = base::Instant::now();
    std::optional<std::string> identity = property_identity_key(use);
    if (times != nullptr) times->identity_ms += t.elapsed_ms();
    t = base::Instant::now();
    SchemaNode copy = use;
    if (times != nullptr) times->clone_ms += t.elapsed_ms();
    out.push_back(AnyOfBranchProperty{p.name, std::move(copy), std::move(identity), std::move(value),
                                      keywords.required.contains(p.name)});
  }
  return BranchList(std::make_pair(std::move(out), implicit));
}

}  // namespace

std::optional<SchemaNode> merge_bare_all_of_node(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !only_all_of(*o)) return std::nullopt;
  return merge_all_of(o->all_of);
}

base::Result<std::optional<ObjectKeywords>> merge_closed_all_of(JsonSchemaLowering& state,
                                                                const std::vector<SchemaNode>& members) {
  std::optional<ObjectKeywords> acc;
  for (const SchemaNode& m : members) {
    const SchemaNode* node = &m;
    if (m.is_ref()) node = QUORVEL_TRY(state.resolve_ref(m.ref_target()));
    const SchemaObject* o = node->object_if();
    if (o == nullptr || o->const_value || o->enum_values || !o->any_of.empty() || !o->one_of.empty() ||
        !o->all_of.empty() || !type_absent_or_only_object(*o) || !o->object.has_value()) {
      return std::optional<ObjectKeywords>();
    }
    acc = acc.has_value() ? merge_object_keywords(*acc, *o->object) : *o->object;
  }
  return acc;
}

base::Result<BranchList> collect_closed_anyof_branch(JsonSchemaLowering& state, const SchemaNode& node,
                                                     std::size_t depth, std::set<std::string>& followed) {
  return collect(state, node, depth, followed, nullptr);
}

base::Result<std::optional<GrammarExpr>> json_schema_closed_anyof(JsonSchemaLowering& state,
                                                                  const std::vector<SchemaNode>& branches,
                                                                  bool objects_only) {
  const std::size_t n = branches.size();
  if (n < 2) return std::optional<GrammarExpr>();
  const bool profiling = n >= 32 && (base::env_present(base::switches::kProfileCompile) ||
                                     base::env_present(base::switches::kProfileCompileSummary));
  const base::Instant start = base::Instant::now();
  if (QUORVEL_TRY(anyof_has_recursive_ref(state, branches))) return std::optional<GrammarExpr>();
  if (std::optional<GrammarExpr> e = QUORVEL_TRY(ordered_discriminator(state, branches))) return e;

  const base::Instant collect_start = base::Instant::now();
  Times times;
  std::vector<AnyOfVariant> variants;
  variants.reserve(n);
  bool implicit = false;
  std::set<std::string> followed;
  for (const SchemaNode& b : branches) {
    BranchList list = QUORVEL_TRY(collect(state, b, 0, followed, profiling ? &times : nullptr));
    if (!list.has_value()) return std::optional<GrammarExpr>();
    implicit = implicit || (list->second && !objects_only);
    AnyOfVariant variant;
    variant.reserve(list->first.size());
    for (AnyOfBranchProperty& p : list->first) {
      std::vector<GrammarExpr> pair;
      pair.reserve(2);
      pair.push_back(property_key_colon_expr(state, "", p.name));
      pair.push_back(p.value);
      variant.push_back(VariantProperty{std::move(p.name), sequence_expr(std::move(pair)),
                                        std::move(p.identity_key), std::move(p.value), p.required});
    }
    variants.push_back(std::move(variant));
  }
  const double collect_ms = collect_start.elapsed_ms();
  const base::Instant build_start = base::Instant::now();
  std::optional<GrammarExpr> out = QUORVEL_TRY(anyof_object_body(state, variants, implicit));
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_closed_anyof")
        .kv("branches", static_cast<std::uint64_t>(n))
        .kv("variants", static_cast<std::uint64_t>(variants.size()))
        .kv("outcome", out.has_value())
        .kv_ms("collect_ms", collect_ms)
        .kv_ms("property_lower_ms", times.value_ms)
        .kv_ms("identity_ms", times.identity_ms)
        .kv_ms("schema_clone_ms", times.clone_ms)
        .kv_ms("nfa_build_ms", build_start.elapsed_ms())
        .kv_ms("elapsed_ms", start.elapsed_ms())
        .emit();
  }
  return out;
}

}  // namespace quorvel::json_schema
