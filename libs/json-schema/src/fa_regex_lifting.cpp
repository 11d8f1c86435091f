// Lifting inline patterns out of expression automata: every Regex leaf inside
// the labels of an ExprNFA registered as a value rule becomes a terminal rule
// of its own, referred to by a symbol.

#include <string>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr_walk.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::GrammarExprKind;

bool contains_regex_leaf(const GrammarExpr& expr) {
  return !grammar::walk_grammar_expr(expr, grammar::ChildOrder::kWritten, [](const GrammarExpr& e) {
    return e.kind() == GrammarExprKind::kRegex ? grammar::WalkStep::kStop
                                               : grammar::WalkStep::kDescend;
  });
}

namespace {

// Rewrites `e` in place. Depth first, left to right; the explicit stack holds
// the nodes still to visit, last child pushed first so the first child is
// rewritten first.
void lift_regex_leaves(JsonSchemaLowering& state, GrammarExpr& root) {
  std::vector<GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    GrammarExpr* e = stack.back();
    stack.pop_back();
    std::vector<GrammarExpr*> children;
    switch (e->kind()) {
      case GrammarExprKind::kRegex: {
        std::string name = state.fresh_name("json_fa_regex_symbol");
        state.push_rule(name, std::move(*e));
        *e = symbol_expr(name);
        break;
      }
      case GrammarExprKind::kGroup:
        children.push_back(e->as<GrammarExpr::Group>()->child.get());
        break;
      case GrammarExprKind::kRepeat:
        children.push_back(e->as<GrammarExpr::Repeat>()->child.get());
        break;
      case GrammarExprKind::kSequence:
        for (GrammarExpr& c : e->as<GrammarExpr::Sequence>()->items) children.push_back(&c);
        break;
      case GrammarExprKind::kChoice:
        for (GrammarExpr& c : e->as<GrammarExpr::Choice>()->alternatives) children.push_back(&c);
        break;
      case GrammarExprKind::kSubtract: {
        auto* s = e->as<GrammarExpr::Subtract>();
        children.push_back(s->left.get());
        children.push_back(s->right.get());
        break;
      }
      case GrammarExprKind::kIntersect: {
        auto* s = e->as<GrammarExpr::Intersect>();
        children.push_back(s->left.get());
        children.push_back(s->right.get());
        break;
      }
      case GrammarExprKind::kSeparatedSequence: {
        auto* s = e->as<GrammarExpr::SeparatedSequence>();
        for (auto& item : s->items) children.push_back(item.expr.get());
        children.push_back(s->separator.get());
        break;
      }
      case GrammarExprKind::kExprNFA: {
        grammar::ExprNFA& nfa = *e->as<GrammarExpr::ExprNFA>()->automaton;
        bool any_regex = false;
        for (const GrammarExpr& label : nfa.symbols) any_regex = any_regex || contains_regex_leaf(label);
        if (any_regex) {
          nfa.minimized = false;
          nfa.dfa.reset();
        }
        // The interning index (if any) would go stale with the labels.
        nfa.symbol_index.reset();
        for (GrammarExpr& label : nfa.symbols) children.push_back(&label);
        break;
      }
      default:
        break;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

GrammarExpr json_fa_regex_symbol(JsonSchemaLowering& state, GrammarExpr expr) {
  lift_regex_leaves(state, expr);
  return expr;
}

}  // namespace quorvel::json_schema
