// Nested group operations: Intersect and Exclude nodes below the top-level
// chain of a terminal.
//
// The product machinery combines group operations only at the top of a
// terminal (`Exclude(Exclude(A, B), C)` becomes three product groups). A
// group operation nested deeper - inside a Seq, a Choice, a Repeat, a Shared
// node or a branch operand - is compiled on its own into a one-group
// automaton, and a Dfa node holding that automaton takes its place. After
// lowering, no Intersect or Exclude node is left in the expression.
//
//   NestedGroupOpContext ctx;
//   Expr lowered = QUORVEL_TRY(lower_nested_group_ops(std::move(e), ctx));
//
// Equal operations (structural equality, Expr::eq) are compiled once per
// context through its `compiled` table. Across the partitions of one compile,
// the operations that occur at least twice are registered in one shared
// NestedGroupOpCache (expr_utilities.hpp) whose slots are filled *before*
// the partitions compile in parallel (plan_shared_nested_group_ops, then
// prewarm_nested_group_op_cache); a context bound to that cache takes the
// automaton from the slot instead of compiling it again.
//
// Errors: compile failures that input can provoke (size budgets of the leaf
// compile) come back as base::Result errors. Broken invariants are fatal:
//   "shared nested group-op cache must be prewarmed before parallel compilation"
//   "duplicated nested group-op dependency graph must be acyclic"
//   "prewarm root must be registered as duplicated"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The memo of one compile plan (or of one partition compile). Used by one
// thread at a time; the shared cache it may point at is thread-safe.
struct NestedGroupOpContext {
  // Group operations compiled (or taken from the shared cache) so far.
  // Lookup only: its order never reaches an output.
  base::FxHashMap<Expr, std::shared_ptr<const LexerDfa>> compiled;
  // The cache shared by all partitions of one compile; null when absent.
  std::shared_ptr<const NestedGroupOpCache> shared_cache;
  uint64_t hits = 0;    // answered from `compiled` or from a filled slot
  uint64_t misses = 0;  // compiled here (slots filled here included)
  double compiled_ms = 0.0;     // total compile time of the misses
  double max_compile_ms = 0.0;  // longest single miss
  // An empty shared slot may be filled on the spot. Off by default: during
  // parallel compilation every registered slot must already be set.
  bool allow_slot_fill = false;

  // A fresh context bound to `shared` (may be null), counters zero.
  static NestedGroupOpContext bound_to(std::shared_ptr<const NestedGroupOpCache> shared) {
    NestedGroupOpContext ctx;
    ctx.shared_cache = std::move(shared);
    return ctx;
  }
};

// The expression with every Intersect and Exclude node replaced by a Dfa
// node (one group, group 0 = the operation's language). U8Seq, U8Class, Dfa
// and Epsilon come back unchanged; Seq/Choice items and Repeat bodies are
// lowered in place; a Shared node stays when lowering its target changes
// nothing, otherwise the lowered target replaces it.
//
// Per group operation: a hit in `compiled`; else a registered shared slot
// (fatal prewarm text when empty and !allow_slot_fill); else compiled here:
// an Exclude whose excluded operand is Intersect/Seq/Choice/Exclude/Repeat/
// Shared tries dense_binary_exclusion of the two lowered, compiled operands
// over the node's alphabet; everything else (and a declined exclusion) is
// compiled as a one-expression plan (compile_nested_group_op).
base::Result<Expr> lower_nested_group_ops(Expr e, NestedGroupOpContext& ctx);

// One group operation compiled on its own: plan_nested_groups of the
// one-element list (no labels, this context), then run_tokenizer_compile_plan.
base::Result<std::shared_ptr<const LexerDfa>> compile_nested_group_op(const Expr& op,
                                                                      NestedGroupOpContext& ctx);

// ---- Shared nested group operations across partitions ---------------------

// Lexer partition id -> the terminal indices of that partition, in terminal
// order.
using PartitionMap = std::map<uint32_t, std::vector<uint64_t>>;

// Registers the nested group operations that occur at least twice among all
// terminals (counted per occurrence: top-level chains excluded, a branch that
// is itself a group operation included). The scan runs only when some
// partition has >= 16 terminals carrying more than 127 group operations, when
// QUORVEL_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS is present, or
// when there are >= 64 partitions of which at least three quarters hold one
// terminal. Null when the scan does not run or registers nothing. Terminal
// indices past `exprs` are fatal. Timing line (QUORVEL_PROFILE_TOKENIZER_TIMING):
// "[quorvel/profile][tokenizer] shared_duplicate_nested_ops partitions=.."
std::shared_ptr<const NestedGroupOpCache> plan_shared_nested_group_ops(
    std::span<const Expr> exprs, const PartitionMap& partitions);

// Fills every registered slot, layer by layer: an operation is compiled after
// every registered operation nested inside it; the roots of one layer are
// compiled in parallel on the work-stealing pool. Each operation is compiled
// exactly once. Fatal "duplicated nested group-op dependency graph must be
// acyclic" when no pending operation is ready. Timing line:
// "[quorvel/profile][tokenizer] shared_nested_prewarm entries=.."
base::Result<void> prewarm_nested_group_op_cache(
    const std::shared_ptr<const NestedGroupOpCache>& cache);

// Sets the slot of one registered expression (no-op when already set; when
// another thread sets it first, that automaton stays). Fatal "prewarm root
// must be registered as duplicated" for an unregistered expression.
base::Result<void> prewarm_shared_nested_root(const std::shared_ptr<const NestedGroupOpCache>& cache,
                                              const Expr& root);

// True when every registered expression has a slot and every slot is set.
bool nested_group_op_cache_is_prewarmed(const NestedGroupOpCache& cache);

// ---- Job bodies of the parallel stages -------------------------------------

// One nested operation compiled with a fresh context bound to `shared`: the
// copy is lowered; a lowered Dfa node gives its automaton, anything else is
// compiled with the single-expression path.
base::Result<std::shared_ptr<const LexerDfa>> compile_nested_op_job(
    const Expr& op, const std::shared_ptr<const NestedGroupOpCache>& shared);

// Adds to `out` every Intersect/Exclude node of `e` equal to a member of
// `known`, in pre-order (the node, then its operands; Seq/Choice children,
// Repeat body, Shared target). With skip_root, `e` itself is not looked up.
void collect_known_nested_ops(const Expr& e, const base::FxHashSet<Expr>& known, bool skip_root,
                              base::FxIndexSet<Expr>& out);

}  // namespace quorvel::lexer
