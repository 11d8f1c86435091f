#include "quorvel/json_schema/lower_document.hpp"

#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/expression_simplification.hpp"
#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/lowering_frames.hpp"
#include "quorvel/json_schema/number_schema.hpp"
#include "quorvel/json_schema/single_byte_audit.hpp"
#include "quorvel/json_schema/terminal_families.hpp"
#include "quorvel/json_schema/terminal_simplify.hpp"

namespace quorvel::json_schema {
namespace {

bool lowering_profile_on() {
  return base::env_present(base::switches::kProfileCompile) ||
         base::env_present(base::switches::kProfileDynamicTop);
}

bool structural_memo_switched_off() {
  return base::parse_strict_flag(base::env_lookup(base::switches::kDisableJsonSchemaStructuralMemo))
      .value_or(false);
}

void scan_node(const SchemaNode& node, OpenObjectScan& out) {
  const SchemaObject* obj = node.object_if();
  if (obj == nullptr) return;
  if (obj->object.has_value()) {
    const ObjectKeywords& o = *obj->object;
    if (!o.additional_properties.is_forbidden() || !o.pattern_properties.empty()) {
      for (const std::string& name : o.required) out.property_names.insert(name);
      for (const SchemaProperty& p : o.properties) out.property_names.insert(p.name);
      for (const SchemaProperty& p : o.pattern_properties) out.patterns.insert(p.name);
    }
    for (const SchemaProperty& p : o.properties) scan_node(p.schema, out);
    for (const SchemaProperty& p : o.pattern_properties) scan_node(p.schema, out);
    if (const SchemaNode* ap = o.additional_properties.schema_if()) scan_node(*ap, out);
  }
  if (obj->array.has_value()) {
    scan_node(*obj->array->items, out);
    for (const SchemaNode& n : obj->array->prefix_items) scan_node(n, out);
  }
  for (const SchemaNode& n : obj->any_of) scan_node(n, out);
  for (const SchemaNode& n : obj->one_of) scan_node(n, out);
  for (const SchemaNode& n : obj->all_of) scan_node(n, out);
}

void count_string_shapes(const SchemaNode& node, std::map<StringKeywords, std::uint64_t>& counts) {
  const SchemaObject* obj = node.object_if();
  if (obj == nullptr) return;
  auto recurse = [&](const SchemaNode& n) { count_string_shapes(n, counts); };
  if (obj->object.has_value()) {
    const ObjectKeywords& o = *obj->object;
    for (const SchemaProperty& p : o.properties) {
      const SchemaObject* value = p.schema.object_if();
      if (value != nullptr && value->string.has_value() && value->string->pattern.has_value()) {
        ++counts[*value->string];
      }
    }
    for (const SchemaProperty& p : o.properties) recurse(p.schema);
    for (const SchemaProperty& p : o.pattern_properties) recurse(p.schema);
    if (o.property_names.has_value()) recurse(*o.property_names);
    if (const SchemaNode* ap = o.additional_properties.schema_if()) recurse(*ap);
  }
  if (obj->array.has_value()) {
    recurse(*obj->array->items);
    for (const SchemaNode& n : obj->array->prefix_items) recurse(n);
  }
  for (const SchemaNode& n : obj->any_of) recurse(n);
  for (const SchemaNode& n : obj->one_of) recurse(n);
  for (const SchemaNode& n : obj->all_of) recurse(n);
  if (obj->not_schema.has_value()) recurse(*obj->not_schema);
}

std::string ms_text(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

void print_fixed_object_stats(const FixedObjectStats& stats) {
  std::string shapes = "[";
  bool first = true;
  for (const auto& [key, s] : stats.shapes) {
    if (!first) shapes += "; ";
    first = false;
    shapes += std::to_string(key.first) + "p/" + std::to_string(key.second) +
              "r:calls=" + std::to_string(s.calls) + " symbols_ms=" + ms_text(s.symbols_ms) +
              " graph_ms=" + ms_text(s.graph_ms) + " detmin_ms=" + ms_text(s.detmin_ms) +
              " total_ms=" + ms_text(s.total_ms);
  }
  shapes += "]";
  base::DiagLine(base::DiagTag::kProfile, "fixed_object_lower")
      .kv("calls", stats.calls)
      .kv("total_items", stats.total_items)
      .kv("template_hits", stats.template_hits)
      .kv("template_misses", stats.template_misses)
      .kv("shapes", shapes)
      .emit();
}

struct PartitionEntry {
  std::uint8_t cls = 0;
  std::optional<std::string> pattern_family;
};

}  // namespace

OpenObjectScan scan_open_object_names(const SchemaDocument& document) {
  OpenObjectScan out;
  scan_node(document.root, out);
  for (const KeyedSchema& d : document.definitions) scan_node(d.node, out);
  for (const KeyedSchema& a : document.aliases) scan_node(a.node, out);
  return out;
}

std::vector<StringKeywords> find_shared_property_string_shapes(const SchemaDocument& document) {
  std::map<StringKeywords, std::uint64_t> counts;
  count_string_shapes(document.root, counts);
  for (const KeyedSchema& d : document.definitions) count_string_shapes(d.node, counts);
  std::vector<StringKeywords> out;
  for (const auto& [keywords, n] : counts) {
    if (n > 1) out.push_back(keywords);
  }
  return out;
}

void prune_rules_unreachable_from_start(grammar::NamedGrammar& grammar) {
  std::map<std::string_view, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) by_name[grammar.rules[i].name].push_back(i);
  std::set<std::string> marked;
  std::vector<std::string> work{"start"};
  std::vector<std::string_view> refs;
  while (!work.empty()) {
    std::string name = std::move(work.back());
    work.pop_back();
    if (!marked.insert(name).second) continue;
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    for (std::size_t i : it->second) {
      refs.clear();
      referenced_symbols(grammar.rules[i].expr, refs);
      for (std::string_view r : refs) {
        if (!marked.contains(std::string(r))) work.emplace_back(r);
      }
    }
  }
  std::vector<grammar::NamedRule> kept;
  kept.reserve(grammar.rules.size());
  for (grammar::NamedRule& r : grammar.rules) {
    if (marked.contains(r.name)) kept.push_back(std::move(r));
  }
  grammar.rules = std::move(kept);
}

JsonSchemaLowering new_document_lowering(const SchemaDocument& document,
                                         const JsonSchemaLowerOptions& options) {
  JsonSchemaLowering state(document, options);
  OpenObjectScan scan = scan_open_object_names(document);
  state.open_object_property_names = std::move(scan.property_names);
  state.pattern_property_patterns.assign(scan.patterns.begin(), scan.patterns.end());
  state.integer_range_atoms = document_integer_range_atoms(document);
  for (const KeyedSchema& d : document.definitions) state.ref_targets[d.key] = &d.node;
  for (const KeyedSchema& a : document.aliases) state.ref_targets[a.key] = &a.node;
  state.ref_targets["#"] = &document.root;
  for (StringKeywords& k : find_shared_property_string_shapes(document)) {
    state.shared_property_string_shapes.insert(std::move(k));
  }
  state.structural_memo_enabled = !structural_memo_switched_off();
  state.define_json_terminals();
  return state;
}

base::Result<grammar::NamedGrammar> json_schema_lower_document(
    const SchemaDocument& document, const JsonSchemaLowerOptions& options, bool early_prune) {
  const bool profiling = lowering_profile_on();
  const base::Instant start = base::Instant::now();

  JsonSchemaLowering state = new_document_lowering(document, options);
  const double setup_ms = profiling ? start.elapsed_ms() : 0.0;

  const base::Instant finish_start = base::Instant::now();
  grammar::NamedGrammar grammar = QUORVEL_TRY(lower_schema_root(std::move(state), early_prune));
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_lower_document")
        .kv_ms("setup_ms", setup_ms)
        .kv_ms("finish_ms", finish_start)
        .kv_ms("total_ms", start)
        .emit();
  }
  return grammar;
}

