#include "quorvel/lexer/compile_plan.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/product_builder.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

namespace switches = base::switches;

// The parallel planning path pays off only for many terminals with many
// nested operations to compile.
constexpr size_t kParallelPlanMinTerminals = 16;
constexpr uint64_t kParallelPlanMinGroupOps = 128;

// One terminal after lowering: its main expression and its branches.
struct LoweredTerminal {
  Expr main;
  std::vector<Expr> excluded;
  std::vector<Expr> intersected;
};

base::Result<LoweredTerminal> lower_terminal(const Expr& input, NestedGroupOpContext& ctx) {
  GroupChain chain = split_group_chain(input);
  LoweredTerminal out;
  out.main = QUORVEL_TRY(lower_nested_group_ops(std::move(chain.base), ctx));
  out.excluded.reserve(chain.excluded.size());
  for (Expr& b : chain.excluded) {
    out.excluded.push_back(QUORVEL_TRY(lower_nested_group_ops(std::move(b), ctx)));
  }
  out.intersected.reserve(chain.intersected.size());
  for (Expr& b : chain.intersected) {
    out.intersected.push_back(QUORVEL_TRY(lower_nested_group_ops(std::move(b), ctx)));
  }
  return out;
}

bool parallel_plan_allowed(std::span<const Expr> exprs, const NestedGroupOpContext& ctx) {
  if (exprs.size() < kParallelPlanMinTerminals) return false;
  uint64_t ops = 0;
  for (const Expr& e : exprs) ops += group_op_count(e);
  if (ops < kParallelPlanMinGroupOps) return false;
  if (ctx.shared_cache != nullptr && !nested_group_op_cache_is_prewarmed(*ctx.shared_cache)) {
    return false;
  }
  return !switches::read_now::disable_parallel_nested_group_plan();
}

// One job per terminal, each with a context of its own bound to the same
// shared cache; only the counters come back to the caller's context.
base::Result<std::vector<LoweredTerminal>> lower_terminals_parallel(std::span<const Expr> exprs,
                                                                    NestedGroupOpContext& ctx) {
  struct JobOut {
    base::Result<LoweredTerminal> lowered = LoweredTerminal{};
    uint64_t hits = 0;
    uint64_t misses = 0;
    double compiled_ms = 0.0;
    double max_compile_ms = 0.0;
  };
  std::vector<JobOut> jobs(exprs.size());
  const std::shared_ptr<const NestedGroupOpCache> shared = ctx.shared_cache;
  for_each_index(exprs.size(), true, [&](size_t i) {
    NestedGroupOpContext job = NestedGroupOpContext::bound_to(shared);
    jobs[i].lowered = lower_terminal(exprs[i], job);
    jobs[i].hits = job.hits;
    jobs[i].misses = job.misses;
    jobs[i].compiled_ms = job.compiled_ms;
    jobs[i].max_compile_ms = job.max_compile_ms;
  });
  std::vector<LoweredTerminal> out;
  out.reserve(exprs.size());
  for (JobOut& j : jobs) {
    ctx.hits += j.hits;
    ctx.misses += j.misses;
    ctx.compiled_ms += j.compiled_ms;
    ctx.max_compile_ms = std::max(ctx.max_compile_ms, j.max_compile_ms);
    if (!j.lowered) return std::unexpected(j.lowered.error());
    out.push_back(*std::move(j.lowered));
  }
  return out;
}

void check_lowered(const LoweredTerminal& t) {
  if (has_group_op(t.main)) {
    base::fatal(
        "Expr::Exclude and Expr::Intersect are currently only supported at the top level of a "
        "terminal expression");
  }
  for (const Expr& b : t.excluded) {
    if (has_group_op(b)) {
      base::fatal("nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not supported");
    }
  }
  for (const Expr& b : t.intersected) {
    if (has_group_op(b)) {
      base::fatal(
          "nested Expr::Exclude/Expr::Intersect inside an intersection branch is not supported");
    }
  }
}

// Profile switches of one run, read on every call.
struct ProfileMode {
  bool timing = false;
  bool detail = false;
};

