#include "quorvel/json_schema/ordered_discriminator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/named_pools.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;

bool type_is_only(const SchemaObject& o, JsonType t) {
  if (!o.type.has_value() || o.type->empty()) return false;
  return std::all_of(o.type->begin(), o.type->end(), [t](JsonType x) { return x == t; });
}

bool no_combinators(const SchemaObject& o) {
  return !o.not_schema.has_value() && o.any_of.empty() && o.one_of.empty() && o.all_of.empty();
}

// The string of a one-value string enum discriminator, or nullopt.
std::optional<std::string> discriminator_literal(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->const_value.has_value() || !o->enum_values.has_value()) return std::nullopt;
  if (o->enum_values->size() != 1) return std::nullopt;
  const std::string* s = (*o->enum_values)[0].as_string();
  if (s == nullptr || !type_is_only(*o, JsonType::kString)) return std::nullopt;
  if (o->object || o->array || o->number || !no_combinators(*o)) return std::nullopt;
  if (o->string.has_value()) {
    const StringKeywords& k = *o->string;
    if (k.max_length || k.pattern || k.format || k.min_length != 0) return std::nullopt;
  }
  return *s;
}

bool profiling_wanted(std::size_t n) {
  return n >= 32 && (base::env_present(base::switches::kProfileCompile) ||
                     base::env_present(base::switches::kProfileCompileSummary));
}

struct SlowPayload {
  double ms = 0;
  std::string value;
  std::optional<std::pair<std::size_t, std::size_t>> stats;
};

struct ChunkResult {
  std::optional<base::CoreError> error;  // set when the chunk failed
  std::vector<GrammarExpr> values;
  std::vector<grammar::NamedRule> rules;
  std::map<std::string, std::uint8_t> provenance;
  std::map<std::string, StringKeywords> pattern_keys;
};

constexpr std::uint64_t kChunkNameBase = 1000000000;
constexpr std::uint64_t kChunkNameStride = 1000000;

}  // namespace

std::optional<DiscriminatedBranches> discriminated_branches(const std::vector<SchemaNode>& branches) {
  if (branches.size() < 2) return std::nullopt;
  DiscriminatedBranches out;
  std::set<std::string> values;
  out.branches.reserve(branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaObject* o = branches[i].object_if();
    if (o == nullptr || o->const_value || o->enum_values || !no_combinators(*o)) return std::nullopt;
    if (o->array || o->string || o->number || !type_is_only(*o, JsonType::kObject)) return std::nullopt;
    if (!o->object.has_value()) return std::nullopt;
    const ObjectKeywords& k = *o->object;
    if (k.max_properties || !k.additional_properties.is_forbidden() || !k.pattern_properties.empty() ||
        k.property_names || !k.dependent_required.empty() || k.min_properties != 0 ||
        k.properties.size() != 2 || k.required.size() != 2) {
      return std::nullopt;
    }
    const std::string& first = k.properties[0].name;
    const std::string& second = k.properties[1].name;
    if (first == second || !k.required.contains(first) || !k.required.contains(second)) return std::nullopt;
    std::optional<std::string> value = discriminator_literal(k.properties[0].schema);
    if (!value.has_value()) return std::nullopt;
    if (i == 0) {
      out.discriminator_key = first;
      out.payload_key = second;
    } else if (first != out.discriminator_key || second != out.payload_key) {
      return std::nullopt;
    }
    if (!values.insert(*value).second) return std::nullopt;
    out.branches.push_back(DiscriminatedBranch{std::move(*value), &k.properties[1].schema});
  }
  return out;
}

base::Result<std::optional<GrammarExpr>> ordered_discriminator(JsonSchemaLowering& state,
                                                               const std::vector<SchemaNode>& branches) {
  return ordered_discriminator(state, branches, base::compile_pool());
}

