#include "quorvel/lexer/nested_group_ops.hpp"

#include <algorithm>
#include <utility>

#include "oneapi/tbb/parallel_invoke.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/dense_exclusion.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

namespace switches = base::switches;

using SharedDfa = std::shared_ptr<const LexerDfa>;

constexpr std::string_view kPrewarmMissing =
    "shared nested group-op cache must be prewarmed before parallel compilation";

bool is_group_op(const Expr& e) {
  return e.kind() == ExprKind::kIntersect || e.kind() == ExprKind::kExclude;
}

void record_compile_time(NestedGroupOpContext& ctx, double ms) {
  ctx.compiled_ms += ms;
  ctx.max_compile_ms = std::max(ctx.max_compile_ms, ms);
}

base::Result<SharedDfa> compile_leaf(const Expr& e) {
  SingleExprCompiled c = QUORVEL_TRY(single_expr_path(e));
  return std::make_shared<const LexerDfa>(std::move(c.dfa));
}

// The automaton of an operand that lowering left as a Dfa node, else the
// leaf compile of the lowered operand.
base::Result<SharedDfa> operand_dfa(const Expr& lowered) {
  if (const auto* d = lowered.as<Expr::Dfa>()) return d->dfa;
  return compile_leaf(lowered);
}

// An Exclude whose excluded side is itself structured: the two sides are
// compiled on their own and the difference is taken directly when the dense
// product accepts the pair.
bool takes_dense_exclusion(const Expr& e) {
  const auto* x = e.as<Expr::Exclude>();
  if (x == nullptr) return false;
  switch (x->exclude->kind()) {
    case ExprKind::kIntersect:
    case ExprKind::kSeq:
    case ExprKind::kChoice:
    case ExprKind::kExclude:
    case ExprKind::kRepeat:
    case ExprKind::kShared:
      return true;
    default:
      return false;
  }
}

base::Result<SharedDfa> compile_here(const Expr& e, NestedGroupOpContext& ctx) {
  if (takes_dense_exclusion(e)) {
    const auto* x = e.as<Expr::Exclude>();
    Expr left = QUORVEL_TRY(lower_nested_group_ops(x->expr->clone(), ctx));
    Expr right = QUORVEL_TRY(lower_nested_group_ops(x->exclude->clone(), ctx));
    SharedDfa left_dfa = QUORVEL_TRY(operand_dfa(left));
    SharedDfa right_dfa = QUORVEL_TRY(operand_dfa(right));
    if (std::optional<LexerDfa> diff =
            dense_binary_exclusion(*left_dfa, *right_dfa, expr_alphabet(e))) {
      return std::make_shared<const LexerDfa>(*std::move(diff));
    }
  }
  return compile_nested_group_op(e, ctx);
}

base::Result<Expr> lower_group_op(const Expr& e, NestedGroupOpContext& ctx) {
  if (!ctx.compiled.empty()) {
    if (auto it = ctx.compiled.find(e); it != ctx.compiled.end()) {
      ctx.hits += 1;
      return Expr::dfa(it->second);
    }
  }
  if (ctx.shared_cache != nullptr) {
    if (std::optional<std::shared_ptr<NestedGroupOpSlot>> slot = ctx.shared_cache->slot(e)) {
      const base::Instant start = base::Instant::now();
      const NestedGroupOpSlot& cell = **slot;
      SharedDfa dfa;
      if (const SharedDfa* ready = cell.get()) {
        dfa = *ready;
        ctx.hits += 1;
      } else {
        if (!ctx.allow_slot_fill) base::fatal(kPrewarmMissing);
        SharedDfa mine = QUORVEL_TRY(compile_nested_group_op(e, ctx));
        dfa = cell.get_or_init([&] { return mine; });
        if (dfa == mine) {
          ctx.misses += 1;
          record_compile_time(ctx, start.elapsed_ms());
        } else {
          ctx.hits += 1;  // another thread filled it first; its automaton stays
        }
      }
      ctx.compiled.insert_or_assign(e.clone(), dfa);
      return Expr::dfa(std::move(dfa));
    }
  }
  ctx.misses += 1;
  const base::Instant start = base::Instant::now();
  SharedDfa dfa = QUORVEL_TRY(compile_here(e, ctx));
  record_compile_time(ctx, start.elapsed_ms());
  ctx.compiled.insert_or_assign(e.clone(), dfa);
  return Expr::dfa(std::move(dfa));
}

