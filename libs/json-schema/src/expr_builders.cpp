#include "quorvel/json_schema/expr_builders.hpp"

#include <algorithm>

#include "quorvel/grammar/grammar_expr_walk.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;

GrammarExpr symbol_expr(std::string_view name) { return GrammarExpr::ref(std::string(name)); }

GrammarExpr literal_expr(std::string_view bytes) {
  return GrammarExpr::literal(std::string(bytes));
}

GrammarExpr sequence_expr(std::vector<GrammarExpr> items) {
  if (items.empty()) return GrammarExpr::empty();
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr sequence_pair(GrammarExpr a, GrammarExpr b) {
  std::vector<GrammarExpr> items;
  items.reserve(2);
  items.push_back(std::move(a));
  items.push_back(std::move(b));
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr sequence_triple(GrammarExpr a, GrammarExpr b, GrammarExpr c) {
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(std::move(a));
  items.push_back(std::move(b));
  items.push_back(std::move(c));
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr braced_expr(GrammarExpr body) {
  return sequence_triple(GrammarExpr::literal("{"), std::move(body), GrammarExpr::literal("}"));
}

GrammarExpr bracketed_expr(GrammarExpr body) {
  return sequence_triple(GrammarExpr::literal("["), std::move(body), GrammarExpr::literal("]"));
}

bool is_integer_alternative(const GrammarExpr& e) {
  const auto* ref = e.as<GrammarExpr::Ref>();
  if (ref == nullptr) return false;
  return ref->name == kJsonIntegerSymbol ||
         (ref->name.size() >= kJsonIntegerAtomPrefix.size() &&
          std::string_view(ref->name).starts_with(kJsonIntegerAtomPrefix));
}

void remove_integer_alternatives(std::vector<GrammarExpr>& alternatives) {
  std::erase_if(alternatives, [](const GrammarExpr& e) { return is_integer_alternative(e); });
}

GrammarExpr choice_expr(std::vector<GrammarExpr> alternatives) {
  const bool has_number = std::any_of(alternatives.begin(), alternatives.end(), [](const GrammarExpr& e) {
    const auto* ref = e.as<GrammarExpr::Ref>();
    return ref != nullptr && ref->name == kJsonNumberSymbol;
  });
  if (has_number) remove_integer_alternatives(alternatives);
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

std::vector<GrammarExpr> literal_per_byte(std::string_view bytes) {
  std::vector<GrammarExpr> out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(GrammarExpr::literal(std::string(1, c)));
  return out;
}

std::vector<GrammarExpr> literal_list(std::vector<std::string> strings) {
  std::vector<GrammarExpr> out;
  out.reserve(strings.size());
  for (std::string& s : strings) out.push_back(GrammarExpr::literal(std::move(s)));
  return out;
}

void referenced_symbols(const GrammarExpr& e, std::vector<std::string_view>& out) {
  grammar::walk_grammar_expr(e, grammar::ChildOrder::kWritten, [&](const GrammarExpr& node) {
    if (const auto* ref = node.as<GrammarExpr::Ref>()) out.emplace_back(ref->name);
    return grammar::WalkStep::kDescend;
  });
}

GrammarExpr quoted_string_expr(std::string_view char_rule) {
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(GrammarExpr::literal("\""));
  items.push_back(GrammarExpr::repeat(symbol_expr(char_rule), grammar::Quantifier::zero_or_more()));
  items.push_back(GrammarExpr::literal("\""));
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr item_separator_expr() { return symbol_expr("JSON_ITEM_SEPARATOR"); }

}  // namespace quorvel::json_schema
