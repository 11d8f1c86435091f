// The tokenizer compile plan: how a list of terminal expressions becomes one
// LexerDfa with one group per terminal.
//
// Planning lowers each terminal into groups that hold no group operation:
//
//   terminal i = Exclude(Intersect(Exclude(A, B), C), D)
//     main expression A   -> group i (visible)
//     exclusion branches  -> B, D  (innermost first; fresh groups >= n)
//     intersection branch -> C
//
// Group operations below the top-level chain are compiled on their own and
// replaced by Dfa nodes (nested_group_ops.hpp). Running the plan compiles the
// groups (one group: the single-expression path; several: the product
// builder), drops a terminal's acceptance where an exclusion branch also
// accepts or an intersection branch does not, keeps only the visible groups
// and minimizes where the rules below say so.
//
//   TokenizerCompilePlan plan = QUORVEL_TRY(build_tokenizer_compile_plan(exprs, std::nullopt));
//   CompiledPlan out = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
//   // out.dfa: group i accepts exactly the language of exprs[i].
//
// Errors: the size budgets of the leaf compiles come back as base::Result
// errors; broken invariants are fatal errors with fixed texts (label count,
// group operations left after lowering).
//
// Environment switches, read on every call (presence tests):
//   QUORVEL_PROFILE_TOKENIZER_TIMING / _DETAIL / _TRACE   profile lines
//   QUORVEL_DISABLE_IN_PLACE_GROUP_PROJECTION  project to the visible groups
//       through a fresh copy instead of truncating in place (same result)
//   QUORVEL_FORCE_TOKENIZER_MINIMIZE           minimize product plans too
//   QUORVEL_DISABLE_PARALLEL_NESTED_GROUP_PLAN keep planning on one thread
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/nested_group_ops.hpp"

namespace quorvel::lexer {

// Fixed texts of ComponentProfileLabel::kind.
inline constexpr std::string_view kLabelKindVisible = "visible";
inline constexpr std::string_view kLabelKindInternalExclusion = "internal_exclusion";
inline constexpr std::string_view kLabelKindInternalIntersection = "internal_intersection";

// The profile label of one plan group.
struct ComponentProfileLabel {
  std::string name;  // caller's label; branches: "<label>::exclude#k" / "::intersect#k"
  std::string kind;  // one of the kLabelKind* texts
  bool contains_shared = false;  // the group's expression holds a Shared node

  friend bool operator==(const ComponentProfileLabel&, const ComponentProfileLabel&) = default;
};

struct TokenizerCompilePlan {
  // Group i of the compiled automaton. The first `visible_groups` entries are
  // the terminals' main expressions in input order; then, terminal by
  // terminal, its exclusion branches, then its intersection branches. No
  // entry holds an Intersect or Exclude node.
  std::vector<Expr> groups;
  // Present exactly when the caller gave labels: one per group.
  std::optional<std::vector<ComponentProfileLabel>> profile_labels;
  // Terminal -> the groups holding its exclusion / intersection branches.
  // Only terminals with at least one branch have an entry.
  LexerDfa::GroupRelation exclusions;
  LexerDfa::GroupRelation intersections;
  uint64_t visible_groups = 0;  // number of input terminals
  // Compile small component sets on the calling thread (the product
  // builder's serial_small). The planner leaves it false; callers may set it.
  bool product_flag = false;

  uint64_t num_groups() const { return groups.size(); }
};

// Plans the terminals: group numbering and labels as described on
// TokenizerCompilePlan; every branch and main expression lowered through
// `ctx` (lower_nested_group_ops). With at least 16 terminals carrying more
// than 127 group operations, a fully prewarmed (or absent) shared cache and
// QUORVEL_DISABLE_PARALLEL_NESTED_GROUP_PLAN absent, the terminals are
// lowered in parallel, one job per terminal with its own context bound to the
// same shared cache; the plan is identical to the serial one, and only the
// counters of the jobs are merged into `ctx` (its table does not grow).
// Fatal: "visible profile labels must match expression count" (labels given
// with a different count), and the three invariant texts when a group
// operation survives lowering.
base::Result<TokenizerCompilePlan> plan_nested_groups(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpContext& ctx);

// plan_nested_groups with a fresh context; prints
// "[quorvel/profile][tokenizer] nested_group_ops cache_entries=.." under
// QUORVEL_PROFILE_TOKENIZER_TIMING when at least one operation was compiled.
base::Result<TokenizerCompilePlan> build_tokenizer_compile_plan(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels);

// Forwarded unchanged to the product builder (plans of two or more groups).
struct PlanRunOptions {
  bool structural = false;        // keep the product's state data
  bool share_components = false;  // with structural: equal components share a coordinate
};

struct CompiledPlan {
  LexerDfa dfa;             // exactly plan.visible_groups groups
  bool product_plan = false;  // two or more groups went to the product builder
  bool minimized = false;     // the final minimization step ran
};

// Runs (consumes) the plan. Group i of the result accepts exactly the
// language of terminal i. 0 groups: a one-state DFA without groups. 1 group:
// the single-expression compile. More: the product builder, then (unless it
// already projected) the exclusion and intersection relations, the future
// sets recomputed when they changed anything, and the projection onto the
// visible groups. One-group and empty plans are always minimized (a DFA with
// epsilon edges is copied instead); product plans only with
// QUORVEL_FORCE_TOKENIZER_MINIMIZE. Profile lines "combined groups=" (detail)
// and "compile_plan groups=" (timing; plans of >= 2 groups unless traced).
base::Result<CompiledPlan> run_tokenizer_compile_plan(TokenizerCompilePlan plan,
                                                      PlanRunOptions options = {});

}  // namespace quorvel::lexer
