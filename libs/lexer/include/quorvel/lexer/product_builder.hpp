// Product component builder: compiles the group expressions of one compile
// plan into small component automata and builds the product automaton over
// them.
//
// A terminal whose top level intersects or excludes sub-languages is not
// compiled as one expression. The compile plan splits it into groups (the
// visible terminal groups plus the branch groups it intersects with or
// excludes) and two relations that say which groups are intersected with or
// excluded from each visible group. build_product_components() compiles every
// group expression into a ProductComponent (equal expressions once), then
// walks the reachable combinations of component states and writes them into
// one LexerDfa. Each product state records, per group, whether the group
// accepts there and whether it can still accept later; the plan runner then
// applies the relations. When the plan has one visible group and a relation,
// the builder decides that group's final acceptance itself ("direct" mode)
// and the product has one group.
//
// The product is built in one of three ways:
//   - the dense binary intersection of two DFA components (an intersection
//     {0: {1}} in direct mode): discovery over a pair table, then the rows
//     are materialized (dense_intersection_prepare.hpp, deferred_dense.hpp);
//   - the sparse virtual repeat finite intersection (the same shape, with
//     one side a virtual repeat and the other finite;
//     virtual_repeat_intersection.hpp);
//   - the general sparse coordinate product (coordinate_product.hpp) in every
//     other case.
//
//   std::vector<Expr> groups = {visible, branch};
//   LexerDfa::GroupRelation intersections = {{0, {1}}};
//   ProductBuild b = QUORVEL_TRY(build_product_components(
//       groups, std::nullopt, /*visible_group_count=*/1, {}, intersections,
//       /*structural=*/false, /*serial_small=*/false, /*share_components=*/false));
//   // b.direct_single_visible_group: b.dfa's group 0 is the visible group's
//   // final acceptance.
//
// Cost: one component compile per distinct group expression (on the
// work-stealing pool unless the plan is serial and small), then time and
// space proportional to the reachable product states times the byte classes
// they move on.
//
// Profiling switches, read on every call and present whatever their value:
// QUORVEL_PROFILE_TOKENIZER_TRACE (trace, detail and timing),
// QUORVEL_PROFILE_TOKENIZER_DETAIL (detail and timing),
// QUORVEL_PROFILE_TOKENIZER_TIMING (timing). The lines go to standard error.
//
// Thread-safety: every function here is a pure function of its arguments and
// may run on any thread; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/byte_classes.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"

namespace quorvel::lexer {

// Profile labels are the compile plan's ComponentProfileLabel
// (compile_plan.hpp): name, kind (the group's origin) and contains_shared.

// The state data of a general or dense product (coordinate_product.hpp and
// product_state_index.hpp).
struct ProductStateData;

// Compile statistics of one distinct component (detail profiling only).
struct ComponentProfile {
  uint64_t first_group_index = 0;
  uint64_t uses = 0;  // groups using it
  double compile_ms = 0.0;
  uint64_t states = 0;
  uint64_t transitions = 0;
};

// What compile_product_component_cache returns.
struct ProductComponentCache {
  std::vector<ProductComponent> components;  // one per group, in group order
  std::vector<uint64_t> distinct_index;      // per group: its distinct component
  uint64_t cache_hits = 0;                   // groups minus distinct components
  // Detail only: one per distinct component, in distinct-index order.
  std::optional<std::vector<ComponentProfile>> profiles;
};

// Compiles every group expression into a ProductComponent. Groups whose
// expressions are structurally equal once their top-level Shared wrappers
// are looked through share one compiled component; distinct components are
// numbered in order of first occurrence. Component kinds:
//   - a sequence of single-byte sets (literals, classes, Seq of those,
//     Epsilon): a byte-set sequence (tag 2);
//   - a bounded Repeat {min, max} with 2 <= max, max >= min, whose body
//     compiles to a DFA that accepts neither the empty string nor a proper
//     prefix of an accepted string, and whose (max + 1) * states fits 32 bits:
//     a virtual repeat (tag 3) over that body (its start state re-entered by
//     no move: when the compiled body re-enters it, the start is split off);
//   - a one-group, epsilon-free precompiled Dfa node: a copy with its future
//     sets recomputed (precompiled automata need not keep them current);
//   - anything else: single_expr_path's DFA.
// With `compile_flag` set, the DFA components are tag 1 (no extra data is
// carried; products treat tags 0 and 1 alike). `detail` records one
// ComponentProfile per distinct component. The distinct expressions are
// compiled on the calling thread when `serial_small` is set and there are at
// most 32 of them, else on the work-stealing pool; the result is the same.
// Errors: the Compilation errors of single_expr_path (size budgets); with
// several failing groups, the one of the lowest distinct index.
[[nodiscard]] base::Result<ProductComponentCache> compile_product_component_cache(
    std::span<const Expr> exprs, bool detail, bool compile_flag, bool serial_small);

// State data of a product, kept for structural callers.
struct ProductBuild {
  LexerDfa dfa;  // state 0 is the start; one group per input group, or one in direct mode
  bool direct_single_visible_group = false;
  // The general path with `structural`: its ProductStateData (tuple or
  // fingerprint form); the dense path with `structural`: the pair form;
  // otherwise null. Owned by the build (shared only to keep this header
  // free of the state data's definition).
  std::shared_ptr<ProductStateData> state_data;
};

// Builds the product automaton of the group expressions `exprs` (group i is
// exprs[i]).
//   labels: visible profile labels, label i for group i; may be shorter.
//   visible_group_count: the plan's visible groups (the first ones).
//   exclusions / intersections: per visible group id, the groups excluded
//     from it / intersected with it.
//   structural: keep the product's state data; allows state fingerprints.
//   serial_small: work over at most 32 components stays on this thread.
//   share_components: with `structural`, equal components share a coordinate.
// Direct mode (visible_group_count == 1, at least two groups, a relation
// non-empty): dfa has one group, group 0 accepting where group 0 accepts,
// no group of exclusions[0] accepts and every group of intersections[0]
// accepts; otherwise group g accepts where exprs[g] matches.
// Errors: the Compilation errors of the component compiles. Broken
// invariants are fatal ("too many product DFA groups" when the group count
// does not fit 32 bits).
[[nodiscard]] base::Result<ProductBuild> build_product_components(
    std::span<const Expr> exprs, std::optional<std::span<const ComponentProfileLabel>> labels,
    uint64_t visible_group_count, const LexerDfa::GroupRelation& exclusions,
    const LexerDfa::GroupRelation& intersections, bool structural, bool serial_small,
    bool share_components);

// The text of the product_phases profile line (without newline); exposed so
// that tests can check the exact format.
struct ProductPhaseTimes {
  uint64_t groups = 0;
  uint64_t coordinates = 0;
  uint64_t classes = 0;
  bool direct_single_visible_group = false;
  double component_compile_ms = 0.0;
  double equivalence_classes_ms = 0.0;
  double class_transition_ms = 0.0;
  double product_state_expand_ms = 0.0;
  double direct_future_ms = 0.0;
  double byte_expand_ms = 0.0;
};
std::string product_phases_line(const ProductPhaseTimes& t);

// The text of one component-rank line (without newline): rank counts from 1;
// the suffix names the component's first group through its label when
// `label` is given, else through the group expression's truncated text.
std::string component_rank_line(uint64_t rank, uint64_t unique_index,
                                const ComponentProfile& profile,
                                const ComponentProfileLabel* label, const Expr& first_expr);

}  // namespace quorvel::lexer
