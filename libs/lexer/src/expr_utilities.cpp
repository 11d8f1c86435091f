// Expression utilities of the tokenizer compiler; see expr_utilities.hpp.
#include "quorvel/lexer/expr_utilities.hpp"

#include <algorithm>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

U8Set expr_alphabet(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kU8Seq:
      return U8Set::from_bytes(std::span<const uint8_t>(e.as<Expr::U8Seq>()->bytes));
    case ExprKind::kU8Class:
      return e.as<Expr::U8Class>()->set;
    case ExprKind::kDfa: {
      U8Set set;
      for (const LexerDfaState& s : e.as<Expr::Dfa>()->dfa->states())
        for (const LexerTransition& t : s.transitions) set.insert(t.byte);
      return set;
    }
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      return expr_alphabet(*n->expr).intersection(expr_alphabet(*n->intersect));
    }
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const auto& items = e.kind() == ExprKind::kSeq ? e.as<Expr::Seq>()->items
                                                     : e.as<Expr::Choice>()->items;
      U8Set set;
      for (const Expr& item : items) set.union_with(expr_alphabet(item));
      return set;
    }
    case ExprKind::kExclude:
      return expr_alphabet(*e.as<Expr::Exclude>()->expr);
    case ExprKind::kRepeat:
      return expr_alphabet(*e.as<Expr::Repeat>()->expr);
    case ExprKind::kShared:
      return expr_alphabet(*e.as<Expr::Shared>()->target);
    case ExprKind::kEpsilon:
      return U8Set{};
  }
  return U8Set{};
}

bool expr_contains_shared(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kShared:
      return true;
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      return expr_contains_shared(*n->expr) || expr_contains_shared(*n->intersect);
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      return expr_contains_shared(*n->expr) || expr_contains_shared(*n->exclude);
    }
    case ExprKind::kSeq:
      return std::ranges::any_of(e.as<Expr::Seq>()->items, expr_contains_shared);
    case ExprKind::kChoice:
      return std::ranges::any_of(e.as<Expr::Choice>()->items, expr_contains_shared);
    case ExprKind::kRepeat:
      return expr_contains_shared(*e.as<Expr::Repeat>()->expr);
    default:
      return false;
  }
}

Expr with_seq_item_replaced(std::span<const Expr> items, size_t index, const Expr& replacement) {
  if (index >= items.size()) base::fatal("sequence item index out of range");
  std::vector<Expr> copy(items.begin(), items.end());
  copy[index] = replacement.clone();
  return Expr::normalize(Expr::raw_seq(std::move(copy)));
}

bool fold_group_op_member(GroupOpFoldState& state, uint32_t group, GroupOpKind kind) {
  if (group == 0 || group >= state.group_exprs.size()) return false;
  if (state.seen.size() < state.group_exprs.size()) state.seen.resize(state.group_exprs.size());
  if (state.seen[group]) return false;
  state.seen[group] = true;
  Expr operand = state.group_exprs[group].clone();
  state.accumulated = kind == GroupOpKind::kIntersect
                          ? Expr::intersect(std::move(state.accumulated), std::move(operand))
                          : Expr::exclude(std::move(state.accumulated), std::move(operand));
  return true;
}

uint8_t sorted_byte_table_lookup(std::span<const ByteTableEntry> table,
                                 std::span<const uint8_t> bytes, std::span<const uint8_t> text) {
  if (text.empty()) base::fatal("byte table lookup needs a non-empty byte string");
  const uint8_t key = text[0];
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const ByteTableEntry& e, uint8_t b) { return e.byte < b; });
  if (it == table.end() || it->byte != key) return 0;
  if (it->index >= bytes.size()) base::fatal("byte table index out of range");
  return bytes[it->index];
}

void set_union_product_state_groups(LexerDfa& dfa, uint32_t state,
                                    std::span<const ComponentStateRef> coordinates,
                                    std::span<const LexerDfa* const> components) {
  bool accepts = false;
  bool future = false;
  for (const ComponentStateRef& c : coordinates) {
    if (c.component >= components.size()) base::fatal("product component index out of range");
    const auto comp_states = components[c.component]->states();
    if (c.state >= comp_states.size()) base::fatal("product component state out of range");
    const LexerDfaState& s = comp_states[c.state];
    accepts = accepts || s.finalizers.contains(0);
    future = future || s.possible_future_group_ids.contains(0);
  }
  base::BitSet fin(1);
  base::BitSet fut(1);
  if (accepts) fin.insert(0);
  if (future) fut.insert(0);
  dfa.set_state_groups(state, std::move(fin), std::move(fut));
}

std::optional<std::shared_ptr<NestedGroupOpSlot>> NestedGroupOpCache::slot(const Expr& e) const {
  if (marked_.empty() || !marked_.contains(e)) return std::nullopt;
  base::PoisonGuard guard(mu_);
  auto it = slots_.find(e);
  if (it != slots_.end()) return it->second;
  auto cell = std::make_shared<NestedGroupOpSlot>();
  slots_.emplace(e.clone(), cell);
  return cell;
}

size_t NestedGroupOpCache::slot_count() const {
  base::PoisonGuard guard(mu_);
  return slots_.size();
}

}  // namespace quorvel::lexer
