// Property dependencies: the subset automaton. Masks are u64 with bit i for
// property i; with at most 12 properties they never need more than 12 bits.
#include "quorvel/json_schema/property_dependencies.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using StateId = ExprNFA::StateId;

}  // namespace

base::Result<GrammarExpr> lower_property_dependencies(
    JsonSchemaLowering& state, std::span<const PropertyMember> members,
    const std::map<std::string, std::set<std::string>>& dependencies) {
  const std::size_t n = members.size();
  if (n > kMaxDependencyProperties) {
    return base::GrammarParseError("property dependencies support at most " +
                                   std::to_string(kMaxDependencyProperties) +
                                   " fixed properties");
  }
  // Name index: a repeated name keeps its later index.
  std::map<std::string_view, std::size_t> index;
  std::vector<GrammarExpr> keys;
  std::vector<GrammarExpr> values;
  keys.reserve(n);
  values.reserve(n);
  std::uint64_t required = 0;
  for (std::size_t i = 0; i < n; ++i) index[members[i].name] = i;
  for (std::size_t i = 0; i < n; ++i) {
    auto [k, v] = split_first_expr(members[i].first);
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
    if (members[i].required) required |= std::uint64_t{1} << i;
  }
  std::vector<std::uint64_t> needs(n, 0);
  std::uint64_t forbidden = 0;
  for (const auto& [name, names] : dependencies) {
    const auto it = index.find(name);
    if (it == index.end() || names.empty()) continue;
    const std::size_t i = it->second;
    for (const std::string& b : names) {
      const auto jt = index.find(b);
      if (jt != index.end()) {
        needs[i] |= std::uint64_t{1} << jt->second;
      } else {
        forbidden |= std::uint64_t{1} << i;
      }
    }
  }

  ExprNFA nfa = ExprNFA::create();
  // layer_a[e][s], layer_b[e][s].
  std::vector<std::vector<StateId>> layer_a(n + 1), layer_b(n + 1);
  for (std::size_t e = 0; e <= n; ++e) {
    const std::size_t count = std::size_t{1} << e;
    layer_a[e].resize(count);
    layer_b[e].resize(count);
    for (std::size_t s = 0; s < count; ++s) {
      layer_a[e][s] = nfa.add_state();
      layer_b[e][s] = nfa.add_state();
    }
  }
  layer_a[0][0] = 0;  // the automaton's start; the state made for it stays unused
  const GrammarExpr sep = item_separator_expr();
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t count = std::size_t{1} << p;
    for (std::size_t s = 0; s < count; ++s) {
      for (int side = 0; side < 2; ++side) {
        const StateId from = side == 0 ? layer_a[p][s] : layer_b[p][s];
        if (!members[p].required) {
          nfa.add_epsilon(from, side == 0 ? layer_a[p + 1][s] : layer_b[p + 1][s]);
        }
        std::vector<GrammarExpr> labels;
        labels.reserve(3);
        if (side == 1) labels.push_back(sep);
        labels.push_back(keys[p]);
        labels.push_back(values[p]);
        add_sequence_path(nfa, from, std::move(labels), layer_b[p + 1][s + count]);
      }
    }
  }
  const std::size_t full = std::size_t{1} << n;
  for (std::size_t s = 0; s < full; ++s) {
    const std::uint64_t set = s;
    if ((required & ~set) != 0 || (set & forbidden) != 0) continue;
    bool complete = true;
    for (std::size_t i = 0; i < n && complete; ++i) {
      if ((set >> i) & 1U) complete = (needs[i] & ~set) == 0;
    }
    if (!complete) continue;
    nfa.nfa.states[layer_a[n][s]].is_accepting = true;
    nfa.nfa.states[layer_b[n][s]].is_accepting = true;
  }
  std::string name = state.fresh_name("json_closed_object_body");
  ExprNFA finished = std::move(nfa).finish().determinize_minimize();
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  return braced_expr(symbol_expr(name));
}

}  // namespace quorvel::json_schema
