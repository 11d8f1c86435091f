// Product component path.
//
// The direct build covers the common operand shapes (literal sets, byte
// chains, bounded repeats with suffixes, copies of precompiled automata)
// without an NFA or a subset construction; whatever it declines goes
// through a one-expression compile plan, which handles every expression.
// The profile line tells the two apart and, for the fallback, also reports
// what the failed direct attempt cost.
#include "quorvel/lexer/product_component_path.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/direct_build.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/lexer_nfa_determinize.hpp"
#include "quorvel/lexer/nested_group_ops.hpp"

namespace quorvel::lexer {
namespace {


// The smallest product (state pairs) this caller hands to the lazy
// product's deferred dense strategy.
constexpr uint64_t kPartitionLazyProductMinPairs = 1'000'000;

// A copy of a precompiled automaton may carry epsilon edges (a joined
// tokenizer's hub, for instance). The product walks byte moves only, so such
// a copy is read as a lexer NFA (byte moves, epsilon edges, group 0 where a
// state accepted any group), condensed and determinized again: the result is
// epsilon-free, accepts the same strings in group 0 and has strict future
// sets. Epsilon-free copies keep their groups and only get their future sets
// recomputed.
base::Result<LexerDfa> epsilon_free_copy(LexerDfa dfa) {
  if (!dfa.has_epsilons()) {
    dfa.recompute_future_groups();
    return dfa;
  }
  LexerNfa nfa;
  nfa.states = LexerNfa::with_states(dfa.num_states());
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    const LexerDfaState& st = dfa.state(s);
    LexerNfaState& out = nfa.states[s];
    for (const LexerTransition& t : st.transitions) {
      U8Set label;
      label.insert(t.byte);
      out.transitions.push_back({label, t.target});
    }
    out.epsilons = st.epsilons;
    if (!st.finalizers.is_empty()) out.groups.push_back(0);
  }
  nfa.start = 0;
  compute_epsilon_sccs(nfa);
  return class_alphabet_minimize(nfa);
}

uint64_t component_state_count(const ZeroMinRepeatProductResult::Component& c) {
  struct Count {
    uint64_t operator()(const LexerDfa& d) const { return d.num_states(); }
    uint64_t operator()(const ComponentAutomaton::DfaWithSegment& d) const {
      return d.dfa.num_states();
    }
    uint64_t operator()(const DenseProductComponent& d) const { return d.accepting.size(); }
  };
  return std::visit(Count{}, c);
}

}  // namespace

bool accept_deferred_exact_runtime(const ZeroMinRepeatProductResult::Component& component,
                                   const DeferredExactRuntime& runtime) {
  if (runtime.pairs.size() != component_state_count(component)) return false;
  if (runtime.operands.size() != 2) return false;
  if (runtime.operand_groups != std::vector<std::vector<uint32_t>>{{0}, {1}}) return false;
  if (!runtime.pair_table.empty() && runtime.right_states == 0) return false;
  for (size_t i = 0; i < runtime.pairs.size(); ++i) {
    const auto [s0, s1] = runtime.pairs[i];
    const std::optional<uint32_t> found = runtime.find(s0, s1);
    if (!found || *found != i) return false;
  }
  return true;
}

base::Result<PartitionComponentResult> compile_partition_component(
    const PartitionComponentContext& context, PartitionItem item) {
  // 1. Copies of the partition's expressions and labels, in item order.
  std::vector<Expr> exprs;
  exprs.reserve(item.terminal_indices.size());
  std::optional<std::vector<std::string>> labels;
  if (context.labels) labels.emplace();
  for (uint64_t i : item.terminal_indices) {
    if (i >= context.exprs.size() || (context.labels && i >= context.labels->size())) {
      base::fatal("partition terminal index out of range");
    }
    exprs.push_back(context.exprs[i]);
    if (labels) labels->push_back((*context.labels)[i]);
  }
  // 2.-3. Plan through a context bound to the shared cache.
  NestedGroupOpContext nested = NestedGroupOpContext::bound_to(context.shared_nested_cache);
  std::optional<std::span<const std::string>> label_span;
  if (labels) label_span = std::span<const std::string>(*labels);
  TokenizerCompilePlan plan = QUORVEL_TRY(plan_nested_groups(exprs, label_span, nested));
  // 4. The lazy product first.
  ZeroMinRepeatProductResult lazy = QUORVEL_TRY(compile_lazy_zero_min_repeat_product(
      std::move(plan), kPartitionLazyProductMinPairs, /*allow_runtime=*/true));
  PartitionComponentResult out{std::move(item.terminal_indices), LexerDfa(), std::nullopt};
  if (lazy.declined()) {
    // 5. The plan itself.
    if (!lazy.declined_plan) base::fatal("declined lazy product must hand its plan back");
    CompiledPlan compiled = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(*lazy.declined_plan)));
    out.outcome = std::move(compiled.dfa);
    return out;
  }
  // 6. The lazy component, with its runtime record when it has one.
  if (lazy.runtime && !accept_deferred_exact_runtime(*lazy.component, *lazy.runtime)) {
    base::fatal("deferred exact runtime tokenizer must accept its state trace");
  }
  out.outcome = std::move(*lazy.component);
  out.runtime = std::move(lazy.runtime);
  return out;
}

base::Result<LexerDfa> compile_product_component(const Expr& expr, bool trace_mode,
                                                 const SharedSubexprDfaCache* cache) {
  std::optional<base::Instant> start;
  if (base::switches::read_now::profile_tokenizer_timing()) start = base::Instant::now();

  std::optional<DirectDfa> direct = QUORVEL_TRY(build_direct_expr_dfa(expr, trace_mode, cache));
  if (direct) {
    LexerDfa dfa = std::move(direct->dfa);
    dfa.set_num_groups(1);
    if (direct->copied) dfa = QUORVEL_TRY(epsilon_free_copy(std::move(dfa)));
    dfa.set_num_groups(1);
    dfa.set_group_u8set(0, expr_alphabet(expr));
    if (start) {
      base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("product_component_path").kv("path", "direct")
          .kv("states", uint64_t{dfa.num_states()})
          .kv("transitions", dfa.transition_count())
          .kv_ms("direct_ms", start->elapsed_ms())
          .emit();
    }
    return dfa;
  }

  const double direct_attempt_ms = start ? start->elapsed_ms() : 0.0;
  std::optional<base::Instant> fallback_start;
  if (start) fallback_start = base::Instant::now();
  const std::vector<Expr> one{expr};
  TokenizerCompilePlan plan = QUORVEL_TRY(build_tokenizer_compile_plan(one, std::nullopt));
  CompiledPlan compiled = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
  LexerDfa dfa = std::move(compiled.dfa);
  if (start) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("product_component_path").kv("path", "fallback")
        .kv("states", uint64_t{dfa.num_states()})
        .kv("transitions", dfa.transition_count())
        .kv_ms("direct_attempt_ms", direct_attempt_ms)
        .kv_ms("fallback_ms", fallback_start->elapsed_ms())
        .emit();
  }
  return dfa;
}

}  // namespace quorvel::lexer
