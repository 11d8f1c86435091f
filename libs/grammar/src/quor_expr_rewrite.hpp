// The rebuilding walk shared by the quor scope rewrites (renaming references,
// lexer atoms, ignored atoms). Private to the quor lowering sources.
//
// The walk keeps its own stack of partly rebuilt nodes instead of recursing,
// so expressions of any depth are rewritten without touching the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::grammar::quor_detail {

// What a rebuilt ExprNFA keeps of the original's flags. Its automaton and
// labels are always kept and its state names and cached DFA always dropped;
// `direct_regular_parser` is always cleared.
enum class NfaFlags : std::uint8_t {
  kClear,                  // minimized and right_linear false
  kKeepMinimizedAndLinear  // minimized and right_linear copied
};

// The number of children the rewrite visits below `e`.
inline std::size_t rewrite_child_count(const GrammarExpr& e) {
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

// Child `i` of `e` in visiting order: items left to right, the left side
// before the right, separated-sequence items before the separator, ExprNFA
// symbols in symbol order. REQUIRES: i < rewrite_child_count(e).
inline const GrammarExpr& rewrite_child(const GrammarExpr& e, std::size_t i) {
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
      base::fatal("rewrite child of a leaf expression");
  }
}

// `e` rebuilt around its rewritten children (in visiting order).
inline GrammarExpr rebuild_with_children(const GrammarExpr& e, std::vector<GrammarExpr> children,
                                         NfaFlags nfa_flags) {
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
    case GrammarExprKind::kExprNFA: {
      const ExprNFA& original = *e.as<GrammarExpr::ExprNFA>()->automaton;
      ExprNFA rebuilt;
      rebuilt.nfa = original.nfa;
      rebuilt.symbols = std::move(children);
      rebuilt.state_names.reset();
      rebuilt.dfa.reset();
      const bool keep = nfa_flags == NfaFlags::kKeepMinimizedAndLinear;
      rebuilt.minimized = keep && original.minimized;
      rebuilt.right_linear = keep && original.right_linear;
      rebuilt.direct_regular_parser = false;
      rebuilt.symbol_index.reset();
      return GrammarExpr::expr_nfa(std::move(rebuilt));
    }
    default:
      return e;
  }
}

// Rebuilds `expr` bottom-up, children in visiting order (see rewrite_child).
// At every node `replace(node)` runs first, in pre-order: a value is the
// node's replacement (its children are not visited), nullopt descends.
// `replace` returns base::Result<std::optional<GrammarExpr>>; its first error
// ends the walk. Nodes without children that `replace` leaves alone are
// copied. Iterative: any depth.
template <typename Replace>
base::Result<GrammarExpr> rewrite_quor_expr(const GrammarExpr& expr, Replace& replace,
                                            NfaFlags nfa_flags) {
  std::optional<GrammarExpr> root = QUORVEL_TRY(replace(expr));
  if (root) return std::move(*root);

  struct Frame {
    const GrammarExpr* node;
    std::size_t child_count;
    std::vector<GrammarExpr> done;  // rewritten children so far
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&expr, rewrite_child_count(expr), {}});
  while (true) {
    Frame& top = stack.back();
    if (top.done.size() < top.child_count) {
      const GrammarExpr& child = rewrite_child(*top.node, top.done.size());
      std::optional<GrammarExpr> replaced = QUORVEL_TRY(replace(child));
      if (replaced) {
        top.done.push_back(std::move(*replaced));
      } else {
        // `top` may dangle after the push; nothing below uses it.
        stack.push_back(Frame{&child, rewrite_child_count(child), {}});
      }
      continue;
    }
    GrammarExpr built = rebuild_with_children(*top.node, std::move(top.done), nfa_flags);
    stack.pop_back();
    if (stack.empty()) return built;
    stack.back().done.push_back(std::move(built));
  }
}

}  // namespace quorvel::grammar::quor_detail
