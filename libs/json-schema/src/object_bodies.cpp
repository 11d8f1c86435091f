// Closed and open object bodies. The grouped automaton is laid out as a grid
// of eight states per position so that "a member was written", "a member of
// the at-least-one group was written" and "a member of the at-most-one group
// was written" are all remembered at once; acceptance at the last position
// checks the demanded flags. Determinization and minimization collapse the
// grid into the small automaton that the grammar keeps.
#include "quorvel/json_schema/object_bodies.hpp"

#include <array>
#include <utility>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/fixed_object_slow.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::ExprNFA;
using grammar::GrammarExpr;
using grammar::Quantifier;
using StateId = ExprNFA::StateId;

GrammarExpr separated(GrammarExpr item) { return sequence_pair(item_separator_expr(), std::move(item)); }

// `count` copies of `item` in sequence: Empty, the item, the copies spelled
// out, or for large counts one counted repetition.
GrammarExpr copies(const GrammarExpr& item, std::uint64_t count) {
  if (count == 0) return GrammarExpr::empty();
  if (count == 1) return item;
  if (count > kMaxSpelledOutCopies) {
    return GrammarExpr::repeat(item, Quantifier::range(count, count));
  }
  std::vector<GrammarExpr> items;
  items.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) items.push_back(item);
  return GrammarExpr::sequence(std::move(items));
}

}  // namespace

base::Result<GrammarExpr> closed_object_body(JsonSchemaLowering& state,
                                             std::span<const PropertyMember> members,
                                             std::optional<GrammarExpr> additional,
                                             bool at_least_one, bool exactly_one) {
  bool grouped = false;
  for (const PropertyMember& m : members) {
    if (m.in_at_least_one_group || m.in_at_most_one_group) grouped = true;
  }
  if (!grouped) return fixed_object_slow(state, members, std::move(additional));

  const std::size_t n = members.size();
  ExprNFA nfa = ExprNFA::create();
  // grid[i * 8 + a * 4 + b * 2 + c]
  std::vector<StateId> grid((n + 1) * 8);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = nfa.add_state();
  grid[0] = 0;  // S(0, 0, 0, 0) is the start state
  const auto s = [&grid](std::size_t i, int a, int b, int c) {
    return grid[i * 8 + static_cast<std::size_t>(a * 4 + b * 2 + c)];
  };
  for (std::size_t i = 0; i < n; ++i) {
    const PropertyMember& m = members[i];
    const int g1 = m.in_at_least_one_group ? 1 : 0;
    const int g2 = m.in_at_most_one_group ? 1 : 0;
    const std::int32_t plain = nfa.intern_symbol(m.first);
    const std::int32_t with_sep = nfa.intern_symbol(separated(m.first));
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        for (int c = 0; c < 2; ++c) {
          if (!m.required) nfa.add_epsilon(s(i, a, b, c), s(i + 1, a, b, c));
          if (c == 1 && g2 == 1) continue;
          nfa.add_label_transition(s(i, a, b, c), static_cast<std::uint32_t>(a == 0 ? plain : with_sep),
                                   s(i + 1, 1, b | g1, c | g2));
        }
      }
    }
  }
  const auto accepting = [at_least_one, exactly_one](int b, int c) {
    return (!at_least_one || b == 1) && (!exactly_one || c == 1);
  };
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        if (accepting(b, c)) nfa.nfa.states[s(n, a, b, c)].is_accepting = true;
      }
    }
  }
  if (additional.has_value()) {
    const std::int32_t plain = nfa.intern_symbol(*additional);
    const std::int32_t with_sep = nfa.intern_symbol(separated(*additional));
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        const StateId x = nfa.add_state();
        nfa.nfa.states[x].is_accepting = accepting(b, c);
        nfa.add_label_transition(s(n, 0, b, c), static_cast<std::uint32_t>(plain), x);
        nfa.add_label_transition(s(n, 1, b, c), static_cast<std::uint32_t>(with_sep), x);
        nfa.add_label_transition(x, static_cast<std::uint32_t>(with_sep), x);
      }
    }
  }
  std::string name = state.fresh_name("json_closed_object_body");
  // Every position's epsilon closure reaches all later positions, so the
  // subset construction is quadratic in the member count; above the budget
  // the automaton is kept nondeterministic (same language, linear size).
  grammar::ExprNFA finished = std::move(nfa).finish();
  if (n <= kMaxDeterminizedObjectMembers) finished = std::move(finished).determinize_minimize();
  state.push_value_rule(name, GrammarExpr::expr_nfa(std::move(finished)));
  return braced_expr(symbol_expr(name));
}

GrammarExpr counted_member_list(GrammarExpr item, std::uint64_t min,
                                std::optional<std::uint64_t> max) {
  const std::uint64_t c = min == 0 ? 0 : min - 1;
  if (max.has_value()) {
    if (*max == 0) return GrammarExpr::empty();
    GrammarExpr rest = GrammarExpr::repeat(separated(item), Quantifier::range(c, *max - 1));
    GrammarExpr body = sequence_pair(std::move(item), std::move(rest));
    if (min >= 1) return body;
    std::vector<GrammarExpr> alts;
    alts.reserve(2);
    alts.push_back(GrammarExpr::empty());
    alts.push_back(std::move(body));
    return GrammarExpr::choice(std::move(alts));
  }
  const GrammarExpr sep_item = separated(item);
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(std::move(item));
  items.push_back(copies(sep_item, c));
  items.push_back(GrammarExpr::repeat(sep_item, Quantifier::zero_or_more()));
  GrammarExpr body = GrammarExpr::sequence(std::move(items));
  if (min >= 1) return body;
  std::vector<GrammarExpr> alts;
  alts.reserve(2);
  alts.push_back(GrammarExpr::empty());
  alts.push_back(std::move(body));
  return GrammarExpr::choice(std::move(alts));
}

}  // namespace quorvel::json_schema
