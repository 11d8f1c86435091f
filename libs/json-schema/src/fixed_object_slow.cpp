// The fixed-object slow path. See the header for the two graph forms; this
// file holds their construction, the template cache and the profile
// counters.
//
// Why a template cache: schemas often repeat one object shape many times
// (arrays of records, the same $defs object inlined under many properties).
// Determinizing and minimizing the body automaton is the expensive step, and
// its result depends only on which labels are equal to which and on the
// required flags, not on the label expressions themselves. So the finished
// automaton is cached under that pattern and a later object of the same
// pattern copies it and swaps in its own symbol list.
#include "quorvel/json_schema/fixed_object_slow.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/fixed_object_symbol_table.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/quoted_text.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using StateId = ExprNFA::StateId;

GrammarExpr object_expr(std::string name) {
  return braced_expr(GrammarExpr::ref(std::move(name)));
}

struct SplitMember {
  GrammarExpr key;
  GrammarExpr value;
  bool required = false;
};

void add_labels(ExprNFA& nfa, StateId from, std::uint32_t a, std::uint32_t b, StateId to) {
  const StateId mid = nfa.add_state();
  nfa.add_label_transition(from, a, mid);
  nfa.add_label_transition(mid, b, to);
}

// Ordered choice form; `ids` holds (key id, value id) per property and
// `sep` the separator id, interned beforehand in property order.
void build_ordered_choice(ExprNFA& nfa, const std::vector<SplitMember>& members,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ids,
                          std::uint32_t sep) {
  const std::size_t n = members.size();
  std::vector<StateId> a(n + 1), b(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    a[i] = i == 0 ? StateId{0} : nfa.add_state();
    b[i] = nfa.add_state();
  }
  // next_required[i]: the first required property at or after i, n if none.
  std::vector<std::size_t> next_required(n + 1, n);
  for (std::size_t i = n; i-- > 0;) {
    next_required[i] = members[i].required ? i : next_required[i + 1];
  }
  for (std::size_t i = 0; i <= n; ++i) {
    std::size_t limit = 0;
    if (next_required[i] == n) {
      nfa.nfa.states[a[i]].is_accepting = true;
      nfa.nfa.states[b[i]].is_accepting = true;
      if (i == n) break;
      limit = n - 1;
    } else {
      limit = next_required[i];
    }
    for (std::size_t j = i; j <= limit; ++j) {
      add_labels(nfa, a[i], ids[j].first, ids[j].second, b[j + 1]);
    }
    const StateId z = nfa.add_state();
    nfa.add_label_transition(b[i], sep, z);
    for (std::size_t j = i; j <= limit; ++j) {
      add_labels(nfa, z, ids[j].first, ids[j].second, b[j + 1]);
    }
  }
}

std::vector<GrammarExpr> labels_of(std::initializer_list<const GrammarExpr*> parts) {
  std::vector<GrammarExpr> out;
  out.reserve(parts.size());
  for (const GrammarExpr* p : parts) out.push_back(*p);
  return out;
}

