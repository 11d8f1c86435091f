// Operand preparation: one lowering per distinct expression, with the
// bodies of bounded repeats compiled first into a private cache so that
// large repeats can be lowered to a bounded repeat operand instead of an
// unrolled DFA. Lowerings are independent; on the pool their results are
// stored by distinct index, so the output equals the serial one.
#include <absl/container/flat_hash_map.h>

#include <variant>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {

namespace {

// Expressions of the caller's list compared by value through pointers; the
// maps are lookup only, the vectors beside them keep first-seen order.
struct ExprPtrHash {
  size_t operator()(const Expr* e) const { return static_cast<size_t>(e->hash(0)); }
};
struct ExprPtrEq {
  bool operator()(const Expr* a, const Expr* b) const { return a->eq(*b); }
};
using ExprIndex = absl::flat_hash_map<const Expr*, uint32_t, ExprPtrHash, ExprPtrEq>;

const Expr& follow_shared(const Expr& e) {
  const Expr* p = &e;
  while (const auto* s = p->as<Expr::Shared>()) p = s->target.get();
  return *p;
}

// Bodies of repeats with an upper bound, first-seen order, each once.
void collect_bounded_bodies(const Expr& e, ExprIndex& seen, std::vector<const Expr*>& out) {
  const Expr& x = follow_shared(e);
  if (const auto* r = x.as<Expr::Repeat>()) {
    if (r->max.has_value()) {
      const Expr& body = follow_shared(*r->expr);
      if (seen.try_emplace(&body, static_cast<uint32_t>(out.size())).second) out.push_back(&body);
    }
    collect_bounded_bodies(*r->expr, seen, out);
  } else if (const auto* i = x.as<Expr::Intersect>()) {
    collect_bounded_bodies(*i->expr, seen, out);
    collect_bounded_bodies(*i->intersect, seen, out);
  } else if (const auto* ex = x.as<Expr::Exclude>()) {
    collect_bounded_bodies(*ex->expr, seen, out);
    collect_bounded_bodies(*ex->exclude, seen, out);
  } else if (const auto* s = x.as<Expr::Seq>()) {
    for (const Expr& item : s->items) collect_bounded_bodies(item, seen, out);
  } else if (const auto* c = x.as<Expr::Choice>()) {
    for (const Expr& item : c->items) collect_bounded_bodies(item, seen, out);
  }
}

constexpr size_t kInlineDistinctLimit = 33;

}  // namespace

base::Result<PreparedOperands> prepare_product_operands(std::span<const Expr> exprs, bool profile,
                                                        bool try_trace, bool inline_small) {
  PreparedOperands out;
  // 1. Distinct expressions.
  ExprIndex index;
  std::vector<const Expr*> distinct;
  std::vector<uint64_t> first_position;
  out.distinct_index.reserve(exprs.size());
  for (size_t pos = 0; pos < exprs.size(); ++pos) {
    const Expr& e = follow_shared(exprs[pos]);
    auto [it, inserted] = index.try_emplace(&e, static_cast<uint32_t>(distinct.size()));
    if (inserted) {
      distinct.push_back(&e);
      first_position.push_back(pos);
    }
    out.distinct_index.push_back(it->second);
  }
  const bool serial = inline_small && distinct.size() < kInlineDistinctLimit;

  // 2-3. Bounded repeat bodies, compiled into a private cache.
  ExprIndex body_seen;
  std::vector<const Expr*> bodies;
  for (const Expr* e : distinct) collect_bounded_bodies(*e, body_seen, bodies);
  std::vector<base::Result<std::optional<LexerDfa>>> compiled;
  compiled.reserve(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) compiled.emplace_back(std::nullopt);
  for_each_index(bodies.size(), !serial, [&](size_t i) { compiled[i] = compile_prefix_free_dfa(*bodies[i]); });
  SharedSubexprDfaCache cache;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (!compiled[i].has_value()) return std::unexpected(compiled[i].error());
    std::optional<LexerDfa>& dfa = *compiled[i];
    if (!dfa.has_value() || dfa->num_states() == 0 || !is_prefix_free(*dfa)) continue;
    cache.insert(bodies[i]->clone(), std::make_shared<const LexerDfa>(std::move(*dfa)));
  }
  compiled.clear();

  // 4. One lowering per distinct expression.
  const SharedSubexprDfaCache* cache_arg = cache.empty() ? nullptr : &cache;
  std::vector<std::optional<base::Result<ProductOperand>>> lowered(distinct.size());
  std::vector<std::optional<double>> times(distinct.size());
  for_each_index(distinct.size(), !serial, [&](size_t i) {
    std::optional<base::Instant> start;
    if (profile) start = base::Instant::now();
    lowered[i].emplace(lower_product_operand(*distinct[i], try_trace, true, cache_arg));
    if (start) times[i] = start->elapsed_ms();
  });

  std::vector<std::shared_ptr<const ProductOperand>> shared;
  shared.reserve(distinct.size());
  for (auto& op : lowered) {
    if (!op->has_value()) return std::unexpected(op->error());
    shared.push_back(std::make_shared<const ProductOperand>(std::move(**op)));
  }

  // 5. Profiles.
  if (profile) {
    std::vector<OperandProfile> profiles(distinct.size());
    for (uint64_t d : out.distinct_index) ++profiles[d].occurrences;
    for (size_t i = 0; i < distinct.size(); ++i) {
      OperandProfile& p = profiles[i];
      p.first_position = first_position[i];
      p.prepare_ms = times[i];
      const ProductOperand& op = *shared[i];
      if (const auto* seq = std::get_if<ProductOperand::ByteClassSequence>(&op.value())) {
        p.states = seq->sets.size() + 1;
        for (const U8Set& s : seq->sets) p.transitions += s.count();
      } else if (const LexerDfa* dfa = op.backing_dfa()) {
        p.states = dfa->num_states();
        p.transitions = dfa->transition_count();
      }
    }
    out.profile = std::move(profiles);
  }

  // 6-7. Operands per position.
  out.operands.reserve(exprs.size());
  for (uint64_t d : out.distinct_index) out.operands.push_back(shared[d]);
  out.reused = exprs.size() - distinct.size();
  return out;
}

}  // namespace quorvel::lexer