base::Result<grammar::NamedGrammar> lower_schema_root(JsonSchemaLowering&& state_in,
                                                      bool early_prune) {
  // Take the state over so that it is released when this function returns,
  // on every path.
  JsonSchemaLowering state(std::move(state_in));
  const bool profiling = lowering_profile_on();
  const base::Instant start = base::Instant::now();

  const std::string root_name = state.fresh_name("schema_root");
  state.ref_rules["#"] = root_name;
  grammar::GrammarExpr root = QUORVEL_TRY(state.lower_expr(state.document->root));
  state.push_value_rule(root_name, std::move(root));
  state.push_value_rule("start", symbol_expr(root_name));
  const double root_lower_ms = start.elapsed_ms();

  if (std::optional<FixedObjectStats> stats = std::exchange(state.fixed_object_stats, std::nullopt)) {
    print_fixed_object_stats(*stats);
  }
  if (state.structural_memo_enabled &&
      (base::env_present(base::switches::kProfileCompile) ||
       base::env_present(base::switches::kProfileCompileSummary))) {
    std::uint64_t entries = 0;
    for (const auto& [hash, candidates] : state.structural_memo) entries += candidates.size();
    base::DiagLine(base::DiagTag::kProfile, "json_schema_structural_memo")
        .kv("hits", state.memo_hits)
        .kv("misses", state.memo_misses)
        .kv("entries", entries)
        .emit();
  }
  const base::Instant finish = base::Instant::now();

  grammar::NamedGrammar grammar;
  grammar.rules = std::move(state.rules);
  grammar.start = "start";
  if (early_prune) prune_rules_unreachable_from_start(grammar);

  base::Instant step = base::Instant::now();
  for (grammar::NamedRule& rule : grammar.rules) {
    if (rule.terminal) rule.expr = simplify_terminal_expr(std::move(rule.expr));
  }
  const double terminal_simplify_ms = step.elapsed_ms();

  step = base::Instant::now();
  grammar::simplify_named_rules(grammar);
  const double expr_simplify_ms = step.elapsed_ms();

  step = base::Instant::now();
  std::map<std::string, lexer::Expr> resolved = QUORVEL_TRY(grammar::resolve_terminal_rules(grammar));
  const double resolve_ms = step.elapsed_ms();

  // Partition: first families from the provenance of each terminal, merged
  // over structurally equal resolved expressions.
  step = base::Instant::now();
  std::map<StringKeywords, std::string> pattern_family_names;
  for (const auto& [name, keywords] : state.pattern_terminal_keys) {
    pattern_family_names.emplace(keywords, std::string());
  }
  {
    std::uint64_t index = 0;
    for (auto& [keywords, family] : pattern_family_names) {
      family = std::string(kJsonPatternFamilyPrefix) + std::to_string(index++);
    }
  }
  auto resolved_of = [&](const std::string& name) -> const lexer::Expr& {
    auto it = resolved.find(name);
    if (it == resolved.end()) base::fatal("resolved emitting JSON terminal expression");
    return it->second;
  };
  absl::flat_hash_map<lexer::Expr, PartitionEntry, lexer::ExprFxHash> partition;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.terminal || rule.internal) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto prov = state.name_provenance.find(rule.name);
    const std::uint8_t provenance = prov == state.name_provenance.end() ? 0 : prov->second;
    auto [it, fresh] = partition.try_emplace(expr, PartitionEntry{provenance, std::nullopt});
    if (!fresh) it->second.cls = merge_provenance(it->second.cls, provenance);
    auto key = state.pattern_terminal_keys.find(rule.name);
    if (key != state.pattern_terminal_keys.end()) {
      auto fam = pattern_family_names.find(key->second);
      if (fam == pattern_family_names.end()) {
        base::fatal("pattern partition key must have an assigned family");
      }
      if (!it->second.pattern_family.has_value() || fam->second < *it->second.pattern_family) {
        it->second.pattern_family = fam->second;
      }
    }
  }
  std::map<std::string, std::string> families;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.terminal || rule.internal) continue;
    auto it = partition.find(resolved_of(rule.name));
    if (it == partition.end()) base::fatal("resolved JSON terminal has a partition class");
    std::string family;
    switch (it->second.cls) {
      case 0:
        family = kJsonOtherFamily;
        break;
      case 1:
        family = kJsonLiteralsFamily;
        break;
      default:
        family = it->second.pattern_family.value_or(std::string(kJsonPatternsFamily));
        break;
    }
    families.insert_or_assign(rule.name, std::move(family));
  }
  grammar.terminal_lexer_groups = std::move(families);
  const double partition_ms = step.elapsed_ms();

  step = base::Instant::now();
  for (const SingleByteFinding& f : audit_repeated_single_byte_terminals(grammar, resolved)) {
    base::write_stderr_line(format_single_byte_warning(f));
  }
  const double audit_ms = step.elapsed_ms();

  step = base::Instant::now();
  assign_lexer_group(grammar, kJsonLiteralsFamily, collect_rule_literals(grammar));
  const double literals_ms = step.elapsed_ms();

  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_lower_finish")
        .kv_ms("root_lower_ms", root_lower_ms)
        .kv_ms("simplify_ms", finish)
        .kv_ms("terminal_simplify_ms", terminal_simplify_ms)
        .kv_ms("expr_simplify_ms", expr_simplify_ms)
        .kv_ms("resolve_terminals_ms", resolve_ms)
        .kv_ms("partition_ms", partition_ms)
        .kv_ms("repeated_single_byte_terminal_audit_ms", audit_ms)
        .kv_ms("literals_ms", literals_ms)
        .kv("rules", grammar.rules.size())
        .emit();
  }
  return grammar;
}

}  // namespace quorvel::json_schema
