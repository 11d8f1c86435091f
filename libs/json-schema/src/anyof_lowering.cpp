// The anyOf lowering: a fixed order of tighter or cheaper forms, then the
// choice of the branches. The choice is always exact (a value matches one
// of the branches); the forms before it only give smaller grammars.

#include "quorvel/json_schema/anyof_lowering.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/anyof_branch_support.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/anyof_subsumption.hpp"
#include "quorvel/json_schema/branch_ref_inlining.hpp"
#include "quorvel/json_schema/closed_anyof.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/object_schema.hpp"
#include "quorvel/json_schema/ordered_discriminator.hpp"
#include "quorvel/json_schema/schema_equality.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

bool type_absent_or_only_object(const SchemaObject& o) {
  if (!o.type.has_value()) return true;
  return std::all_of(o.type->begin(), o.type->end(), [](JsonType t) { return t == JsonType::kObject; });
}

bool declares_only_object(const SchemaObject& o) {
  return o.type.has_value() &&
         std::all_of(o.type->begin(), o.type->end(), [](JsonType t) { return t == JsonType::kObject; });
}

bool has_combinators(const SchemaObject& o) {
  return o.not_schema.has_value() || !o.any_of.empty() || !o.one_of.empty() || !o.all_of.empty();
}

bool additional_allows_all(const AdditionalProperties& a) {
  if (a.is_allowed()) return true;
  const SchemaNode* s = a.schema_if();
  return s != nullptr && s->is_true();
}

bool has_siblings(const SchemaObject& o) {
  return o.type.has_value() || o.const_value.has_value() || o.enum_values.has_value() || o.object ||
         o.array || o.string || o.number;
}

bool summary_profiling(std::size_t n) {
  return n >= 32 && (base::env_present(base::switches::kProfileCompile) ||
                     base::env_present(base::switches::kProfileCompileSummary));
}

void summary_line(std::size_t n, std::string_view path, const base::Instant& start) {
  base::DiagLine(base::DiagTag::kProfile, "json_schema_anyof")
      .kv("branches", static_cast<std::uint64_t>(n))
      .kv("path", path)
      .kv_ms("elapsed_ms", start.elapsed_ms())
      .emit();
}

// Follows a chain of $refs to the first node that is not one; nullptr when
// the chain returns to a pointer it already passed.
base::Result<const SchemaNode*> follow_refs(JsonSchemaLowering& state, const SchemaNode& node) {
  const SchemaNode* at = &node;
  std::set<std::string> seen;
  while (at->is_ref()) {
    std::string pointer = QUORVEL_TRY(validate_local_ref(at->ref_target()));
    if (!seen.insert(pointer).second) return static_cast<const SchemaNode*>(nullptr);
    at = QUORVEL_TRY(state.resolve_ref(at->ref_target()));
  }
  return at;
}

}  // namespace

bool is_unconstrained_object_node(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number) return false;
  if (has_combinators(*o) || !type_absent_or_only_object(*o) || !o->object.has_value()) return false;
  const ObjectKeywords& k = *o->object;
  return !k.max_properties && additional_allows_all(k.additional_properties) && k.properties.empty() &&
         k.required.empty() && k.dependent_required.empty() && k.min_properties == 0 &&
         k.pattern_properties.empty() && !k.property_names;
}

bool open_objects_relaxable(const std::vector<SchemaNode>& branches) {
  if (branches.size() < 2) return false;
  std::vector<const ObjectKeywords*> groups;
  for (const SchemaNode& b : branches) {
    const SchemaObject* o = pure_object_schema(b);
    if (o == nullptr) return false;
    const ObjectKeywords& k = *o->object;
    if (!k.additional_properties.is_allowed() || !k.required.empty() || !k.dependent_required.empty() ||
        k.property_names || k.min_properties != 0 || k.max_properties || !k.pattern_properties.empty()) {
      return false;
    }
    groups.push_back(&k);
  }
  for (const SchemaProperty& p : groups[0]->properties) {
    const bool everywhere = std::all_of(groups.begin() + 1, groups.end(), [&](const ObjectKeywords* k) {
      return std::any_of(k->properties.begin(), k->properties.end(),
                         [&](const SchemaProperty& q) { return q.name == p.name; });
    });
    if (everywhere) return false;
  }
  return true;
}