ProfileMode read_profile_mode(uint64_t num_groups) {
  if (switches::read_now::profile_tokenizer_trace()) return {true, true};
  if (switches::read_now::profile_tokenizer_detail()) {
    const bool on = num_groups >= 2;
    return {on, on};
  }
  if (switches::read_now::profile_tokenizer_timing()) return {num_groups >= 2, false};
  return {};
}

double stage_ms(bool timing, const base::Instant& start) {
  return timing ? start.elapsed_ms() : 0.0;
}

}  // namespace

base::Result<TokenizerCompilePlan> plan_nested_groups(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpContext& ctx) {
  const size_t n = exprs.size();
  if (labels && labels->size() != n) {
    base::fatal("assertion `left == right` failed: visible profile labels must match expression "
                "count\n  left: " +
                std::to_string(labels->size()) + "\n right: " + std::to_string(n));
  }

  std::vector<LoweredTerminal> lowered;
  if (parallel_plan_allowed(exprs, ctx)) {
    lowered = QUORVEL_TRY(lower_terminals_parallel(exprs, ctx));
  } else {
    lowered.reserve(n);
    for (const Expr& e : exprs) lowered.push_back(QUORVEL_TRY(lower_terminal(e, ctx)));
  }

  TokenizerCompilePlan plan;
  plan.visible_groups = n;
  plan.groups.reserve(n);
  if (labels) plan.profile_labels.emplace();
  for (size_t i = 0; i < n; ++i) {
    check_lowered(lowered[i]);
    plan.groups.push_back(std::move(lowered[i].main));
    if (labels) {
      plan.profile_labels->push_back(ComponentProfileLabel{
          (*labels)[i], std::string(kLabelKindVisible), expr_contains_shared(exprs[i])});
    }
  }

  uint32_t next_group = static_cast<uint32_t>(n);
  auto append_branches = [&](size_t terminal, std::vector<Expr>& branches,
                             LexerDfa::GroupRelation& relation, std::string_view name_infix,
                             std::string_view kind) {
    if (branches.empty()) return;
    std::set<uint32_t>& members = relation[static_cast<uint32_t>(terminal)];
    for (size_t k = 0; k < branches.size(); ++k) {
      if (labels) {
        plan.profile_labels->push_back(ComponentProfileLabel{
            (*labels)[terminal] + std::string(name_infix) + std::to_string(k), std::string(kind),
            expr_contains_shared(branches[k])});
      }
      plan.groups.push_back(std::move(branches[k]));
      members.insert(next_group++);
    }
  };
  for (size_t i = 0; i < n; ++i) {
    append_branches(i, lowered[i].excluded, plan.exclusions, "::exclude#",
                    kLabelKindInternalExclusion);
    append_branches(i, lowered[i].intersected, plan.intersections, "::intersect#",
                    kLabelKindInternalIntersection);
  }
  return plan;
}

base::Result<TokenizerCompilePlan> build_tokenizer_compile_plan(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels) {
  NestedGroupOpContext ctx;
  TokenizerCompilePlan plan = QUORVEL_TRY(plan_nested_groups(exprs, labels, ctx));
  if (ctx.misses != 0 && switches::read_now::profile_tokenizer_timing()) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("nested_group_ops")
        .kv("cache_entries", static_cast<uint64_t>(ctx.compiled.size()))
        .kv("cache_hits", ctx.hits)
        .kv("cache_misses", ctx.misses)
        .kv_ms("compiled_ms", ctx.compiled_ms)
        .kv_ms("max_compile_ms", ctx.max_compile_ms)
        .emit();
  }
  return plan;
}