base::Result<void> lower_in_place(Expr& e, NestedGroupOpContext& ctx) {
  switch (e.kind()) {
    case ExprKind::kU8Seq:
    case ExprKind::kU8Class:
    case ExprKind::kDfa:
    case ExprKind::kEpsilon:
      return {};
    case ExprKind::kSeq:
      for (Expr& item : std::get<Expr::Seq>(e.node()).items) {
        QUORVEL_TRY_VOID(lower_in_place(item, ctx));
      }
      return {};
    case ExprKind::kChoice:
      for (Expr& item : std::get<Expr::Choice>(e.node()).items) {
        QUORVEL_TRY_VOID(lower_in_place(item, ctx));
      }
      return {};
    case ExprKind::kRepeat:
      return lower_in_place(*std::get<Expr::Repeat>(e.node()).expr, ctx);
    case ExprKind::kShared: {
      const Expr& target = *e.as<Expr::Shared>()->target;
      // Nothing to lower keeps the node (and its sharing) without copying
      // the target.
      if (!has_group_op(target)) return {};
      Expr lowered = target.clone();
      QUORVEL_TRY_VOID(lower_in_place(lowered, ctx));
      if (!lowered.eq(target)) e = std::move(lowered);
      return {};
    }
    case ExprKind::kIntersect:
    case ExprKind::kExclude: {
      Expr replaced = QUORVEL_TRY(lower_group_op(e, ctx));
      e = std::move(replaced);
      return {};
    }
  }
  return {};
}

}  // namespace

base::Result<Expr> lower_nested_group_ops(Expr e, NestedGroupOpContext& ctx) {
  QUORVEL_TRY_VOID(lower_in_place(e, ctx));
  return e;
}

base::Result<std::shared_ptr<const LexerDfa>> compile_nested_group_op(const Expr& op,
                                                                      NestedGroupOpContext& ctx) {
  TokenizerCompilePlan plan =
      QUORVEL_TRY(plan_nested_groups(std::span<const Expr>(&op, 1), std::nullopt, ctx));
  CompiledPlan out = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
  return std::make_shared<const LexerDfa>(std::move(out.dfa));
}

// ---- Shared nested group operations ----------------------------------------

std::shared_ptr<const NestedGroupOpCache> plan_shared_nested_group_ops(
    std::span<const Expr> exprs, const PartitionMap& partitions) {
  const bool timing = switches::read_now::profile_tokenizer_timing();
  const base::Instant start = base::Instant::now();

  const uint64_t partition_count = partitions.size();
  uint64_t singleton_count = 0;
  bool heavy = false;
  for (const auto& [id, terminals] : partitions) {
    if (terminals.size() == 1) singleton_count += 1;
    if (terminals.size() >= 16) {
      uint64_t ops = 0;
      for (uint64_t t : terminals) {
        if (t >= exprs.size()) base::fatal("partition terminal index is out of range");
        ops += group_op_count(exprs[t]);
      }
      if (ops > 127) heavy = true;
    }
  }
  const bool trace = switches::read_now::experiment_product_trace_shared_nested_group_ops();
  const bool mostly_singletons =
      partition_count >= 64 && 4 * singleton_count >= 3 * partition_count;
  if (!heavy && !trace && !mostly_singletons) return nullptr;

  GroupOpCounts counts;
  for (const auto& [id, terminals] : partitions) {
    for (uint64_t t : terminals) {
      if (t >= exprs.size()) base::fatal("partition terminal index is out of range");
      GroupChain chain = split_group_chain(exprs[t]);
      group_op_occurrences(chain.base, counts);
      for (const Expr& b : chain.excluded) group_op_occurrences(b, counts);
      for (const Expr& b : chain.intersected) group_op_occurrences(b, counts);
    }
  }
  base::FxHashSet<Expr> registered;
  for (const auto& [e, n] : counts) {
    if (n >= 2) registered.insert(e.clone());
  }
  if (timing) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("shared_duplicate_nested_ops")
        .kv("partitions", partition_count)
        .kv("singleton_partitions", singleton_count)
        .kv("duplicated", static_cast<uint64_t>(registered.size()))
        .kv_ms("scan_ms", start)
        .emit();
  }
  if (registered.empty()) return nullptr;
  return std::make_shared<const NestedGroupOpCache>(std::move(registered));
}

bool nested_group_op_cache_is_prewarmed(const NestedGroupOpCache& cache) {
  // Slots are only ever added and set once, so a full count followed by a
  // ready check of each slot sees a state that holds from then on.
  if (cache.slot_count() != cache.marked().size()) return false;
  for (const Expr& e : cache.marked()) {
    std::optional<std::shared_ptr<NestedGroupOpSlot>> slot = cache.slot(e);
    if (!slot || !(*slot)->is_ready()) return false;
  }
  return true;
}

base::Result<std::shared_ptr<const LexerDfa>> compile_nested_op_job(
    const Expr& op, const std::shared_ptr<const NestedGroupOpCache>& shared) {
  NestedGroupOpContext ctx = NestedGroupOpContext::bound_to(shared);
  Expr lowered = QUORVEL_TRY(lower_nested_group_ops(op.clone(), ctx));
  return operand_dfa(lowered);
}

