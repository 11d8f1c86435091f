// Separated sequences: the AstLowering members that lower an ordered item
// list with a separator between consecutive present items.
//
// Every item is lowered to a symbol that derives only non-empty strings (its
// non-empty form) together with a flag saying whether the item may be
// absent. The item list is then split into a binary tree; each inner node N
// over a left part L and a right part R gets
//
//   N → L P R        both parts present, one separator P between them
//   N → L            when R may be absent
//   N → R            when L may be absent
//
// so a separator stands exactly between items that are present, and N itself
// never derives the empty string (its own flag is "both parts may be
// absent"). Where the tree splits is the ordered-object shape.
//
// Item lists can be long (an object schema with thousands of properties),
// and the Left shape splits off one item per level, so the tree is walked
// with an explicit stack in the order a recursive walk would take: the
// separator of a node first, then its left part, then its right part, then
// its own nonterminal and rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"

namespace quorvel::grammar {
namespace {

using SeparatedItem = GrammarExpr::SeparatedItem;

Symbol nt(std::uint32_t id) { return Symbol::nonterminal(id); }

void add_rule(AstLowering& l, std::uint32_t lhs, std::vector<Symbol> rhs) {
  l.rules.push_back(Rule{lhs, std::move(rhs)});
}

// Whether an item counts as optional for the LeftBalanced split: Optional,
// ZeroOrMore, or a Range with min 0.
bool is_optional_item(const SeparatedItem& item) {
  if (!item.quantifier.has_value()) return false;
  switch (item.quantifier->kind()) {
    case QuantifierKind::kOptional:
    case QuantifierKind::kZeroOrMore:
      return true;
    case QuantifierKind::kOneOrMore:
      return false;
    case QuantifierKind::kRange:
      return item.quantifier->as<Quantifier::Range>()->min == 0;
  }
  return false;
}

// The number of items that go to the left part of a node over `items`
// (at least 2 items; the result is in [1, size - 1]).
std::size_t split_point(std::span<const SeparatedItem> items, OrderedObjectShape shape) {
  const std::size_t len = items.size();
  switch (shape) {
    case OrderedObjectShape::kBalanced:
      return len / 2;
    case OrderedObjectShape::kLeft:
      return len - 1;
    case OrderedObjectShape::kRight:
      return 1;
    case OrderedObjectShape::kLeftBalanced:
      for (std::size_t i = 0; i < len; ++i) {
        if (is_optional_item(items[i])) return i == 0 ? len / 2 : i;
      }
      return len - 1;
  }
  return len - 1;
}

}  // namespace

base::Result<SeparatedLowering> AstLowering::lower_separated_sequence(
    std::span<const GrammarExpr::SeparatedItem> items, const GrammarExpr& separator,
    OrderedObjectShape shape) {
  if (items.empty()) {
    // No item is ever present: a symbol without rules, always absent.
    return SeparatedLowering{nt(fresh_nonterminal()), true};
  }

  // One item: its non-empty form and whether it may be absent.
  const auto lower_item = [&](const SeparatedItem& item) -> base::Result<SeparatedLowering> {
    const GrammarExpr& expr = *item.expr;
    std::optional<Symbol> symbol;
    bool may_be_absent = false;
    bool absent_if_nullable = false;
    if (!item.quantifier.has_value()) {
      symbol = QUORVEL_TRY(nonnullable_member(expr));
      absent_if_nullable = true;
    } else {
      switch (item.quantifier->kind()) {
        case QuantifierKind::kOptional:
          symbol = QUORVEL_TRY(nonnullable_member(expr));
          may_be_absent = true;
          break;
        case QuantifierKind::kZeroOrMore:
          symbol = QUORVEL_TRY(separated_repeat(expr, separator, 1, std::nullopt));
          may_be_absent = true;
          break;
        case QuantifierKind::kOneOrMore:
          symbol = QUORVEL_TRY(separated_repeat(expr, separator, 1, std::nullopt));
          absent_if_nullable = true;
          break;
        case QuantifierKind::kRange: {
          const auto& range = *item.quantifier->as<Quantifier::Range>();
          if (range.max.has_value()) QUORVEL_TRY_VOID(check_repeat_range(range.min, *range.max));
          symbol = QUORVEL_TRY(
              separated_repeat(expr, separator, range.min > 0 ? range.min : 1, range.max));
          if (range.min == 0) {
            may_be_absent = true;
          } else {
            absent_if_nullable = true;
          }
          break;
        }
      }
    }
    if (absent_if_nullable) may_be_absent = QUORVEL_TRY(is_nullable(expr, rule_nullable));
    if (!symbol.has_value()) {
      // The item has no non-empty string, so it is never present: a symbol
      // that derives nothing keeps separators away from it.
      symbol = nt(fresh_nonterminal());
    }
    return SeparatedLowering{*symbol, may_be_absent};
  };

  struct Frame {
    std::size_t lo;
    std::size_t hi;
    std::size_t mid = 0;
    int stage = 0;  // 0: separator and left part next; 1: right part next; 2: finish
    Symbol separator{};
    SeparatedLowering left{};
  };
  std::vector<Frame> stack;
  SeparatedLowering ret{};
  bool ready = false;

  // Enters the node over [lo, hi): a single item is lowered at once.
  const auto enter = [&](std::size_t lo, std::size_t hi) -> base::Result<bool> {
    if (hi - lo == 1) {
      ret = QUORVEL_TRY(lower_item(items[lo]));
      return true;
    }
    stack.push_back(Frame{lo, hi});
    return false;
  };

  ready = QUORVEL_TRY(enter(0, items.size()));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.stage == 0) {
      top.separator = QUORVEL_TRY(lower_symbol(separator));
      top.mid = top.lo + split_point(items.subspan(top.lo, top.hi - top.lo), shape);
      top.stage = 1;
      const std::size_t lo = top.lo;
      const std::size_t mid = top.mid;
      ready = QUORVEL_TRY(enter(lo, mid));
      continue;
    }
    if (!ready) {
      // A frame past stage 0 is only on top again once the part it waits for
      // is ready.
      base::fatal("separated sequence walk resumed a node before its part was lowered");
    }
    if (top.stage == 1) {
      top.left = ret;
      top.stage = 2;
      const std::size_t mid = top.mid;
      const std::size_t hi = top.hi;
      ready = QUORVEL_TRY(enter(mid, hi));
      continue;
    }
    const Frame f = std::move(top);
    stack.pop_back();
    const SeparatedLowering right = ret;
    const std::uint32_t n = fresh_nonterminal();
    add_rule(*this, n, {f.left.symbol, f.separator, right.symbol});
    if (right.may_be_absent) add_rule(*this, n, {f.left.symbol});
    if (f.left.may_be_absent) add_rule(*this, n, {right.symbol});
    ret = SeparatedLowering{nt(n), f.left.may_be_absent && right.may_be_absent};
    ready = true;
  }
  return ret;
}

