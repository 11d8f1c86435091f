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
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/grammar_expr_walk.hpp"

namespace quorvel::grammar::quor_detail {

// What a rebuilt ExprNFA keeps of the original's flags. Its automaton and
// labels are always kept and its state names and cached DFA always dropped;
// `direct_regular_parser` is always cleared.
enum class NfaFlags : std::uint8_t {
  kClear,                  // minimized and right_linear false
  kKeepMinimizedAndLinear  // minimized and right_linear copied
};

// `e` rebuilt around its rewritten children (in the order of expr_child).
inline GrammarExpr rebuild_with_children(const GrammarExpr& e, std::vector<GrammarExpr> children,
                                         NfaFlags nfa_flags) {
  if (e.kind() != GrammarExprKind::kExprNFA) return rebuild_expr(e, std::move(children));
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

// Rebuilds `expr` bottom-up, children in the order of expr_child (grammar_expr_walk.hpp).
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
  stack.push_back(Frame{&expr, expr_child_count(expr), {}});
  while (true) {
    Frame& top = stack.back();
    if (top.done.size() < top.child_count) {
      const GrammarExpr& child = expr_child(*top.node, top.done.size());
      std::optional<GrammarExpr> replaced = QUORVEL_TRY(replace(child));
      if (replaced) {
        top.done.push_back(std::move(*replaced));
      } else {
        // `top` may dangle after the push; nothing below uses it.
        stack.push_back(Frame{&child, expr_child_count(child), {}});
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