base::Result<CompiledPlan> run_tokenizer_compile_plan(TokenizerCompilePlan plan,
                                                      PlanRunOptions options) {
  const uint64_t n = plan.num_groups();
  const ProfileMode mode = read_profile_mode(n);
  const bool product_plan = n >= 2;
  const base::Instant total_start = base::Instant::now();

  // Group byte sets: computed once, reused for the metadata step.
  base::Instant stage = base::Instant::now();
  std::vector<U8Set> alphabets;
  alphabets.reserve(n);
  for (const Expr& g : plan.groups) alphabets.push_back(expr_alphabet(g));
  const double group_set_ms = stage_ms(mode.timing, stage);

  stage = base::Instant::now();
  LexerDfa dfa;
  bool projected = false;
  if (n == 0) {
    dfa = LexerDfa(1);
  } else if (n == 1) {
    SingleExprCompiled c = QUORVEL_TRY(single_expr_path(plan.groups[0]));
    dfa = std::move(c.dfa);
  } else {
    ProductBuild built = QUORVEL_TRY(build_product_components(
        plan.groups,
        plan.profile_labels ? std::optional<std::span<const ComponentProfileLabel>>(
                                  *plan.profile_labels)
                            : std::nullopt,
        plan.visible_groups, plan.exclusions, plan.intersections, options.structural,
        plan.product_flag, options.share_components));
    dfa = std::move(built.dfa);
    projected = built.direct_single_visible_group;
  }
  const double dfa_build_ms = stage_ms(mode.timing, stage);

  stage = base::Instant::now();
  const uint64_t m = projected ? plan.visible_groups : n;
  dfa.set_num_groups(static_cast<uint32_t>(m));
  for (uint64_t i = 0; i < std::min(m, n); ++i) {
    dfa.set_group_u8set(static_cast<uint32_t>(i), alphabets[i]);
  }
  const double metadata_ms = stage_ms(mode.timing, stage);

  stage = base::Instant::now();
  bool changed = false;
  bool in_place = false;
  if (!projected) {
    if (!plan.exclusions.empty()) changed = dfa.apply_group_exclusions(plan.exclusions);
    if (!plan.intersections.empty()) {
      changed = dfa.apply_group_intersections(plan.intersections) || changed;
    }
    in_place = plan.visible_groups < n &&
               !switches::read_now::disable_in_place_group_projection();
    if (!in_place && changed) dfa.recompute_future_groups();
  }
  const double group_ops_ms = stage_ms(mode.timing, stage);

  stage = base::Instant::now();
  if (in_place) {
    dfa.truncate_groups(static_cast<uint32_t>(plan.visible_groups));
    if (changed) dfa.recompute_future_groups();
  } else if (!projected && plan.visible_groups < n) {
    dfa = dfa.with_first_groups(static_cast<uint32_t>(plan.visible_groups));
  }
  const double project_ms = stage_ms(mode.timing, stage);
  uint64_t pre_states = 0;
  uint64_t pre_transitions = 0;
  if (mode.timing) {
    pre_states = dfa.num_states();
    pre_transitions = dfa.transition_count();
  }

  stage = base::Instant::now();
  bool minimized = false;
  if (!product_plan || switches::read_now::force_tokenizer_minimize()) {
    dfa = dfa.minimized_dfa();
    minimized = true;
  }
  const double minimize_ms = stage_ms(mode.timing, stage);

  if (mode.detail) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("combined")
        .kv("groups", n)
        .kv("visible_groups", plan.visible_groups)
        .kv("product_dfa", product_plan)
        .kv("pre_minimize_states", pre_states)
        .kv("pre_minimize_transitions", pre_transitions)
        .kv("final_states", static_cast<uint64_t>(dfa.num_states()))
        .kv("final_transitions", dfa.transition_count())
        .kv("minimized_states",
            minimized ? std::to_string(dfa.num_states()) : std::string("not_run"))
        .emit();
  }
  if (mode.timing) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("compile_plan")
        .kv("groups", n)
        .kv("visible_groups", plan.visible_groups)
        .kv("product_dfa", product_plan)
        .kv_ms("group_set_ms", group_set_ms)
        .kv_ms("dfa_build_ms", dfa_build_ms)
        .kv_ms("metadata_ms", metadata_ms)
        .kv_ms("group_ops_ms", group_ops_ms)
        .kv_ms("project_ms", project_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("total_ms", total_start)
        .emit();
  }
  return CompiledPlan{std::move(dfa), product_plan, minimized};
}

}  // namespace quorvel::lexer
