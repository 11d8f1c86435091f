// Installing virtual runtimes on a tokenizer.
//
// Some terminals are compiled into the static tokenizer only as a
// placeholder, a *proxy root*: a physical state reached from the hub state 0
// by an epsilon edge, with no byte transitions, no epsilon targets, an empty
// finalizer set and the future set exactly {t}. The automaton behind it is a
// virtual runtime whose states are created on demand above the physical ids:
//
//   - the unit repeat (Tokenizer::virtual_unit_repeat): one large bounded
//     repetition of a single byte class, a counter;
//   - repeat intersections (virtual_repeat_intersections): large bounded
//     repeats, and intersections of two bounded repeats;
//   - residual runtimes (virtual_residuals): general terminal expressions
//     run by derivatives.
//
// Two ways in:
//   - a tokenizer saved and loaded again keeps the placeholders but not the
//     runtimes: install_virtual_bounded_repeat_proxy rebuilds the unit
//     repeat or the repeat intersections from the stored terminal
//     expressions by finding each placeholder again;
//   - at compile time the pipeline asks for the runtimes directly; those
//     routes append the placeholder states themselves.
//
//   Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
//   if (!install_virtual_repeat_intersections(tok, {{plan, /*terminal=*/1}})) {
//     ...the route does not apply; take another one...
//   }
//   std::optional<uint32_t> s = tok.next_state(root, 'a');  // virtual state
//
// Every installation creates one VirtualStateAllocator starting at the first
// virtual id and one VirtualRuntimeStateOwners with the proxy roots in
// runtime order; all runtimes of the installation share both. A tokenizer
// holds runtimes of one kind only: every compile-time route refuses a
// tokenizer that already holds any virtual runtime.
//
// Every route that changed anything ends with Tokenizer::clear_lazy_caches.
// REQUIRES (every function here): the caller owns the tokenizer exclusively
// (it is not shared yet). Nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/finite_future_witness.hpp"
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/terminal_residual_coordinates.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// ---- Rebuilding after a load ----------------------------------------------

// Sets the terminal expressions (set_terminal_exprs; a list must hold exactly
// num_terminals entries), then, from them:
//   1. the unit repeat, when no unit repeat exists, some terminal is a unit
//      repeat candidate (bounded_byte_repeat_candidates), at most one
//      terminal has a large-repeat plan, and exactly one candidate fits the
//      id space (N + max <= 2^31 with N = num_states()) and has a unique
//      proxy root (state 0 itself for a one-state, one-terminal tokenizer
//      whose only candidate is terminal 0);
//   2. otherwise the repeat intersections, when none exist yet: one runtime
//      per terminal with a large-repeat plan and a unique proxy root.
// Candidates without a unique root are dropped silently. Failure messages:
//   "serialized tokenizer has {n} terminal expressions for {m} terminals"
//   "serialized tokenizer contains multiple virtual bounded-repeat proxy roots"
//   "serialized virtual bounded-repeat tokenizer has an invalid physical proxy"
//   "serialized virtual repeat-intersection tokenizer has no virtual state-id space"
//   "serialized tokenizer maps multiple virtual repeat components to one proxy root"
//   "serialized virtual repeat-intersection tokenizer has invalid state ownership"
//   "serialized virtual repeat-intersection runtime count exceeds u32"
//   "serialized virtual repeat-intersection tokenizer has an invalid physical proxy"
// and the message of a size-budget error met while compiling a repeat body.
// A failed call leaves the runtimes untouched; only `exprs` may have changed.
MessageResult install_virtual_bounded_repeat_proxy(Tokenizer& tok,
                                                   std::shared_ptr<const std::vector<Expr>> exprs);
MessageResult install_virtual_bounded_repeat_proxy(Tokenizer& tok,
                                                   std::optional<std::vector<Expr>> exprs);

// The proxy root of terminal t: the state other than 0 in the epsilon closure
// of state 0 with no epsilon targets, no byte transition, no finalizer and
// the future set exactly {t}; none when there is no such state or more than
// one.
std::optional<uint32_t> unique_proxy_root(const Tokenizer& tok, uint32_t terminal);

// ---- Compile-time routes (false: nothing changed, take another route) -----
//
// These routes append the placeholder rows to the base DFA, so they also
// refuse a tokenizer whose static states are not all rows of the base DFA
// (packed forms holding states beyond it): appended rows would collide with
// those states.

// The whole tokenizer is one unit repeat of terminal 0 rooted at state 0.
// REQUIRES for true: no repeat intersections or residuals, one terminal, one
// state, no epsilon edge and no byte transition at state 0, and a valid
// runtime (VirtualZeroMinUnitRepeatRuntime::create with first id 1). Then
// the base DFA gets one group with byte set `set`, state 0 the empty
// finalizer set and future set {0}; an earlier unit repeat is replaced.
bool install_single_state_unit_repeat(Tokenizer& tok, U8Set set, uint64_t min, uint64_t max);

