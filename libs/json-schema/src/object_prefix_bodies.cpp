// Prefix rules, pattern maps and pattern-member bodies.
//
// closed_object_prefix_body: P_k has one alternative per predecessor j of
// member k (j = 0: k is first; else P_j then k with its separator), taken
// only when every member between is optional, so P_k has at most k
// alternatives and no whole member list is spelled out twice.
//
// closed_pattern_object_body: per position k the states F_k (nothing
// written), R_k (after a member) and, when some member is optional, E_k
// (after a separator), so that the separator is read once per position
// instead of once per member path.
#include "quorvel/json_schema/object_prefix_bodies.hpp"

#include <string>
#include <utility>

#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/object_bodies.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using grammar::Quantifier;
using StateId = ExprNFA::StateId;

// The labels of one member path: the key part's segments, then the value.
std::vector<GrammarExpr> member_labels(const GrammarExpr& key, const GrammarExpr& value,
                                       bool with_separator) {
  std::vector<GrammarExpr> labels;
  if (with_separator) labels.push_back(item_separator_expr());
  for (GrammarExpr& seg : key_path_segments(key)) labels.push_back(std::move(seg));
  labels.push_back(value);
  return labels;
}

}  // namespace

GrammarExpr closed_object_prefix_body(JsonSchemaLowering& state,
                                      std::span<const PropertyMember> members) {
  const std::size_t n = members.size();
  // names[k - 1] is P_k.
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t k = 1; k <= n; ++k) {
    std::vector<GrammarExpr> alternatives;
    // j may be taken when members j .. k-2 are all optional.
    std::size_t lowest = k - 1;
    while (lowest > 0 && !members[lowest - 1].required) --lowest;
    for (std::size_t j = lowest; j <= k - 1; ++j) {
      if (j == 0) {
        alternatives.push_back(members[k - 1].first);
      } else {
        alternatives.push_back(sequence_pair(symbol_expr(names[j - 1]), members[k - 1].later));
      }
    }
    std::string name = state.fresh_name("json_closed_object_prefix");
    state.push_value_rule(name, choice_expr(std::move(alternatives)));
    names.push_back(std::move(name));
  }
  std::vector<GrammarExpr> body;
  bool all_optional = true;
  for (const PropertyMember& m : members) all_optional = all_optional && !m.required;
  if (all_optional) body.push_back(GrammarExpr::empty());
  // P_k may end the object when members k .. n-1 are all optional.
  std::size_t first_end = n;
  while (first_end > 0 && !members[first_end - 1].required) --first_end;
  for (std::size_t k = std::max<std::size_t>(first_end, 1); k <= n; ++k) {
    body.push_back(symbol_expr(names[k - 1]));
  }
  return braced_expr(choice_expr(std::move(body)));
}

base::Result<std::optional<GrammarExpr>> pattern_map_body(JsonSchemaLowering& state,
                                                          const ObjectKeywords& keywords) {
  if (!keywords.required.empty() || !keywords.properties.empty() ||
      keywords.pattern_properties.size() != 1 || !keywords.additional_properties.is_forbidden()) {
    return std::optional<GrammarExpr>();
  }
  const SchemaProperty& entry = keywords.pattern_properties.front();
  const SchemaObject* o = entry.schema.object_if();
  if (o == nullptr || o->any_of.size() < 2 || o->const_value || o->enum_values || o->type ||
      o->object || o->array || o->string || o->number || !o->one_of.empty() ||
      !o->all_of.empty()) {
    return std::optional<GrammarExpr>();
  }
  // The exact union of the open branches, never any object (see the anyOf
  // lowering: branches that share no property are not interchangeable).
  std::optional<GrammarExpr> merged =
      QUORVEL_TRY(json_schema_open_anyof(state, o->any_of, o->any_of.size()));
  if (!merged.has_value()) return std::optional<GrammarExpr>();
  GrammarExpr value = std::move(*merged);
  GrammarExpr key = QUORVEL_TRY(pattern_member_key_colon(state, entry.name, {}));
  std::string pair = state.fresh_name("json_pattern_map_pair");
  state.push_value_rule(pair, sequence_pair(std::move(key), std::move(value)));
  const std::uint64_t min = keywords.min_properties;
  GrammarExpr members;
  if (keywords.max_properties.has_value()) {
    const std::uint64_t max = *keywords.max_properties;
    if (max < min) return std::optional<GrammarExpr>(choice_expr({}));
    if (max == 0) {
      members = GrammarExpr::empty();
    } else {
      const std::uint64_t lower = min == 0 ? 0 : min - 1;
      GrammarExpr more = GrammarExpr::repeat(sequence_pair(item_separator_expr(), symbol_expr(pair)),
                                             Quantifier::range(lower, max - 1));
      members = sequence_pair(symbol_expr(pair), std::move(more));
      if (min == 0) members = GrammarExpr::repeat(std::move(members), Quantifier::optional());
    }
  } else {
    std::string list = state.fresh_name("json_pattern_map_list");
    std::vector<GrammarExpr> tail;
    tail.reserve(3);
    tail.push_back(symbol_expr(pair));
    tail.push_back(item_separator_expr());
    tail.push_back(symbol_expr(list));
    std::vector<GrammarExpr> alts;
    alts.reserve(2);
    alts.push_back(symbol_expr(pair));
    alts.push_back(GrammarExpr::sequence(std::move(tail)));
    state.push_value_rule(list, GrammarExpr::choice(std::move(alts)));
    if (min == 0) {
      std::vector<GrammarExpr> opt;
      opt.reserve(2);
      opt.push_back(GrammarExpr::empty());
      opt.push_back(symbol_expr(list));
      members = GrammarExpr::choice(std::move(opt));
    } else {
      members = symbol_expr(list);
    }
  }
  std::string body = state.fresh_name("json_pattern_map_body");
  state.push_value_rule(body, std::move(members));
  return std::optional<GrammarExpr>(braced_expr(symbol_expr(body)));
}

