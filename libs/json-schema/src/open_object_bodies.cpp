// Open object bodies. Prefix rule P_k has one alternative per possible
// predecessor of property k: the empty predecessor (k is the first member)
// and each earlier property i-1 from which every property up to k-1 may be
// skipped. So P_k has at most k+1 alternatives and the whole body
// O(m^2) symbols, with no automaton to determinize.
#include "quorvel/json_schema/open_object_bodies.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/expr_builders.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

// Builds P_0 .. P_(m-1) over `members`; with `honour_required` false every
// member counts as optional. Returns the rule names in index order.
std::vector<std::string> build_prefix_rules(JsonSchemaLowering& state,
                                            std::span<const PropertyMember> members,
                                            bool honour_required) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    // i may be taken when none of the properties i .. k-1 is required;
    // scanning i downwards from k stops at the first required one.
    std::vector<GrammarExpr> alternatives;
    std::size_t lowest = k;
    while (lowest > 0 && !(honour_required && members[lowest - 1].required)) --lowest;
    for (std::size_t i = lowest; i <= k; ++i) {
      if (i == 0) {
        alternatives.push_back(members[k].first);
      } else {
        alternatives.push_back(sequence_pair(symbol_expr(names[i - 1]), members[k].later));
      }
    }
    std::string name = state.fresh_name("json_open_object_prefix");
    state.push_value_rule(name, choice_expr(std::move(alternatives)));
    names.push_back(std::move(name));
  }
  return names;
}

std::string build_free_rule(JsonSchemaLowering& state, GrammarExpr additional) {
  std::string name = state.fresh_name("json_open_object_free_nonempty");
  GrammarExpr more =
      GrammarExpr::repeat(sequence_pair(item_separator_expr(), additional), grammar::Quantifier::zero_or_more());
  state.push_value_rule(name, sequence_pair(std::move(additional), std::move(more)));
  return name;
}

GrammarExpr object_of(GrammarExpr body) {
  return sequence_triple(GrammarExpr::literal("{"), std::move(body), GrammarExpr::literal("}"));
}

}  // namespace

GrammarExpr open_object_body(JsonSchemaLowering& state, std::span<const PropertyMember> members,
                             GrammarExpr additional) {
  const std::vector<std::string> prefixes =
      build_prefix_rules(state, members, /*honour_required=*/true);
  const std::string free = build_free_rule(state, std::move(additional));
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(GrammarExpr::empty());
  alternatives.push_back(symbol_expr(free));
  // P_i may end the fixed part when every property after i is optional.
  std::size_t first_end = members.size();
  while (first_end > 0 && !members[first_end - 1].required) --first_end;
  // first_end: the smallest index after which only optional ones follow,
  // i.e. i >= first_end - 1 (or every i when none is required).
  const std::size_t from = first_end == 0 ? 0 : first_end - 1;
  for (std::size_t i = from; i < members.size(); ++i) {
    alternatives.push_back(symbol_expr(prefixes[i]));
    alternatives.push_back(sequence_triple(symbol_expr(prefixes[i]), item_separator_expr(), symbol_expr(free)));
  }
  return object_of(choice_expr(std::move(alternatives)));
}

GrammarExpr open_object_body_with_required_prefix(JsonSchemaLowering& state,
                                                  std::span<const PropertyMember> members,
                                                  std::size_t required_prefix,
                                                  GrammarExpr additional) {
  if (required_prefix == 0 || required_prefix > members.size()) {
    base::fatal("open object required prefix must cover 1 to all properties");
  }
  std::vector<GrammarExpr> head;
  head.reserve(required_prefix);
  head.push_back(members[0].first);
  for (std::size_t i = 1; i < required_prefix; ++i) head.push_back(members[i].later);
  GrammarExpr r = sequence_expr(std::move(head));

  const std::vector<std::string> prefixes =
      build_prefix_rules(state, members.subspan(required_prefix), /*honour_required=*/false);
  const std::string free = build_free_rule(state, std::move(additional));
  std::vector<GrammarExpr> tail;
  tail.push_back(symbol_expr(free));
  for (const std::string& p : prefixes) {
    tail.push_back(symbol_expr(p));
    tail.push_back(sequence_triple(symbol_expr(p), item_separator_expr(), symbol_expr(free)));
  }
  std::vector<GrammarExpr> body;
  body.reserve(2);
  body.push_back(r);
  body.push_back(sequence_triple(std::move(r), item_separator_expr(), choice_expr(std::move(tail))));
  return object_of(choice_expr(std::move(body)));
}

}  // namespace quorvel::json_schema