base::Result<std::optional<Symbol>> AstLowering::separated_repeat(
    const GrammarExpr& item, const GrammarExpr& separator, std::uint64_t min,
    std::optional<std::uint64_t> max) {
  const std::optional<Symbol> x = QUORVEL_TRY(nonnullable_member(item));
  if (!x.has_value()) return std::optional<Symbol>();
  const Symbol p = QUORVEL_TRY(lower_symbol(separator));
  // One step: a separator followed by an item.
  const std::uint32_t t = fresh_nonterminal();
  add_rule(*this, t, {p, *x});
  const RepeatTreeShape shape = repeat_tree_shape();
  if (max.has_value() && *max < min) return std::optional<Symbol>();

  Symbol head = *x;
  if (min > 1) {
    const std::uint32_t h = fresh_nonterminal();
    const std::uint32_t steps = QUORVEL_TRY(exact_repeat(nt(t), min - 1, shape));
    add_rule(*this, h, {*x, nt(steps)});
    head = nt(h);
  }
  if (max.has_value()) {
    if (min == *max) return std::optional<Symbol>(head);
    const std::uint32_t g = QUORVEL_TRY(range_repeat(nt(t), 0, *max - min, shape));
    const std::uint32_t r = fresh_nonterminal();
    add_rule(*this, r, {head, nt(g)});
    return std::optional<Symbol>(nt(r));
  }
  const std::uint32_t loop = fresh_nonterminal();
  add_rule(*this, loop, {});
  add_rule(*this, loop, recursive_pair(loop, nt(t)));
  const std::uint32_t r = fresh_nonterminal();
  add_rule(*this, r, {head, nt(loop)});
  return std::optional<Symbol>(nt(r));
}

}  // namespace quorvel::grammar