base::Result<GrammarExpr> closed_pattern_object_body(JsonSchemaLowering& state,
                                                     std::span<const PropertyMember> members,
                                                     std::vector<GrammarExpr> pattern_members) {
  const std::size_t n = members.size();
  bool any_optional = false;
  for (const PropertyMember& m : members) any_optional = any_optional || !m.required;
  ExprNFA nfa = ExprNFA::create();
  std::vector<StateId> f(n + 1), r(n + 1), e;
  for (std::size_t k = 0; k <= n; ++k) {
    f[k] = k == 0 ? StateId{0} : nfa.add_state();
    r[k] = nfa.add_state();
  }
  if (any_optional) {
    e.resize(n + 1);
    for (std::size_t k = 0; k <= n; ++k) e[k] = nfa.add_state();
  }
  const GrammarExpr sep = item_separator_expr();
  for (std::size_t k = 0; k < n; ++k) {
    auto [key, value] = split_first_expr(members[k].first);
    if (!members[k].required) {
      nfa.add_epsilon(f[k], f[k + 1]);
      nfa.add_epsilon(r[k], r[k + 1]);
      if (any_optional) nfa.add_epsilon(e[k], e[k + 1]);
    }
    add_member_path(nfa, f[k], member_labels(key, value, false), r[k + 1]);
    if (!any_optional) {
      add_member_path(nfa, r[k], member_labels(key, value, true), r[k + 1]);
    } else {
      nfa.add_transition(r[k], sep, e[k]);
      add_member_path(nfa, e[k], member_labels(key, value, false), r[k + 1]);
    }
  }
  nfa.nfa.states[f[n]].is_accepting = true;
  nfa.nfa.states[r[n]].is_accepting = true;
  const StateId t = nfa.add_state();
  nfa.nfa.states[t].is_accepting = true;
  std::vector<std::pair<GrammarExpr, GrammarExpr>> alternatives;
  for (GrammarExpr& pm : pattern_members) {
    for (auto& alt : split_first_alternatives(std::move(pm))) alternatives.push_back(std::move(alt));
  }
  for (const auto& [key, value] : alternatives) {
    add_member_path(nfa, f[n], member_labels(key, value, false), t);
  }
  if (!any_optional) {
    for (const auto& [key, value] : alternatives) {
      add_member_path(nfa, r[n], member_labels(key, value, true), t);
      add_member_path(nfa, t, member_labels(key, value, true), t);
    }
  } else {
    nfa.add_transition(r[n], sep, e[n]);
    for (const auto& [key, value] : alternatives) {
      add_member_path(nfa, e[n], member_labels(key, value, false), t);
    }
    const StateId u = nfa.add_state();
    nfa.add_transition(t, sep, u);
    for (const auto& [key, value] : alternatives) {
      add_member_path(nfa, u, member_labels(key, value, false), t);
    }
  }
  std::string name = state.fresh_name("json_closed_object_body");
  // Above the member budget the automaton stays nondeterministic (see
  // kMaxDeterminizedObjectMembers).
  grammar::ExprNFA finished = std::move(nfa).finish();
  if (n <= kMaxDeterminizedObjectMembers) finished = std::move(finished).determinize_minimize();
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  return braced_expr(symbol_expr(name));
}

}  // namespace quorvel::json_schema
