#include "quorvel/json_schema/open_anyof.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/json_schema/anyof_object_body.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/object_schema.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using StateId = ExprNFA::StateId;

bool type_absent_or_only_object(const SchemaObject& o) {
  if (!o.type.has_value()) return true;
  return std::all_of(o.type->begin(), o.type->end(), [](JsonType t) { return t == JsonType::kObject; });
}

bool is_json_value_symbol(const std::optional<GrammarExpr>& e) {
  return e.has_value() && *e == symbol_expr("json_value");
}

// One-value string enum (other keywords not examined).
std::optional<std::string> enum_string(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->enum_values.has_value() || o->enum_values->size() != 1) return std::nullopt;
  const std::string* s = (*o->enum_values)[0].as_string();
  if (s == nullptr) return std::nullopt;
  return *s;
}

GrammarExpr object_or_any(GrammarExpr object, bool implicit_type) {
  if (!implicit_type) return object;
  std::vector<GrammarExpr> alts;
  alts.reserve(6);
  alts.push_back(std::move(object));
  for (const char* s : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    alts.push_back(symbol_expr(s));
  }
  return choice_expr(std::move(alts));
}

GrammarExpr braces(const std::string& name) { return braced_expr(symbol_expr(name)); }

base::Result<std::optional<GrammarExpr>> tagged_form(JsonSchemaLowering& state,
                                                     std::span<const AnyOfObjectBranch> branches) {
  using None = std::optional<GrammarExpr>;
  const AnyOfObjectBranch& first = branches[0];
  std::set<std::string> tags;
  for (const AnyOfObjectBranch& b : branches) {
    if (!b.pattern_members.empty() || !b.pattern_texts.empty() || !is_json_value_symbol(b.additional_value) ||
        b.properties.size() != 2 || !b.properties[0].required || !b.properties[1].required ||
        b.properties[0].name != first.properties[0].name || b.properties[1].name != first.properties[1].name) {
      return None();
    }
  }
  // The first position must be the discriminator, the second must not be.
  auto discriminates = [&](std::size_t pos) {
    std::set<std::string> seen;
    for (const AnyOfObjectBranch& b : branches) {
      std::optional<std::string> s = enum_string(b.properties[pos].node);
      if (!s.has_value() || !seen.insert(*s).second) return false;
    }
    return true;
  };
  if (!discriminates(0) || discriminates(1)) return None();
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(branches.size());
  for (const AnyOfObjectBranch& b : branches) {
    std::vector<GrammarExpr> seq;
    seq.reserve(5);
    seq.push_back(property_key_colon_expr(state, "", b.properties[0].name));
    seq.push_back(string_literal_value_expr(state, *enum_string(b.properties[0].node)));
    seq.push_back(item_separator_expr());
    seq.push_back(property_key_colon_expr(state, "", b.properties[1].name));
    seq.push_back(b.properties[1].value);
    alternatives.push_back(sequence_expr(std::move(seq)));
  }
  std::vector<GrammarExpr> extra;
  extra.reserve(3);
  extra.push_back(item_separator_expr());
  extra.push_back(QUORVEL_TRY(additional_key_colon_expr(state, first.declared_names, {})));
  extra.push_back(symbol_expr("json_value"));
  std::vector<GrammarExpr> body;
  body.reserve(2);
  body.push_back(choice_expr(std::move(alternatives)));
  body.push_back(GrammarExpr::repeat(sequence_expr(std::move(extra)), grammar::Quantifier::zero_or_more()));
  std::string name = state.fresh_name("json_discriminator_anyof_object_body");
  state.push_value_rule(name, sequence_expr(std::move(body)));
  return None(braces(name));
}

struct OpenKey {
  std::uint16_t branch = 0;
  std::uint16_t position = 0;
  std::uint8_t separator = 0;
  std::uint8_t phase = 0;
  friend auto operator<=>(const OpenKey&, const OpenKey&) = default;
};

}  // namespace