std::optional<std::pair<ObjectKeywords, std::set<std::string>>> anyof_required_key_alternatives(
    const SchemaObject& keywords) {
  if (keywords.any_of.size() < 2) return std::nullopt;
  if (keywords.const_value || keywords.enum_values || keywords.array || keywords.string || keywords.number ||
      !type_absent_or_only_object(keywords) || !keywords.object.has_value()) {
    return std::nullopt;
  }
  const ObjectKeywords& siblings = *keywords.object;
  if (siblings.properties.empty() || !siblings.pattern_properties.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const SchemaNode& b : keywords.any_of) {
    const SchemaObject* o = b.object_if();
    if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
        has_combinators(*o) || !type_absent_or_only_object(*o) || !o->object.has_value()) {
      return std::nullopt;
    }
    const ObjectKeywords& k = *o->object;
    if (!k.properties.empty() || !k.pattern_properties.empty() ||
        !additional_allows_all(k.additional_properties) || k.required.size() != 1) {
      return std::nullopt;
    }
    const std::string& name = *k.required.begin();
    const bool declared = std::any_of(siblings.properties.begin(), siblings.properties.end(),
                                      [&](const SchemaProperty& p) { return p.name == name; });
    if (!declared || !names.insert(name).second) return std::nullopt;
  }
  return std::make_pair(siblings, std::move(names));
}

std::optional<std::pair<ObjectKeywords, std::set<std::string>>> mutually_exclusive_property_pair(
    const SchemaObject& keywords) {
  if (keywords.any_of.size() != 2) return std::nullopt;
  if (keywords.const_value || keywords.enum_values || keywords.object || keywords.array || keywords.string ||
      keywords.number || !type_absent_or_only_object(keywords)) {
    return std::nullopt;
  }
  ObjectKeywords out;
  std::set<std::string> declared;
  std::set<std::string> forbidden;
  for (const SchemaNode& b : keywords.any_of) {
    const SchemaObject* o = b.object_if();
    if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
        !o->any_of.empty() || !o->one_of.empty() || !o->all_of.empty() || !type_absent_or_only_object(*o) ||
        !o->object.has_value() || !o->not_schema.has_value()) {
      return std::nullopt;
    }
    const ObjectKeywords& k = *o->object;
    if (k.properties.size() != 1 || !k.required.empty() || !k.pattern_properties.empty() ||
        !k.additional_properties.is_allowed()) {
      return std::nullopt;
    }
    std::optional<std::string> excluded = single_required_key(*o->not_schema);
    const std::string& name = k.properties[0].name;
    if (!excluded.has_value() || *excluded == name || !declared.insert(name).second) return std::nullopt;
    forbidden.insert(*excluded);
    out.properties.push_back(k.properties[0]);
  }
  if (declared != forbidden) return std::nullopt;
  return std::make_pair(std::move(out), std::move(declared));
}