void collect_known_nested_ops(const Expr& e, const base::FxHashSet<Expr>& known, bool skip_root,
                              base::FxIndexSet<Expr>& out) {
  if (known.empty()) return;
  if (!skip_root && is_group_op(e) && known.contains(e) && !out.contains(e)) {
    out.insert(e.clone());
  }
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      collect_known_nested_ops(*n->expr, known, false, out);
      collect_known_nested_ops(*n->intersect, known, false, out);
      return;
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      collect_known_nested_ops(*n->expr, known, false, out);
      collect_known_nested_ops(*n->exclude, known, false, out);
      return;
    }
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items)
        collect_known_nested_ops(item, known, false, out);
      return;
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items)
        collect_known_nested_ops(item, known, false, out);
      return;
    case ExprKind::kRepeat:
      collect_known_nested_ops(*e.as<Expr::Repeat>()->expr, known, false, out);
      return;
    case ExprKind::kShared:
      collect_known_nested_ops(*e.as<Expr::Shared>()->target, known, false, out);
      return;
    default:
      return;
  }
}

base::Result<void> prewarm_shared_nested_root(const std::shared_ptr<const NestedGroupOpCache>& cache,
                                              const Expr& root) {
  std::optional<std::shared_ptr<NestedGroupOpSlot>> slot = cache->slot(root);
  if (!slot) base::fatal("prewarm root must be registered as duplicated");
  const NestedGroupOpSlot& cell = **slot;
  if (cell.is_ready()) return {};

  SharedDfa dfa;
  if (const auto* x = root.as<Expr::Exclude>()) {
    base::Result<SharedDfa> left = SharedDfa();
    base::Result<SharedDfa> right = SharedDfa();
    tbb::parallel_invoke([&] { left = compile_nested_op_job(*x->expr, cache); },
                         [&] { right = compile_nested_op_job(*x->exclude, cache); });
    if (!left) return std::unexpected(left.error());
    if (!right) return std::unexpected(right.error());
    if (std::optional<LexerDfa> diff = dense_binary_exclusion(**left, **right, expr_alphabet(root))) {
      dfa = std::make_shared<const LexerDfa>(*std::move(diff));
    }
  }
  if (dfa == nullptr) {
    NestedGroupOpContext ctx = NestedGroupOpContext::bound_to(cache);
    TokenizerCompilePlan plan =
        QUORVEL_TRY(plan_nested_groups(std::span<const Expr>(&root, 1), std::nullopt, ctx));
    CompiledPlan out = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
    dfa = std::make_shared<const LexerDfa>(std::move(out.dfa));
  }
  cell.get_or_init([&] { return dfa; });
  return {};
}

base::Result<void> prewarm_nested_group_op_cache(
    const std::shared_ptr<const NestedGroupOpCache>& cache) {
  const bool timing = switches::read_now::profile_tokenizer_timing();
  const base::Instant start = base::Instant::now();

  struct Pending {
    const Expr* expr;
    base::FxIndexSet<Expr> deps;
  };
  // The registered set is a hash set; order the roots by their debug text
  // so that the layers (and any error met first) do not depend on hashing.
  std::vector<const Expr*> roots;
  roots.reserve(cache->marked().size());
  for (const Expr& e : cache->marked()) roots.push_back(&e);
  std::vector<std::string> keys;
  keys.reserve(roots.size());
  for (const Expr* e : roots) keys.push_back(e->debug_string());
  std::vector<size_t> order(roots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  std::vector<Pending> pending;
  pending.reserve(roots.size());
  for (size_t i : order) {
    Pending p{roots[i], {}};
    collect_known_nested_ops(*roots[i], cache->marked(), /*skip_root=*/true, p.deps);
    pending.push_back(std::move(p));
  }

  base::FxHashSet<Expr> done;
  uint64_t layers = 0;
  while (!pending.empty()) {
    std::vector<Pending> ready;
    std::vector<Pending> waiting;
    for (Pending& p : pending) {
      const bool all_done = std::all_of(p.deps.begin(), p.deps.end(),
                                        [&](const Expr& d) { return done.contains(d); });
      (all_done ? ready : waiting).push_back(std::move(p));
    }
    if (ready.empty()) base::fatal("duplicated nested group-op dependency graph must be acyclic");
    layers += 1;
    std::vector<base::Result<void>> results(ready.size());
    for_each_index(ready.size(), true, [&](size_t i) {
      results[i] = prewarm_shared_nested_root(cache, *ready[i].expr);
    });
    for (base::Result<void>& r : results) {
      if (!r) return std::unexpected(r.error());
    }
    for (const Pending& p : ready) done.insert(p.expr->clone());
    pending = std::move(waiting);
  }
  if (timing) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("shared_nested_prewarm")
        .kv("entries", static_cast<uint64_t>(done.size()))
        .kv("layers", layers)
        .kv_ms("elapsed_ms", start)
        .emit();
  }
  return {};
}

}  // namespace quorvel::lexer