// Chained form, with or without the tail pair.
void build_chained(ExprNFA& nfa, const std::vector<SplitMember>& members,
                   const std::optional<std::pair<GrammarExpr, GrammarExpr>>& tail,
                   std::size_t optional_count) {
  const std::size_t n = members.size();
  const GrammarExpr sep = item_separator_expr();
  std::vector<StateId> a(n + 1), b(n + 1);
  a[0] = 0;
  b[0] = nfa.add_state();
  for (std::size_t i = 1; i <= n; ++i) {
    a[i] = nfa.add_state();
    b[i] = nfa.add_state();
  }
  const bool with_t = tail.has_value() && optional_count >= 1;
  std::vector<StateId> t;
  if (with_t) {
    t.resize(n + 1);
    for (std::size_t i = 0; i <= n; ++i) t[i] = nfa.add_state();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const SplitMember& m = members[i];
    if (!m.required) {
      nfa.add_epsilon(a[i], a[i + 1]);
      nfa.add_epsilon(b[i], b[i + 1]);
      if (with_t) nfa.add_epsilon(t[i], t[i + 1]);
    }
    add_sequence_path(nfa, a[i], labels_of({&m.key, &m.value}), b[i + 1]);
    if (!with_t) {
      add_sequence_path(nfa, b[i], labels_of({&sep, &m.key, &m.value}), b[i + 1]);
    } else {
      nfa.add_transition(b[i], sep, t[i]);
      add_sequence_path(nfa, t[i], labels_of({&m.key, &m.value}), b[i + 1]);
    }
  }
  nfa.nfa.states[a[n]].is_accepting = true;
  nfa.nfa.states[b[n]].is_accepting = true;
  if (!tail.has_value()) return;
  const GrammarExpr& tk = tail->first;
  const GrammarExpr& tv = tail->second;
  const StateId f = nfa.add_state();
  nfa.nfa.states[f].is_accepting = true;
  add_sequence_path(nfa, a[n], labels_of({&tk, &tv}), f);
  if (!with_t) {
    add_sequence_path(nfa, b[n], labels_of({&sep, &tk, &tv}), f);
    add_sequence_path(nfa, f, labels_of({&sep, &tk, &tv}), f);
  } else {
    nfa.add_transition(b[n], sep, t[n]);
    add_sequence_path(nfa, t[n], labels_of({&tk, &tv}), f);
    const StateId g = nfa.add_state();
    nfa.add_transition(f, sep, g);
    add_sequence_path(nfa, g, labels_of({&tk, &tv}), f);
  }
}

// The number of member paths of the ordered choice form: from each position
// i, two paths (with and without separator) per candidate up to the next
// required property (to the end when none follows).
std::uint64_t ordered_choice_paths(const std::vector<SplitMember>& members) {
  const std::size_t n = members.size();
  std::uint64_t total = 0;
  std::size_t next_required = n;
  for (std::size_t i = n; i-- > 0;) {
    if (members[i].required) next_required = i;
    const std::size_t limit = next_required == n ? n - 1 : next_required;
    total += 2 * static_cast<std::uint64_t>(limit - i + 1);
  }
  return total;
}

bool detail_switch_on() {
  const std::optional<std::string_view> raw =
      base::env_lookup(base::switches::kProfileFixedObjectDetail);
  return raw.has_value() && *raw == "1";
}

std::string quoted_name_list(std::span<const PropertyMember> members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_escaped(members[i].name);
  }
  out += "]";
  return out;
}

}  // namespace