base::Result<std::optional<GrammarExpr>> ordered_discriminator(JsonSchemaLowering& state,
                                                               const std::vector<SchemaNode>& branches,
                                                               base::WorkPool* pool) {
  if (branches.size() < 2) return std::optional<GrammarExpr>();
  const bool profiling = profiling_wanted(branches.size());
  const base::Instant start = base::Instant::now();
  std::optional<DiscriminatedBranches> found = discriminated_branches(branches);
  if (!found.has_value()) return std::optional<GrammarExpr>();
  if (found->discriminator_key.empty() && found->branches.empty()) {
    base::fatal("nonempty branch set has a discriminator key");
  }
  const std::vector<DiscriminatedBranch>& items = found->branches;
  const std::size_t n = items.size();
  const double validation_ms = start.elapsed_ms();

  ExprNFA nfa = ExprNFA::create();
  const ExprNFA::StateId final_state = nfa.add_state();
  nfa.nfa.states[final_state].is_accepting = true;
  const ExprNFA::StateId after_key = nfa.add_state();
  const ExprNFA::StateId start_state = nfa.nfa.start_states.empty() ? 0 : nfa.nfa.start_states[0];
  nfa.add_transition(start_state, property_key_colon_expr(state, "", found->discriminator_key), after_key);
  const GrammarExpr payload_key = property_key_colon_expr(state, ", ", found->payload_key);

  const base::Instant payload_start = base::Instant::now();
  std::vector<double> payload_ms(n, 0.0);
  std::vector<GrammarExpr> payloads;
  payloads.reserve(n);
  bool has_ref = false;
  for (const DiscriminatedBranch& b : items) has_ref = has_ref || schema_contains_ref(*b.payload);
  if (n >= kParallelPayloadMinimum && !has_ref) {
    const std::size_t chunks = std::min(kMaxPayloadChunks, n);
    const std::size_t per_chunk = (n + chunks - 1) / chunks;
    const std::size_t used = (n + per_chunk - 1) / per_chunk;
    // Children are made here, on the calling thread, so that they see this
    // thread's settings; only their lowering runs elsewhere.
    std::vector<JsonSchemaLowering> children;
    children.reserve(used);
    for (std::size_t c = 0; c < used; ++c) {
      children.push_back(state.new_isolated(kChunkNameBase + kChunkNameStride * c));
    }
    std::vector<ChunkResult> results(used);
    auto lower_chunk = [&](std::size_t c) {
      JsonSchemaLowering& child = children[c];
      ChunkResult& out = results[c];
      const std::size_t lo = c * per_chunk;
      const std::size_t hi = std::min(n, lo + per_chunk);
      for (std::size_t i = lo; i < hi; ++i) {
        const base::Instant t = base::Instant::now();
        base::Result<GrammarExpr> value = child.lower_value_expr(*items[i].payload);
        payload_ms[i] = t.elapsed_ms();
        if (!value) {
          out.error = std::move(value).error();
          return;
        }
        out.values.push_back(std::move(*value));
      }
      out.rules = std::move(child.rules);
      out.provenance = std::move(child.name_provenance);
      out.pattern_keys = std::move(child.pattern_terminal_keys);
    };
    if (pool != nullptr && pool->num_threads() >= 2) {
      pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, used, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            for (std::size_t c = r.begin(); c != r.end(); ++c) lower_chunk(c);
                          });
      });
    } else {
      for (std::size_t c = 0; c < used; ++c) lower_chunk(c);
    }
    // The first failed chunk in chunk order decides, whatever finished first.
    for (ChunkResult& r : results) {
      if (r.error.has_value()) return std::unexpected(std::move(*r.error));
    }
    for (ChunkResult& r : results) {
      QUORVEL_TRY_VOID(state.merge_isolated(std::move(r.rules), std::move(r.provenance),
                                       std::move(r.pattern_keys)));
      for (GrammarExpr& v : r.values) payloads.push_back(std::move(v));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const base::Instant t = base::Instant::now();
      payloads.push_back(QUORVEL_TRY(state.lower_value_expr(*items[i].payload)));
      payload_ms[i] = t.elapsed_ms();
    }
  }

  std::vector<SlowPayload> slow;
  for (std::size_t i = 0; i < n; ++i) {
    const ExprNFA::StateId s = nfa.add_state();
    nfa.add_transition(after_key, state.json_literal_expr(base::JsonValue::string(items[i].value)), s);
    if (profiling) {
      SlowPayload record{payload_ms[i], items[i].value, std::nullopt};
      if (const SchemaObject* po = items[i].payload->object_if(); po != nullptr && po->object) {
        record.stats = std::make_pair(po->object->properties.size(), po->object->required.size());
      }
      slow.push_back(std::move(record));
    }
    std::vector<GrammarExpr> labels;
    labels.reserve(2);
    labels.push_back(payload_key);
    labels.push_back(std::move(payloads[i]));
    add_sequence_path(nfa, s, std::move(labels), final_state);
  }
  const double payload_lower_ms = payload_start.elapsed_ms();
  const base::Instant finalize_start = base::Instant::now();

  std::string name = state.fresh_name("json_anyof_object_body");
  ExprNFA finished = std::move(nfa).finish();
  finished = std::move(finished).determinize_minimize();
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));

  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "ordered_discriminator")
        .kv("branches", static_cast<std::uint64_t>(n))
        .kv_ms("validation_ms", validation_ms)
        .kv_ms("payload_lower_ms", payload_lower_ms)
        .kv_ms("nfa_finalize_ms", finalize_start.elapsed_ms())
        .kv_ms("elapsed_ms", start.elapsed_ms())
        .emit();
    std::stable_sort(slow.begin(), slow.end(),
                     [](const SlowPayload& a, const SlowPayload& b) { return a.ms > b.ms; });
    if (slow.size() > 20) slow.resize(20);
    std::string list = "[";
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (i > 0) list += ", ";
      char ms[64];
      std::snprintf(ms, sizeof ms, "%.3f", slow[i].ms);
      list += "(";
      list += ms;
      list += ", ";
      list += base::json_string_literal(slow[i].value);
      list += ", ";
      if (slow[i].stats.has_value()) {
        list += "Some((" + std::to_string(slow[i].stats->first) + ", " +
                std::to_string(slow[i].stats->second) + "))";
      } else {
        list += "None";
      }
      list += ")";
    }
    list += "]";
    base::DiagLine(base::DiagTag::kProfile, "ordered_discriminator_slowest_payloads")
        .kv("payloads", list)
        .emit();
  }

  std::vector<GrammarExpr> seq;
  seq.reserve(3);
  seq.push_back(GrammarExpr::literal("{"));
  seq.push_back(symbol_expr(name));
  seq.push_back(GrammarExpr::literal("}"));
  return std::optional<GrammarExpr>(GrammarExpr::sequence(std::move(seq)));
}

}  // namespace quorvel::json_schema