std::optional<ExclusiveKeyObjects> closed_objects_with_exclusive_keys(const SchemaObject& keywords) {
  if (keywords.any_of.size() < 2) return std::nullopt;
  if (keywords.const_value || keywords.enum_values || keywords.object || keywords.array || keywords.string ||
      keywords.number || !type_absent_or_only_object(keywords)) {
    return std::nullopt;
  }
  std::vector<const ObjectKeywords*> groups;
  for (const SchemaNode& b : keywords.any_of) {
    const ObjectKeywords* g = closed_object_keywords(b);
    if (g == nullptr) return std::nullopt;
    groups.push_back(g);
  }
  auto find = [](const ObjectKeywords& g, const std::string& name) -> const SchemaProperty* {
    for (const SchemaProperty& p : g.properties) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  std::set<std::string> common;
  for (const SchemaProperty& p : groups[0]->properties) {
    const bool everywhere = std::all_of(groups.begin() + 1, groups.end(),
                                        [&](const ObjectKeywords* g) { return find(*g, p.name) != nullptr; });
    if (everywhere) common.insert(p.name);
  }
  for (const std::string& name : common) {
    const SchemaNode& first = find(*groups[0], name)->schema;
    for (std::size_t i = 1; i < groups.size(); ++i) {
      if (!schema_nodes_equivalent(first, find(*groups[i], name)->schema)) return std::nullopt;
    }
  }
  ExclusiveKeyObjects out;
  out.keywords.additional_properties = AdditionalProperties::forbidden();
  for (const SchemaProperty& p : groups[0]->properties) {
    if (common.contains(p.name)) out.keywords.properties.push_back(p);
  }
  for (const ObjectKeywords* g : groups) {
    const SchemaProperty* own = nullptr;
    for (const SchemaProperty& p : g->properties) {
      if (common.contains(p.name)) continue;
      if (own != nullptr) return std::nullopt;
      own = &p;
    }
    if (own == nullptr) {
      out.every_branch_exclusive = false;
      continue;
    }
    if (!out.exclusive.insert(own->name).second) return std::nullopt;
    out.keywords.properties.push_back(*own);
  }
  if (out.exclusive.empty()) return std::nullopt;
  return out;
}

base::Result<std::optional<ObjectKeywords>> merge_single_anyof_with_siblings(
    JsonSchemaLowering& state, const SchemaObject& keywords) {
  if (keywords.any_of.size() != 1 || !has_siblings(keywords)) return std::optional<ObjectKeywords>();
  const SchemaNode& branch = keywords.any_of[0];
  SchemaNode copy = branch.is_ref() ? *QUORVEL_TRY(state.resolve_ref(branch.ref_target())) : branch;
  const SchemaObject* o = copy.object_if();
  if (o == nullptr || !declares_only_object(*o)) return std::optional<ObjectKeywords>();
  SchemaNode siblings = SchemaNode::new_object("<single-anyOf-siblings>", keywords.combinator_siblings());
  std::vector<SchemaNode> pair;
  pair.reserve(2);
  pair.push_back(std::move(copy));
  pair.push_back(std::move(siblings));
  return merge_object_keyword_groups(pair);
}

base::Result<std::optional<GrammarExpr>> lower_mixed_typed_anyof(JsonSchemaLowering& state,
                                                                 const std::vector<SchemaNode>& list,
                                                                 bool objects_only) {
  std::vector<SchemaNode> candidates;
  std::vector<const SchemaNode*> others;
  for (const SchemaNode& b : list) {
    const SchemaObject* o = b.object_if();
    const bool typed_non_object =
        o != nullptr && o->type.has_value() && !o->type->empty() && !o->type_contains(JsonType::kObject);
    if (typed_non_object) {
      others.push_back(&b);
    } else {
      candidates.push_back(b);
    }
  }
  if (others.empty() || candidates.size() < 2) return std::optional<GrammarExpr>();
  for (const SchemaNode& c : candidates) {
    const SchemaObject* o = c.object_if();
    if (o == nullptr || !declares_only_object(*o)) return std::optional<GrammarExpr>();
  }
  std::optional<GrammarExpr> objects = QUORVEL_TRY(json_schema_closed_anyof(state, candidates, objects_only));
  if (!objects.has_value()) return std::optional<GrammarExpr>();
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(others.size() + 1);
  alternatives.push_back(std::move(*objects));
  for (const SchemaNode* b : others) alternatives.push_back(QUORVEL_TRY(state.lower_expr(*b)));
  return std::optional<GrammarExpr>(choice_expr(std::move(alternatives)));
}

base::Result<GrammarExpr> json_schema_anyof(JsonSchemaLowering& state, std::string_view location,
                                            const SchemaObject& keywords) {
  const std::size_t n = keywords.any_of.size();
  const bool profiling = summary_profiling(n);
  const base::Instant start = base::Instant::now();

  // An anyOf under additionalProperties whose $ref branch leads back to its
  // own pointer would need the additional member to contain itself.
  constexpr std::string_view kSuffix = "/additionalProperties";
  if (location.size() >= kSuffix.size() && location.ends_with(kSuffix)) {
    for (const SchemaNode& b : keywords.any_of) {
      if (!b.is_ref()) continue;
      std::string pointer = QUORVEL_TRY(validate_local_ref(b.ref_target()));
      const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(b.ref_target()));
      std::set<std::string> visited;
      if (QUORVEL_TRY(schema_reaches_ref(state, *target, pointer, visited))) {
        return base::GrammarParseError(std::string(location) + ": " +
                                       std::string(kRecursiveAdditionalPropertiesAnyOfMessage));
      }
    }
  }

  const bool siblings_present = has_siblings(keywords);
  if (!siblings_present && !base::env_present(base::switches::kDisableDiscriminatorAnyofFastpath)) {
    std::optional<GrammarExpr> e = QUORVEL_TRY(ordered_discriminator(state, keywords.any_of));
    if (e.has_value()) {
      if (profiling) summary_line(n, "direct_ordered_discriminator", start);
      return std::move(*e);
    }
  }

  if (auto alternatives = anyof_required_key_alternatives(keywords)) {
    return lower_object_schema(state, alternatives->first, alternatives->second, AtMostOneOf{});
  }

  if (std::optional<ObjectKeywords> merged = QUORVEL_TRY(merge_single_anyof_with_siblings(state, keywords))) {
    return lower_object_schema(state, *merged, std::nullopt, AtMostOneOf{});
  }

  std::optional<SchemaNode> sibling_node = combinator_siblings_node(keywords);
  if (sibling_node.has_value() && is_plain_object_type(*sibling_node) && n >= 2) {
    for (const SchemaNode& b : keywords.any_of) {
      const SchemaNode* followed = QUORVEL_TRY(follow_refs(state, b));
      if (followed != nullptr && is_unconstrained_object_node(*followed)) return symbol_expr("json_object");
    }
  }

  std::vector<SchemaNode> list;
  list.reserve(n);
  for (const SchemaNode& b : keywords.any_of) list.push_back(combine_branch_with_siblings(b, sibling_node));

  bool inlined = false;
  if (std::any_of(list.begin(), list.end(), [](const SchemaNode& b) { return contains_ref(b); })) {
    const bool timing = base::env_present(base::switches::kProfileCompile);
    const base::Instant inline_start = base::Instant::now();
    // Four passes: reference chains up to four deep become inline schemas;
    // deeper ones stay references.
    for (int pass = 0; pass < 4; ++pass) {
      for (SchemaNode& b : list) b = QUORVEL_TRY(inline_branch_refs(state, b));
    }
    if (timing) {
      base::DiagLine(base::DiagTag::kProfile, "json_schema_anyof_inline_refs")
          .kv("branches", static_cast<std::uint64_t>(list.size()))
          .kv_ms("elapsed_ms", inline_start.elapsed_ms())
          .emit();
    }
    inlined = true;
  }

  if (!state.options.compat) {
    // Open objects whose branches share no property are not relaxed to any
    // object: {"a": "s", "b": "s"} passes no branch of
    // [{a: integer}, {b: integer}] although every key is optional somewhere.
    list = QUORVEL_TRY(json_schema_anyof_subsumption(state, list));
  } else {
    list = QUORVEL_TRY(json_schema_anyof_compat_keep(state, list));
  }

  const bool objects_only =
      inlined || (keywords.type.has_value() &&
                  std::all_of(keywords.type->begin(), keywords.type->end(),
                              [](JsonType t) { return t == JsonType::kObject; }));
  if (std::optional<GrammarExpr> e = QUORVEL_TRY(json_schema_closed_anyof(state, list, objects_only))) {
    if (profiling) summary_line(n, "closed_object_variants", start);
    return std::move(*e);
  }
  if (std::optional<GrammarExpr> e = QUORVEL_TRY(lower_mixed_typed_anyof(state, list, objects_only))) {
    return std::move(*e);
  }

  if (auto pair = mutually_exclusive_property_pair(keywords)) {
    return lower_object_schema(state, pair->first, std::nullopt, AtMostOneOf{pair->second, false});
  }
  if (auto shared = closed_objects_with_exclusive_keys(keywords)) {
    // The branches require nothing, so an object with none of the own
    // properties is valid through any branch: at most one, never exactly one.
    return lower_object_schema(state, shared->keywords, std::nullopt, AtMostOneOf{shared->exclusive, false});
  }

  if (std::optional<GrammarExpr> e = QUORVEL_TRY(json_schema_open_anyof(state, list, list.size()))) {
    if (base::env_present(base::switches::kProfileCompile)) {
      base::DiagLine(base::DiagTag::kProfile, "json_schema_open_anyof_site")
          .kv("location", location)
          .kv("branches", static_cast<std::uint64_t>(list.size()))
          .emit();
    }
    return std::move(*e);
  }

  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(list.size());
  for (const SchemaNode& b : list) alternatives.push_back(QUORVEL_TRY(state.lower_expr(b)));
  if (profiling) summary_line(n, "fallback", start);
  return choice_expr(std::move(alternatives));
}

}  // namespace quorvel::json_schema