base::Result<GrammarExpr> fixed_object_slow(JsonSchemaLowering& state,
                                            std::span<const PropertyMember> members,
                                            std::optional<GrammarExpr> tail) {
  const bool profiling = state.fixed_object_stats.has_value();
  const base::Instant t0 = base::Instant::now();
  const std::size_t n = members.size();
  std::size_t required_count = 0;
  for (const PropertyMember& m : members) required_count += m.required ? 1 : 0;
  const std::size_t optional_count = n - required_count;
  const base::Instant t1 = base::Instant::now();

  std::vector<SplitMember> split;
  split.reserve(n);
  for (const PropertyMember& m : members) {
    auto [key, value] = split_first_expr(m.first);
    split.push_back(SplitMember{std::move(key), std::move(value), m.required});
  }
  std::optional<std::pair<GrammarExpr, GrammarExpr>> tail_parts;
  if (tail.has_value()) tail_parts = split_first_expr(std::move(*tail));
  const double symbols_ms = profiling ? t1.elapsed_ms() : 0.0;

  const GrammarExpr sep = item_separator_expr();
  std::optional<ClosedObjectTemplateKey> key;
  FixedObjectSymbolTable table;
  if (!tail_parts.has_value()) {
    ClosedObjectTemplateKey k;
    k.required.reserve(n);
    k.positions.reserve(5 * n);
    for (const SplitMember& m : split) {
      const auto ki = static_cast<std::uint32_t>(table.intern(m.key));
      const auto vi = static_cast<std::uint32_t>(table.intern(m.value));
      const auto si = static_cast<std::uint32_t>(table.intern(sep));
      k.required.push_back(m.required ? 1 : 0);
      k.positions.insert(k.positions.end(), {ki, vi, si, ki, vi});
    }
    if (const auto it = state.fixed_object_templates.find(k);
        it != state.fixed_object_templates.end()) {
      ExprNFA copy = it->second;
      std::string name = state.fresh_name("json_closed_object_body");
      copy.symbols = std::move(table).take_expressions();
      state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(copy)));
      if (profiling) {
        FixedObjectStats& stats = *state.fixed_object_stats;
        stats.calls += 1;
        stats.total_items += n;
        stats.template_hits += 1;
        FixedObjectShapeStats& shape = stats.shapes[{n, required_count}];
        shape.calls += 1;
        shape.symbols_ms += symbols_ms;
        shape.total_ms += t0.elapsed_ms();
      }
      return object_expr(std::move(name));
    }
    key = std::move(k);
  }

  const base::Instant t2 = base::Instant::now();
  ExprNFA nfa = ExprNFA::create();
  // fixed_object_large_path is the "skip large object determinization" option.
  bool large = optional_count >= kLargeObjectOptionalProperties &&
               state.options.fixed_object_large_path;
  // The ordered choice form adds one path per (position, candidate) pair:
  // quadratic in a run of optional properties. A schema can list tens of
  // thousands of optional properties in a short text, so beyond a budget the
  // chained form is used instead, undeterminized (its minimal DFA would be
  // quadratic too): the same language in linear size.
  if (!tail_parts.has_value() && !large && ordered_choice_paths(split) > kMaxOrderedChoicePaths) {
    large = true;
  }
  if (tail_parts.has_value() || large) {
    build_chained(nfa, split, tail_parts, optional_count);
  } else {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
    ids.reserve(n);
    std::uint32_t sep_id = 0;
    for (const SplitMember& m : split) {
      const auto ki = static_cast<std::uint32_t>(nfa.intern_symbol(m.key));
      const auto vi = static_cast<std::uint32_t>(nfa.intern_symbol(m.value));
      sep_id = static_cast<std::uint32_t>(nfa.intern_symbol(sep));
      ids.emplace_back(ki, vi);
    }
    if (n == 0) sep_id = static_cast<std::uint32_t>(nfa.intern_symbol(sep));
    build_ordered_choice(nfa, split, ids, sep_id);
  }
  const double graph_ms = profiling ? t2.elapsed_ms() : 0.0;
  const base::Instant t3 = base::Instant::now();

  std::string name = state.fresh_name("json_closed_object_body");
  ExprNFA finished = std::move(nfa).finish();
  if (!large) finished = std::move(finished).determinize_minimize();
  if (key.has_value()) state.fixed_object_templates.emplace(std::move(*key), finished);
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  const double detmin_ms = profiling ? t3.elapsed_ms() : 0.0;
  const double total_ms = profiling ? t0.elapsed_ms() : 0.0;

  if (profiling && total_ms >= 0.5 && detail_switch_on()) {
    base::DiagLine(base::DiagTag::kProfile, "fixed_object_slow")
        .kv("properties", static_cast<std::uint64_t>(n))
        .kv("required", static_cast<std::uint64_t>(required_count))
        .kv("keys", quoted_name_list(members))
        .kv_ms("symbols_ms", symbols_ms)
        .kv_ms("graph_ms", graph_ms)
        .kv_ms("detmin_ms", detmin_ms)
        .kv_ms("total_ms", total_ms)
        .emit();
  }
  if (profiling) {
    FixedObjectStats& stats = *state.fixed_object_stats;
    stats.calls += 1;
    stats.total_items += n;
    if (!tail_parts.has_value()) stats.template_misses += 1;
    FixedObjectShapeStats& shape = stats.shapes[{n, required_count}];
    shape.calls += 1;
    shape.symbols_ms += symbols_ms;
    shape.graph_ms += graph_ms;
    shape.detmin_ms += detmin_ms;
    shape.total_ms += total_ms;
  }
  return object_expr(std::move(name));
}

}  // namespace quorvel::json_schema