base::Result<std::optional<AnyOfObjectBranch>> collect_open_anyof_branch(JsonSchemaLowering& state,
                                                                        const SchemaNode& node, std::size_t depth,
                                                                        std::set<std::string>& followed) {
  using None = std::optional<AnyOfObjectBranch>;
  if (node.is_ref()) {
    if (depth >= 4) return None();
    std::string pointer = QUORVEL_TRY(validate_local_ref(node.ref_target()));
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(node.ref_target()));
    if (followed.contains(pointer)) return None();
    followed.insert(pointer);
    base::Result<None> out = collect_open_anyof_branch(state, *target, depth + 1, followed);
    followed.erase(pointer);
    return out;
  }
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
      !o->any_of.empty() || !o->one_of.empty() || !type_absent_or_only_object(*o)) {
    return None();
  }
  ObjectKeywords keywords;
  bool implicit = !o->type.has_value();
  if (o->all_of.empty()) {
    if (!o->object.has_value()) return None();
    keywords = *o->object;
  } else {
    if (o->object.has_value()) {
      const ObjectKeywords& own = *o->object;
      if (!own.required.empty() || !own.properties.empty() || !own.pattern_properties.empty() ||
          !own.additional_properties.is_allowed()) {
        return None();
      }
    }
    std::optional<ObjectKeywords> merged = merge_object_keyword_groups(o->all_of);
    if (!merged.has_value()) return None();
    keywords = std::move(*merged);
    implicit = implicit && !declares_object_type(o->all_of) &&
               std::none_of(o->all_of.begin(), o->all_of.end(), [](const SchemaNode& m) { return m.is_ref(); });
  }
  keywords = QUORVEL_TRY(materialize_required_properties(state, keywords));
  AnyOfObjectBranch out;
  out.implicit_type = implicit;
  for (const SchemaProperty& p : keywords.properties) out.declared_names.insert(p.name);
  for (const SchemaProperty& p : keywords.properties) {
    SchemaNode value_node = p.schema;
    for (const SchemaProperty& pattern : keywords.pattern_properties) {
      if (QUORVEL_TRY(pattern_properties_regex(state, pattern.name, p.name))) {
        value_node = all_of_pair_node(value_node, adopt_numeric_parent_type(value_node, pattern.schema));
      }
    }
    GrammarExpr value = QUORVEL_TRY(state.lower_value_expr(value_node));
    std::optional<std::string> identity = property_identity_key(value_node);
    out.properties.push_back(AnyOfBranchProperty{p.name, std::move(value_node), std::move(identity),
                                                 std::move(value), keywords.required.contains(p.name)});
  }
  for (const SchemaProperty& pattern : keywords.pattern_properties) {
    std::vector<GrammarExpr> member;
    member.reserve(2);
    member.push_back(QUORVEL_TRY(pattern_member_key_colon(state, pattern.name, out.declared_names)));
    member.push_back(QUORVEL_TRY(state.lower_value_expr(pattern.schema)));
    out.pattern_members.push_back(sequence_expr(std::move(member)));
    out.pattern_texts.push_back(pattern.name);
  }
  const AdditionalProperties& extra = keywords.additional_properties;
  if (extra.is_allowed()) {
    out.additional_value = symbol_expr("json_value");
  } else if (const SchemaNode* s = extra.schema_if()) {
    out.additional_value = QUORVEL_TRY(state.lower_value_expr(*s));
  }
  return std::optional<AnyOfObjectBranch>(std::move(out));
}