// Appends a proxy root for terminal t (epsilon edge from 0, future {t}, t
// added to state 0's futures, `set` as t's group byte set) and the unit
// repeat behind it, its counters starting right after the root.
// False, nothing changed, when a virtual runtime exists, t >= num_terminals,
// `set` is empty, max == 0, max < min, or the runtime cannot be built.
bool add_virtual_unit_repeat_terminal(Tokenizer& tok, U8Set set, uint64_t min, uint64_t max,
                                      uint32_t terminal);

// One runtime per (plan, terminal), with roots appended in list order (root i
// = c + i, c = the base DFA's state count; first virtual id c + k). A root's
// future set is {terminal} when its start coordinate is live, else empty;
// live terminals join state 0's futures. False, nothing changed, when a
// virtual runtime exists, the list is empty, a terminal is out of range or
// repeated, a byte support is empty, c + k reaches 2^31, or a runtime
// cannot be built.
bool install_virtual_repeat_intersections(
    Tokenizer& tok, std::span<const std::pair<VirtualRepeatIntersectionPlan, uint32_t>> items);
bool install_virtual_repeat_intersection(Tokenizer& tok, const VirtualRepeatIntersectionPlan& plan,
                                         uint32_t terminal);

// What one residual runtime is installed from: the terminal's expression,
// an oracle already built for it (optional) and the terminal id.
struct VirtualResidualSpec {
  Expr expr;
  std::optional<BoundedCodeIntersectionOracle> oracle;
  uint32_t terminal = 0;
};

// One residual runtime per entry (runtime i from entry i, coordinate mode
// requested, the entry's oracle), roots appended in list order as for the
// repeat intersections. A terminal's group byte set becomes the alphabet of
// its expression; a root's future set is {terminal} when the runtime's
// root_has_future, else empty, and such terminals join state 0's futures.
// False, nothing changed, when a virtual runtime exists, the list is empty,
// a terminal is out of range or repeated, c + k reaches 2^31, or a runtime
// cannot be built (the specs' oracles are consumed in every case).
bool install_virtual_residuals(Tokenizer& tok, std::vector<VirtualResidualSpec> specs);

// install_virtual_residuals for (expression, terminal) items without oracles,
// the runtimes built in parallel (collected in item order). Each runtime
// gets exactly one mode request: preserve_oracle_coordinate when set, else
// without_liveness_oracle when set, else coordinate mode.
bool install_virtual_residuals_from_exprs(Tokenizer& tok,
                                          std::span<const std::pair<Expr, uint32_t>> items,
                                          bool preserve_oracle_coordinate,
                                          bool without_liveness_oracle);

// ---- Per-item steps shared with the residual mask projection ---------------

// What the residual runtimes of a projection are built from: the root state
// of every runtime index, the terminal count, the first virtual id, the
// shared allocator and owner table, and two mode flags (preserve, else
// without liveness oracle, else coordinate mode).
struct ProjectionRuntimeContext {
  std::vector<uint32_t> roots;
  uint32_t terminal_count = 0;
  uint32_t physical_state_count = 0;
  std::shared_ptr<VirtualStateAllocator> state_allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> state_owners;
  bool preserve_oracle_coordinate = false;
  bool without_liveness_oracle = false;
};

// One runtime of the projection: the expression's alphabet, the terminal, the
// root and the runtime itself.
struct ProjectionResidualRuntime {
  U8Set alphabet;
  uint32_t terminal = 0;
  uint32_t root_state = 0;
  std::shared_ptr<VirtualResidualRuntime> runtime;  // null: could not be built
};

// Builds the runtime of `runtime_index` (its root taken from the context).
// Fatal ("projection runtime index has no root") when the index has no root;
// a null runtime when the index does not fit u32 or construction refuses.
ProjectionResidualRuntime build_projection_residual_runtime(
    uint64_t runtime_index, const Expr& expr, uint32_t terminal,
    const ProjectionRuntimeContext& context);

// A runtime of one projection group. kind 1: build the witness over
// `body_copies` body copies (the vocabulary repeat horizon); any other kind:
// build it from the byte horizon.
struct ProjectionRuntimeReference {
  uint8_t kind = 0;
  std::shared_ptr<VirtualResidualRuntime> runtime;
  uint64_t body_copies = 0;
};

// The witness of a projection group from its first runtime reference (state
// offset 0); none for an empty list or when the runtime gives none.
std::optional<CompactFiniteFutureWitness> build_runtime_mask_projection(
    std::span<const ProjectionRuntimeReference> runtimes, uint64_t horizon);

// The master-slice artifact of every residual runtime that has one, in
// runtime order.
std::vector<VirtualResidualMasterSliceArtifact> residual_master_slice_artifacts(
    const Tokenizer& tok);

}  // namespace quorvel::lexer
