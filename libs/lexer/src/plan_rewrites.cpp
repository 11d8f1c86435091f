#include "quorvel/lexer/plan_rewrites.hpp"

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"

namespace quorvel::lexer {
namespace {

// The operands of an intersection item: the item itself or a Shared node
// whose target is one (one level).
const Expr::Intersect* as_intersection_item(const Expr& item) {
  if (const auto* n = item.as<Expr::Intersect>()) return n;
  if (const auto* s = item.as<Expr::Shared>()) return s->target->as<Expr::Intersect>();
  return nullptr;
}

}  // namespace

void count_bounded_repeat_bodies(const Expr& e, RepeatBodyCounts& counts) {
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      count_bounded_repeat_bodies(*n->expr, counts);
      count_bounded_repeat_bodies(*n->intersect, counts);
      return;
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      count_bounded_repeat_bodies(*n->expr, counts);
      count_bounded_repeat_bodies(*n->exclude, counts);
      return;
    }
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items) count_bounded_repeat_bodies(item, counts);
      return;
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items)
        count_bounded_repeat_bodies(item, counts);
      return;
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      if (r->max.has_value()) {
        const Expr& body = follow_shared(*r->expr);
        auto it = counts.find(body);
        if (it == counts.end()) {
          counts.insert({body.clone(), 1});
        } else {
          it.value() += 1;
        }
        count_bounded_repeat_bodies(body, counts);
      } else {
        count_bounded_repeat_bodies(*r->expr, counts);
      }
      return;
    }
    case ExprKind::kShared:
      count_bounded_repeat_bodies(*e.as<Expr::Shared>()->target, counts);
      return;
    default:
      return;
  }
}

std::optional<ByteClassRepeat> byte_class_repeat(const Expr& e) {
  const auto* r = follow_shared(e).as<Expr::Repeat>();
  if (r == nullptr || !r->max.has_value()) return std::nullopt;
  const uint64_t max = *r->max;
  if (max > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  std::optional<U8Set> set = single_byte_set(*r->expr);
  if (!set || set->is_empty()) return std::nullopt;
  if (max < 1 || max < r->min) return std::nullopt;
  return ByteClassRepeat{*set, r->min, max};
}

std::optional<Expr> hoist_intersect_from_seq(const Expr& e) {
  const auto* seq = follow_shared(e).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  std::optional<size_t> found;
  for (size_t i = 0; i < seq->items.size(); ++i) {
    if (as_intersection_item(seq->items[i]) == nullptr) continue;
    if (found) return std::nullopt;
    found = i;
  }
  if (!found) return std::nullopt;
  const Expr::Intersect* n = as_intersection_item(seq->items[*found]);
  return Expr::intersect(with_seq_item_replaced(seq->items, *found, *n->expr),
                         with_seq_item_replaced(seq->items, *found, *n->intersect));
}

Expr replace_cached_subexprs(Expr e, const NestedGroupOpContext& ctx, bool replace_self) {
  if (replace_self && !ctx.compiled.empty()) {
    if (auto it = ctx.compiled.find(e); it != ctx.compiled.end()) return Expr::dfa(it->second);
  }
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      auto& n = std::get<Expr::Intersect>(e.node());
      *n.expr = replace_cached_subexprs(std::move(*n.expr), ctx, true);
      *n.intersect = replace_cached_subexprs(std::move(*n.intersect), ctx, true);
      return e;
    }
    case ExprKind::kExclude: {
      auto& n = std::get<Expr::Exclude>(e.node());
      *n.expr = replace_cached_subexprs(std::move(*n.expr), ctx, true);
      *n.exclude = replace_cached_subexprs(std::move(*n.exclude), ctx, true);
      return e;
    }
    case ExprKind::kSeq:
      for (Expr& item : std::get<Expr::Seq>(e.node()).items) {
        item = replace_cached_subexprs(std::move(item), ctx, true);
      }
      return e;
    case ExprKind::kChoice:
      for (Expr& item : std::get<Expr::Choice>(e.node()).items) {
        item = replace_cached_subexprs(std::move(item), ctx, true);
      }
      return e;
    case ExprKind::kRepeat: {
      auto& r = std::get<Expr::Repeat>(e.node());
      *r.expr = replace_cached_subexprs(std::move(*r.expr), ctx, true);
      return e;
    }
    case ExprKind::kShared: {
      const Expr& target = *e.as<Expr::Shared>()->target;
      Expr rebuilt = replace_cached_subexprs(target.clone(), ctx, true);
      if (rebuilt.eq(target)) return e;
      return rebuilt;
    }
    default:
      return e;
  }
}

base::Result<PlanShape> exprs_plan_shape_equal(const Expr& a, const Expr& b) {
  auto plan_of = [](const Expr& e) -> base::Result<TokenizerCompilePlan> {
    std::optional<Expr> hoisted = hoist_intersect_from_seq(e);
    const Expr& use = hoisted ? *hoisted : e;
    return build_tokenizer_compile_plan(std::span<const Expr>(&use, 1), std::nullopt);
  };
  TokenizerCompilePlan pa = QUORVEL_TRY(plan_of(a));
  TokenizerCompilePlan pb = QUORVEL_TRY(plan_of(b));
  const bool equal = pa.visible_groups == 1 && pb.visible_groups == 1 &&
                     pa.num_groups() == pb.num_groups() && pa.exclusions == pb.exclusions &&
                     pa.intersections == pb.intersections && pa.num_groups() != 0;
  return PlanShape{equal, pa.num_groups()};
}

}  // namespace quorvel::lexer
