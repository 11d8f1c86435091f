// Child access, rebuilding, and the explicit-stack walk over GrammarExpr
// trees.
//
// Expressions built from user text may be nested far deeper than the call
// stack allows (see grammar_expr.hpp), so walks over them keep their own
// stack. Every such walk goes through the helpers here, which fix one
// visiting order of the direct children of a node:
//
//   Group, Repeat       the child
//   Sequence            the items, first to last
//   Choice              the alternatives, first to last
//   Subtract, Intersect the left side, then the right side
//   SeparatedSequence   the items first to last, then the separator
//   ExprNFA             the automaton's symbols in symbol order
//   every other kind    none
//
//   // Every Ref name, in written order.
//   walk_grammar_expr(expr, ChildOrder::kWritten, [&](const GrammarExpr& e) {
//     if (const auto* r = e.as<GrammarExpr::Ref>()) names.push_back(r->name);
//     return WalkStep::kDescend;
//   });
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar {

// The number of direct children of `e` (see the order above).
inline std::size_t expr_child_count(const GrammarExpr& e) {
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
    case GrammarExprKind::kRepeat:
      return 1;
    case GrammarExprKind::kSequence:
      return e.as<GrammarExpr::Sequence>()->items.size();
    case GrammarExprKind::kChoice:
      return e.as<GrammarExpr::Choice>()->alternatives.size();
    case GrammarExprKind::kSubtract:
    case GrammarExprKind::kIntersect:
      return 2;
    case GrammarExprKind::kSeparatedSequence:
      return e.as<GrammarExpr::SeparatedSequence>()->items.size() + 1;
    case GrammarExprKind::kExprNFA:
      return e.as<GrammarExpr::ExprNFA>()->automaton->symbols.size();
    default:
      return 0;
  }
}

// Direct child `i` of `e` in the order above. REQUIRES: i < expr_child_count(e).
inline const GrammarExpr& expr_child(const GrammarExpr& e, std::size_t i) {
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
      return *e.as<GrammarExpr::Group>()->child;
    case GrammarExprKind::kRepeat:
      return *e.as<GrammarExpr::Repeat>()->child;
    case GrammarExprKind::kSequence:
      return e.as<GrammarExpr::Sequence>()->items[i];
    case GrammarExprKind::kChoice:
      return e.as<GrammarExpr::Choice>()->alternatives[i];
    case GrammarExprKind::kSubtract: {
      const auto* s = e.as<GrammarExpr::Subtract>();
      return i == 0 ? *s->left : *s->right;
    }
    case GrammarExprKind::kIntersect: {
      const auto* s = e.as<GrammarExpr::Intersect>();
      return i == 0 ? *s->left : *s->right;
    }
    case GrammarExprKind::kSeparatedSequence: {
      const auto* s = e.as<GrammarExpr::SeparatedSequence>();
      return i < s->items.size() ? *s->items[i].expr : *s->separator;
    }
    case GrammarExprKind::kExprNFA:
      return e.as<GrammarExpr::ExprNFA>()->automaton->symbols[i];
    default:
      base::fatal("child of a leaf grammar expression");
  }
}

// `e` rebuilt around new direct children, given in the order of expr_child
// (one per child of `e`), through the GrammarExpr factories: the node's own
// fields (quantifiers, allow_empty) are kept. `e` may not be an ExprNFA,
// whose rebuild depends on what the caller keeps of the automaton; a leaf
// comes back as a copy.
inline GrammarExpr rebuild_expr(const GrammarExpr& e, std::vector<GrammarExpr> children) {
  switch (e.kind()) {
    case GrammarExprKind::kGroup:
      return GrammarExpr::group(std::move(children[0]));
    case GrammarExprKind::kRepeat:
      return GrammarExpr::repeat(std::move(children[0]), e.as<GrammarExpr::Repeat>()->quantifier);
    case GrammarExprKind::kSequence:
      return GrammarExpr::sequence(std::move(children));
    case GrammarExprKind::kChoice:
      return GrammarExpr::choice(std::move(children));
    case GrammarExprKind::kSubtract:
      return GrammarExpr::subtract(std::move(children[0]), std::move(children[1]));
    case GrammarExprKind::kIntersect:
      return GrammarExpr::intersect(std::move(children[0]), std::move(children[1]));
    case GrammarExprKind::kSeparatedSequence: {
      const auto* s = e.as<GrammarExpr::SeparatedSequence>();
      std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items;
      items.reserve(s->items.size());
      for (std::size_t i = 0; i < s->items.size(); ++i) {
        items.emplace_back(std::move(children[i]), s->items[i].quantifier);
      }
      return GrammarExpr::separated_sequence(std::move(items), std::move(children.back()),
                                             s->allow_empty);
    }
    case GrammarExprKind::kExprNFA:
      base::fatal("rebuild_expr of an expression NFA");
    default:
      return e;
  }
}

// The order in which a walk visits the children of a node.
enum class ChildOrder {
  kWritten,   // first child first (a plain pre-order walk)
  kReversed,  // last child first (children pushed in order, popped from the top)
};

// Pushes the direct children of `e` onto `stack` so that popping the stack
// gives them in `order`.
inline void push_expr_children(const GrammarExpr& e, std::vector<const GrammarExpr*>& stack,
                               ChildOrder order) {
  const std::size_t n = expr_child_count(e);
  if (order == ChildOrder::kReversed) {
    for (std::size_t i = 0; i < n; ++i) stack.push_back(&expr_child(e, i));
  } else {
    for (std::size_t i = n; i > 0; --i) stack.push_back(&expr_child(e, i - 1));
  }
}

// What a walk does after visiting a node.
enum class WalkStep {
  kDescend,       // visit the node's children
  kSkipChildren,  // leave the node's children out
  kStop,          // end the walk
};

// Visits `root` and the expressions below it, pre-order, children in
// `order`. `visit(const GrammarExpr&)` returns a WalkStep. Returns false
// when `visit` stopped the walk, true when every node was visited.
// Iterative: any depth.
template <typename Visit>
bool walk_grammar_expr(const GrammarExpr& root, ChildOrder order, Visit&& visit) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    switch (visit(*e)) {
      case WalkStep::kDescend:
        push_expr_children(*e, stack, order);
        break;
      case WalkStep::kSkipChildren:
        break;
      case WalkStep::kStop:
        return false;
    }
  }
  return true;
}

// Adds to `out` the bytes of every Literal in a parser-rule body, the empty
// one included: through Group, Sequence, Choice, Repeat, separated sequences
// and ExprNFA symbols, not into Subtract or Intersect (their contents stay
// inside one terminal).
inline void collect_parser_literals(const GrammarExpr& root, std::set<std::string>& out) {
  walk_grammar_expr(root, ChildOrder::kReversed, [&](const GrammarExpr& e) {
    switch (e.kind()) {
      case GrammarExprKind::kLiteral:
        out.insert(e.as<GrammarExpr::Literal>()->bytes);
        return WalkStep::kDescend;
      case GrammarExprKind::kSubtract:
      case GrammarExprKind::kIntersect:
        return WalkStep::kSkipChildren;
      default:
        return WalkStep::kDescend;
    }
  });
}

}  // namespace quorvel::grammar
