// Product component path: the two small drivers that choose between a fast
// structural build and the general compile plan.
//
// compile_product_component() turns the expression of one side of a product
// into a LexerDfa: the direct structural build first (direct_build.hpp),
// else a one-expression compile plan (compile_plan.hpp).
//
// compile_partition_component() is the job of one lexer partition of the
// partitioned tokenizer compile: it plans the partition's terminals with the
// nested group plan, offers the plan to the lazy zero-minimum repeat product
// (lazy_repeat_product.hpp) and runs the plan itself only when the lazy
// product declines.
//
//   LexerDfa side = QUORVEL_TRY(compile_product_component(expr, false, nullptr));
//
// With QUORVEL_PROFILE_TOKENIZER_TIMING present (read on every call) each
// compile_product_component call writes one line:
//   "[quorvel/profile][tokenizer] product_component_path path=direct states=
//    transitions= direct_ms="
//   "[quorvel/profile][tokenizer] product_component_path path=fallback states=
//    transitions= direct_attempt_ms= fallback_ms="
// Without it no clock is read.
//
// Both functions keep nothing between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <span>
#include <variant>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"

namespace quorvel::lexer {

// The DFA of one product operand: one group (group 0) accepting the
// expression's language, except that a copied precompiled Dfa node with more
// groups keeps them. Never declines: the fallback always compiles.
// `trace_mode` is handed to the direct build (zero-minimum repeat products
// keep their per-state keys); `cache` may be null.
// Direct path: the DFA gets at least one group, group 0's byte set becomes
// the expression's alphabet, and a copied precompiled DFA is made
// epsilon-free with strict future sets.
// Errors: the Compilation errors (size budgets) of either path.
[[nodiscard]] base::Result<LexerDfa> compile_product_component(
    const Expr& expr, bool trace_mode, const SharedSubexprDfaCache* cache);

// What every partition job of one partitioned compile shares (read only).
struct PartitionComponentContext {
  std::span<const Expr> exprs;  // all terminal expressions
  // One profile label per terminal, or none.
  std::optional<std::span<const std::string>> labels;
  // The nested group-op cache shared by all partitions (prewarmed), or null.
  std::shared_ptr<const NestedGroupOpCache> shared_nested_cache;
};

// One partition: ascending indices into the context's expressions.
struct PartitionItem {
  std::vector<uint64_t> terminal_indices;
};

// The outcome of one partition job.
struct PartitionComponentResult {
  std::vector<uint64_t> terminal_indices;  // moved from the item
  // The plan's DFA (group k accepts terminal terminal_indices[k]), or the
  // component of the lazy zero-minimum repeat product.
  std::variant<LexerDfa, ZeroMinRepeatProductResult::Component> outcome;
  // The lazy product's runtime record, accepted by its component.
  std::optional<DeferredExactRuntime> runtime;
};

// The per-partition job: copies the partition's expressions (and labels),
// plans them with plan_nested_groups through a context bound to the shared
// nested cache, offers the plan to compile_lazy_zero_min_repeat_product
// (1,000,000 state pairs at least, runtime components allowed) and runs the
// plan with run_tokenizer_compile_plan when that declines.
// Fatal: an index past the expressions ("partition terminal index out of
// range"), and "deferred exact runtime tokenizer must accept its state
// trace" when a component refuses its own runtime record.
// Errors: the Compilation errors (budgets) of planning and compiling.
[[nodiscard]] base::Result<PartitionComponentResult> compile_partition_component(
    const PartitionComponentContext& context, PartitionItem item);

// Whether a runtime record fits the component it came with: one operand
// pair per component state, two operands with groups [[0], [1]], an index
// (dense table of left x right cells, or hash map) that finds every pair at
// its own state, and a dense table only with a right width. Fitting records
// stay with their component (the result above carries both).
bool accept_deferred_exact_runtime(const ZeroMinRepeatProductResult::Component& component,
                                   const DeferredExactRuntime& runtime);

}  // namespace quorvel::lexer