base::Result<std::optional<GrammarExpr>> json_schema_open_anyof_build(JsonSchemaLowering& state,
                                                                      std::span<const AnyOfObjectBranch> branches,
                                                                      bool implicit_type) {
  using None = std::optional<GrammarExpr>;
  if (branches.empty() || branches.size() > 0xFFFF) return None();
  for (const AnyOfObjectBranch& b : branches) {
    if (b.properties.size() >= 0xFFFF) return None();
  }
  if (!base::env_present(base::switches::kDisableDiscriminatorAnyofFastpath) && branches.size() != 1 &&
      !implicit_type) {
    if (None e = QUORVEL_TRY(tagged_form(state, branches))) return e;
  }
  const bool profiling = base::env_present(base::switches::kProfileCompile);
  const base::Instant graph_start = base::Instant::now();
  ExprNFA nfa = ExprNFA::create();
  const StateId final_state = nfa.add_state();
  nfa.nfa.states[final_state].is_accepting = true;
  const StateId start = nfa.nfa.start_states.empty() ? 0 : nfa.nfa.start_states[0];
  std::map<OpenKey, StateId> table;
  std::deque<OpenKey> queue;
  auto intern = [&](OpenKey key) {
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    const StateId s = nfa.add_state();
    table.emplace(key, s);
    queue.push_back(key);
    return s;
  };
  // Additional key colons per branch, split into their path labels.
  std::vector<std::vector<std::vector<GrammarExpr>>> additional_keys(branches.size());
  for (std::size_t b = 0; b < branches.size(); ++b) {
    if (!branches[b].additional_value.has_value()) continue;
    GrammarExpr key = QUORVEL_TRY(additional_key_colon_expr(state, branches[b].declared_names,
                                                            branches[b].pattern_texts));
    if (const auto* choice = key.as<GrammarExpr::Choice>()) {
      for (const GrammarExpr& alt : choice->alternatives) additional_keys[b].push_back(key_path_segments(alt));
    } else {
      additional_keys[b].push_back(key_path_segments(std::move(key)));
    }
  }
  for (std::size_t b = 0; b < branches.size(); ++b) {
    nfa.add_epsilon(start, intern(OpenKey{static_cast<std::uint16_t>(b), 0, 0, 0}));
  }
  auto path = [&](StateId from, bool separator, std::vector<GrammarExpr> labels, StateId to) {
    if (separator) labels.insert(labels.begin(), item_separator_expr());
    add_member_path(nfa, from, std::move(labels), to);
  };
  while (!queue.empty()) {
    if (table.size() > kMaxAnyOfBodyStates) return None();
    const OpenKey key = queue.front();
    queue.pop_front();
    const StateId here = table.at(key);
    const AnyOfObjectBranch& b = branches[key.branch];
    const bool sep = key.separator != 0;
    const auto end = static_cast<std::uint16_t>(b.properties.size());
    bool blocked = false;
    if (key.phase == 0) {
      for (std::size_t j = key.position; j < b.properties.size(); ++j) blocked = blocked || b.properties[j].required;
    }
    if (!blocked) {
      nfa.add_epsilon(here, final_state);
      if (key.phase != 2 && !b.pattern_members.empty()) {
        const StateId target = intern(OpenKey{key.branch, end, 1, 1});
        for (const GrammarExpr& member : b.pattern_members) {
          for (auto& [k, v] : split_first_alternatives(member)) {
            std::vector<GrammarExpr> labels = key_path_segments(std::move(k));
            labels.push_back(std::move(v));
            path(here, sep, std::move(labels), target);
          }
        }
      }
      if (b.additional_value.has_value()) {
        const StateId target = intern(OpenKey{key.branch, end, 1, 2});
        for (const std::vector<GrammarExpr>& segments : additional_keys[key.branch]) {
          std::vector<GrammarExpr> labels = segments;
          labels.push_back(*b.additional_value);
          path(here, sep, std::move(labels), target);
        }
      }
    }
    if (key.phase == 0) {
      for (std::size_t q = key.position; q < b.properties.size(); ++q) {
        const StateId target = intern(OpenKey{key.branch, static_cast<std::uint16_t>(q + 1), 1, 0});
        std::vector<GrammarExpr> labels = key_path_segments(property_key_colon_expr(state, "", b.properties[q].name));
        labels.push_back(b.properties[q].value);
        path(here, sep, std::move(labels), target);
        if (b.properties[q].required) break;
      }
    }
  }
  const double graph_ms = graph_start.elapsed_ms();
  std::string name = state.fresh_name("json_anyof_object_body");
  const base::Instant det_start = base::Instant::now();
  ExprNFA finished = std::move(nfa).finish();
  finished = std::move(finished).determinize_minimize();
  const double det_ms = det_start.elapsed_ms();
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_open_anyof_build")
        .kv_ms("graph_ms", graph_ms)
        .kv_ms("determinize_minimize_ms", det_ms)
        .emit();
  }
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  return None(object_or_any(braces(name), implicit_type));
}

base::Result<std::optional<GrammarExpr>> json_schema_open_anyof(JsonSchemaLowering& state,
                                                                const std::vector<SchemaNode>& alternatives,
                                                                std::size_t count) {
  using None = std::optional<GrammarExpr>;
  const bool profiling = base::env_present(base::switches::kProfileCompile);
  const base::Instant total = base::Instant::now();
  count = std::min(count, alternatives.size());
  if (count < 2) return None();
  std::span<const SchemaNode> used(alternatives.data(), count);
  if (QUORVEL_TRY(anyof_has_recursive_ref(state, used))) return None();
  const double check_ms = total.elapsed_ms();
  const base::Instant collect_start = base::Instant::now();
  std::vector<AnyOfObjectBranch> summaries;
  summaries.reserve(count);
  bool implicit = false;
  std::set<std::string> followed;
  for (const SchemaNode& node : used) {
    std::optional<AnyOfObjectBranch> b = QUORVEL_TRY(collect_open_anyof_branch(state, node, 0, followed));
    if (!b.has_value()) return None();
    implicit = implicit || b->implicit_type;
    summaries.push_back(std::move(*b));
  }
  const double collect_ms = collect_start.elapsed_ms();
  const base::Instant build_start = base::Instant::now();
  None out = QUORVEL_TRY(json_schema_open_anyof_build(state, summaries, implicit));
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_open_anyof")
        .kv("branches", static_cast<std::uint64_t>(count))
        .kv_ms("recursive_check_ms", check_ms)
        .kv_ms("collect_ms", collect_ms)
        .kv_ms("lower_ms", build_start.elapsed_ms())
        .kv_ms("total_ms", total.elapsed_ms())
        .kv("success", out.has_value())
        .emit();
  }
  return out;
}

}  // namespace quorvel::json_schema
