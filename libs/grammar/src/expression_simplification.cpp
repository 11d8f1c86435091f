#include "quorvel/grammar/expression_simplification.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel/grammar/nesting_limit.hpp"

namespace quorvel::grammar {
namespace {

bool is_void(const GrammarExpr& e) {
  const auto* c = e.as<GrammarExpr::Choice>();
  return c != nullptr && c->alternatives.empty();
}

GrammarExpr void_expr() { return GrammarExpr::choice({}); }

const GrammarExpr::Repeat* as_repeat(const GrammarExpr& e, QuantifierKind kind) {
  const auto* r = e.as<GrammarExpr::Repeat>();
  return r != nullptr && r->quantifier.kind() == kind ? r : nullptr;
}

// Takes the child out of a Repeat (the Repeat is left behind, to be dropped).
GrammarExpr take_repeat_child(GrammarExpr& e) {
  return std::move(*e.as<GrammarExpr::Repeat>()->child);
}

GrammarExpr simplify_at(GrammarExpr expr, std::uint32_t depth);

// `r` is already simplified.
GrammarExpr optional_of_simplified(GrammarExpr r) {
  if (is_void(r) || r.is<GrammarExpr::Empty>()) return GrammarExpr::empty();
  if (as_repeat(r, QuantifierKind::kOptional) != nullptr) {
    return GrammarExpr::repeat(take_repeat_child(r), Quantifier::optional());
  }
  if (as_repeat(r, QuantifierKind::kZeroOrMore) != nullptr ||
      as_repeat(r, QuantifierKind::kOneOrMore) != nullptr) {
    return GrammarExpr::repeat(take_repeat_child(r), Quantifier::zero_or_more());
  }
  return GrammarExpr::repeat(std::move(r), Quantifier::optional());
}

GrammarExpr simplify_repeat(GrammarExpr r, const Quantifier& q) {
  switch (q.kind()) {
    case QuantifierKind::kOptional:
      return optional_of_simplified(std::move(r));
    case QuantifierKind::kZeroOrMore:
      if (is_void(r) || r.is<GrammarExpr::Empty>()) return GrammarExpr::empty();
      if (as_repeat(r, QuantifierKind::kOptional) != nullptr ||
          as_repeat(r, QuantifierKind::kZeroOrMore) != nullptr ||
          as_repeat(r, QuantifierKind::kOneOrMore) != nullptr) {
        return GrammarExpr::repeat(take_repeat_child(r), Quantifier::zero_or_more());
      }
      return GrammarExpr::repeat(std::move(r), Quantifier::zero_or_more());
    case QuantifierKind::kOneOrMore:
      if (is_void(r)) return void_expr();
      if (r.is<GrammarExpr::Empty>()) return GrammarExpr::empty();
      if (as_repeat(r, QuantifierKind::kOneOrMore) != nullptr) {
        return GrammarExpr::repeat(take_repeat_child(r), Quantifier::one_or_more());
      }
      if (as_repeat(r, QuantifierKind::kOptional) != nullptr ||
          as_repeat(r, QuantifierKind::kZeroOrMore) != nullptr) {
        return GrammarExpr::repeat(take_repeat_child(r), Quantifier::zero_or_more());
      }
      return GrammarExpr::repeat(std::move(r), Quantifier::one_or_more());
    case QuantifierKind::kRange: {
      const auto& range = *q.as<Quantifier::Range>();
      if (is_void(r)) return range.min >= 1 ? void_expr() : GrammarExpr::empty();
      if (range.max.has_value()) {
        if (range.min == 1 && *range.max == 1) return r;
        if (range.min == 0 && *range.max == 1) return optional_of_simplified(std::move(r));
        if (range.min == 0 && *range.max == 0) return GrammarExpr::empty();
      }
      return GrammarExpr::repeat(std::move(r), q);
    }
  }
  return GrammarExpr::repeat(std::move(r), q);
}

GrammarExpr simplify_at(GrammarExpr expr, std::uint32_t depth) {
  if (depth > kMaxGrammarNesting) return expr;
  switch (expr.kind()) {
    case GrammarExprKind::kSequence: {
      auto& items = expr.as<GrammarExpr::Sequence>()->items;
      std::vector<GrammarExpr> out;
      out.reserve(items.size());
      for (GrammarExpr& item : items) {
        GrammarExpr s = simplify_at(std::move(item), depth + 1);
        if (is_void(s)) return void_expr();
        if (auto* seq = s.as<GrammarExpr::Sequence>()) {
          for (GrammarExpr& inner : seq->items) out.push_back(std::move(inner));
        } else if (!s.is<GrammarExpr::Empty>()) {
          out.push_back(std::move(s));
        }
      }
      if (out.empty()) return GrammarExpr::empty();
      if (out.size() == 1) return std::move(out.front());
      return GrammarExpr::sequence(std::move(out));
    }
    case GrammarExprKind::kChoice: {
      auto& alts = expr.as<GrammarExpr::Choice>()->alternatives;
      std::vector<GrammarExpr> out;
      out.reserve(alts.size());
      for (GrammarExpr& alt : alts) {
        GrammarExpr s = simplify_at(std::move(alt), depth + 1);
        if (auto* choice = s.as<GrammarExpr::Choice>()) {
          for (GrammarExpr& inner : choice->alternatives) out.push_back(std::move(inner));
        } else {
          out.push_back(std::move(s));
        }
      }
      if (out.size() == 1) return std::move(out.front());
      return GrammarExpr::choice(std::move(out));
    }
    case GrammarExprKind::kSubtract: {
      auto* s = expr.as<GrammarExpr::Subtract>();
      return GrammarExpr::subtract(simplify_at(std::move(*s->left), depth + 1),
                                   simplify_at(std::move(*s->right), depth + 1));
    }
    case GrammarExprKind::kIntersect: {
      auto* s = expr.as<GrammarExpr::Intersect>();
      return GrammarExpr::intersect(simplify_at(std::move(*s->left), depth + 1),
                                    simplify_at(std::move(*s->right), depth + 1));
    }
    case GrammarExprKind::kRepeat: {
      auto* r = expr.as<GrammarExpr::Repeat>();
      const Quantifier q = r->quantifier;
      return simplify_repeat(simplify_at(std::move(*r->child), depth + 1), q);
    }
    case GrammarExprKind::kSeparatedSequence: {
      auto* s = expr.as<GrammarExpr::SeparatedSequence>();
      for (auto& item : s->items) *item.expr = simplify_at(std::move(*item.expr), depth + 1);
      *s->separator = simplify_at(std::move(*s->separator), depth + 1);
      return expr;
    }
    case GrammarExprKind::kExprNFA: {
      auto* n = expr.as<GrammarExpr::ExprNFA>();
      for (GrammarExpr& sym : n->automaton->symbols) sym = simplify_at(std::move(sym), depth + 1);
      return expr;
    }
    default:
      return expr;
  }
}

}  // namespace

GrammarExpr simplify_grammar_expr(GrammarExpr expr) { return simplify_at(std::move(expr), 0); }

GrammarExpr simplify_optional(GrammarExpr expr) {
  return optional_of_simplified(simplify_at(std::move(expr), 0));
}

void simplify_named_rules(NamedGrammar& grammar) {
  for (NamedRule& rule : grammar.rules) rule.expr = simplify_grammar_expr(std::move(rule.expr));
}

}  // namespace quorvel::grammar
