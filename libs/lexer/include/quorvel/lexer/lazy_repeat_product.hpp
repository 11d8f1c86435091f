// Lazy zero-minimum repeat products: intersecting  prefix · body{0,N} ·
// suffix  (N in the thousands) with a finite language without unrolling
// the N copies of the body.
//
// The repeat side is described by repeat coordinates (RepeatCounterState:
// the least completed-iteration count per body state and the live suffix
// states). A product with the other side's DFA is explored over byte
// classes, and only the coordinates the product reaches are ever built.
// Three strategies are tried in order by the entry of this file
// (lazy_zero_min_repeat_product.cpp):
//   1. a compact runtime, when every reachable coordinate has at most one
//      active body state and one suffix state: the product is stored as
//      class rows (a CompressedTransitionSegment);
//   2. the lazy intersection: coordinates are discovered lazily into a
//      class-level automaton (the lazy operand); the product is expanded to
//      bytes, and a DeferredExactRuntime maps each product state back to its
//      pair of operand states;
//   3. a deferred dense product of the two operands.
//
// The repeat side's coordinates with their automaton form a
// LazyRepeatRuntime, which the structural lowering reads to find, for a
// coordinate of one runtime, the coordinate of another runtime that holds
// the same configuration with its counts shifted (shift_repeat_coordinate).
//
// Everything here is built by one call and then immutable; runtimes and
// their automata are shared by reference count and may be read from many
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <variant>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/dominance_state_map.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

// One configuration of the repeat side: `counts` holds the body counts (one
// per body state, u32::MAX when absent), `suffix_states` the live suffix
// states, ascending. The same value as a RepeatCounterState.
using RepeatCoordinate = RepeatCounterState;

// Closes a coordinate in place against the body and suffix automata and
// the repeat maximum: an active body state that accepts completes an
// iteration, which activates suffix state 0 and, while the completed count
// plus one is below `repeat_max`, body state 0 with the smaller of its
// count and that count plus one; body states that cannot reach acceptance
// become inactive; suffix states are closed under the suffix automaton's
// epsilon edges, kept only when they can still accept, sorted and
// deduplicated. Returns the number of suffix states.
// REQUIRES: body_counts.size() == body.num_states() (fatal otherwise).
uint32_t close_zero_min_repeat_coordinate(std::vector<uint32_t>& body_counts,
                                          std::vector<uint32_t>& suffix_states,
                                          const LexerDfa& body, const LexerDfa& suffix,
                                          uint64_t repeat_max);

// The repeat side of a lazy product as a runtime: its coordinates, and the
// automaton whose states they are.
//
// State ids are those of `dfa`: ids first_state .. first_state + num_states
// - 1 are the coordinates (coordinates[id - first_state]); ids below
// first_state are the literal prefix positions. `dfa` is the one-group
// class-level automaton of the repeat side expanded to bytes; its finalizer
// and future sets tell which coordinates accept / can still accept.
struct LazyRepeatRuntime {
  uint32_t first_state = 0;
  uint32_t num_states = 0;
  std::vector<RepeatCoordinate> coordinates;  // num_states entries
  std::shared_ptr<const LexerDfa> dfa;
  std::shared_ptr<const LexerDfa> body_dfa;
  std::shared_ptr<const LexerDfa> suffix_dfa;
  uint64_t repeat_max = 0;
  RepeatCounterStateIndex coordinate_index;  // coordinate -> position

  // True when `state` is one of the coordinates.
  bool contains(uint32_t state) const {
    return state >= first_state && state - first_state < num_states;
  }
  // The coordinate of `state`, null when it is not one.
  const RepeatCoordinate* coordinate_of(uint32_t state) const {
    return contains(state) ? &coordinates[state - first_state] : nullptr;
  }
  // The state holding `c`, none when the runtime never reached it.
  std::optional<uint32_t> find(const RepeatCoordinate& c) const;
};

// The state of `target` that holds `source` with its counts moved from
// minimum `remove_min` to minimum `add_min`: every present count c must
// satisfy c >= remove_min and c - remove_min + add_min <= count_limit
// (else none); each shifted count moves to body_map[body state] (the least
// count kept per target body state), each suffix state to
// suffix_map[state]; the result is closed with
// close_zero_min_repeat_coordinate against the target's automata and
// maximum and looked up among the target's coordinates. None when absent.
// Fatal: a body or suffix state beyond its map, a mapped state beyond the
// target's automata.
std::optional<uint32_t> shift_repeat_coordinate(const RepeatCoordinate& source,
                                                uint32_t remove_min, uint32_t add_min,
                                                std::span<const uint32_t> body_map,
                                                std::span<const uint32_t> suffix_map,
                                                const LazyRepeatRuntime& target,
                                                uint32_t count_limit);

// The decomposition of a repeat-side expression  prefix · body{0,N} ·
// suffix  with 1024 <= N <= 4,294,967,294. Owns its discovery tables, which
// the lazy intersection grows.
struct ZeroMinRepeatSplit {
  U8Set alphabet;                        // every byte the expression can consume
  RepeatCounterStateIndex state_index;   // coordinate -> id; the start has id 0
  uint64_t repeat_max = 0;
  std::shared_ptr<const LexerDfa> body_dfa;    // 1..256 states, start not accepting
  std::shared_ptr<const LexerDfa> suffix_dfa;  // start not accepting
  std::vector<uint8_t> prefix;                 // literal bytes before the repeat
  std::vector<RepeatCounterState> states;      // coordinates by id
  // Lazy class table of the lazy intersection: one row of class-count
  // entries per lazy state (prefix positions, then coordinates);
  // kLazyUnknown = not computed, kLazyDead = no successor. Empty until the
  // lazy intersection fills it.
  std::vector<uint32_t> lazy_class_table;

  static constexpr uint32_t kLazyUnknown = UINT32_MAX;
  static constexpr uint32_t kLazyDead = UINT32_MAX - 1;

  // The id of `s`, appending it when new; none when 2^32 coordinates exist.
  std::optional<uint32_t> intern(RepeatCounterState s);
};

// Smallest repeat maximum the lazy product handles (smaller repeats unroll
// cheaply) and the largest (ids of iteration counts stay below u32::MAX).
inline constexpr uint64_t kLazyRepeatMinMax = 1024;
inline constexpr uint64_t kLazyRepeatMaxMax = 4'294'967'294;

// Recognises  prefix · body{0,N} · suffix : Shared followed, nested Seq
// items flattened one level, the first item (not the last) that is a
// Repeat with min 0 and kLazyRepeatMinMax <= N taken (N above
// kLazyRepeatMaxMax: none). Items before it must be byte strings (else
// none); the items after it form the suffix. Body (1..256 states,
// non-accepting start) and suffix (non-accepting start) are compiled
// through the expression NFA; a failing candidate passes to the next. The
// start coordinate (body state 0 at count 0, suffix state 0) is closed and
// entered with id 0.
// Errors: Compilation errors (size budgets) of the body and suffix compiles.
base::Result<std::optional<ZeroMinRepeatSplit>> decompose_zero_min_repeat(const Expr& e);

// The number of bytes in the classes named by `class_ids`. Fatal: an id
// that names no class.
uint64_t class_list_byte_count(std::span<const uint8_t> class_ids,
                               std::span<const std::vector<uint8_t>> class_members);

// ---------------------------------------------------------------------------
// Runtime records and the lazy product entry.

// For every state of a product built from two operands, the pair of operand
// states it stands for, so that a tokenizer can answer exact questions about
// the operands (which the product's own states no longer tell) later. Built
// by the lazy intersection (hash-map pair index, with the repeat side's
// LazyRepeatRuntime) and by the deferred dense product (dense pair table).
struct DeferredExactRuntime {
  // (component 0's state, component 1's state) per product state, in id
  // order.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Component 0's operand, then component 1's; payloads shared.
  std::vector<ProductOperand> operands;
  // One singleton list [i] per operand: the product group it feeds.
  std::vector<std::vector<uint32_t>> operand_groups;
  // Pair index, dense form: cell s0 * right_states + s1 holds the state or
  // kNoState. Empty in the hash form.
  std::vector<uint32_t> pair_table;
  uint64_t right_states = 0;
  // Pair index, hash form (lookup only). Empty in the dense form.
  base::FxHashMap<std::pair<uint32_t, uint32_t>, uint32_t> pair_index;
  bool exact = true;
  // The repeat side of a lazy intersection (null otherwise).
  std::shared_ptr<const LazyRepeatRuntime> lazy_runtime;

  // The product state of (s0, s1), none when the pair was never reached.
  std::optional<uint32_t> find(uint32_t s0, uint32_t s1) const;
};

// The runtime record of a deferred dense product: its pairs, its dense
// pair table and its operands, operand groups [[0], [1]].
DeferredExactRuntime dense_runtime_record(DenseProductRuntimeParts parts);

// What compile_lazy_zero_min_repeat_product gives back.
struct ZeroMinRepeatProductResult {
  // A lone DFA (lazy intersection), a DFA whose moves are one class-row
  // segment (compact runtime), or a deferred dense product.
  using Component = std::variant<LexerDfa, ComponentAutomaton::DfaWithSegment,
                                 DenseProductComponent>;
  std::optional<Component> component;        // none when declined
  std::optional<DeferredExactRuntime> runtime;
  std::optional<TokenizerCompilePlan> declined_plan;  // the input, on decline

  bool declined() const { return !component.has_value(); }
  // 1 with a runtime record, 2 without, u64::MAX for a decline.
  uint64_t runtime_kind() const {
    if (declined()) return UINT64_MAX;
    return runtime ? 1 : 2;
  }
};

// Compiles a plan that intersects two expressions, one of which is
// prefix · body{0,N} · suffix  with a large N, without unrolling the
// repeat. The plan must have exactly one visible group, two groups, no
// exclusions and the intersections {0: {1}}; any other plan is declined at
// once. Tries, in order: the compact runtime (only when `allow_runtime`),
// the lazy intersection, and the deferred dense product of the two operands
// (only when their state-count product is at least `min_product_pairs`).
// The first two run only when a side has a repeat bound of 4096 or more,
// or when QUORVEL_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT is absent (read on
// every call, presence test). QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION
// decides whether the dense product keeps its rows deferred. On decline the
// plan comes back unchanged in `declined_plan`. Profile lines under
// QUORVEL_PROFILE_TOKENIZER_TRACE / _DETAIL / _TIMING (presence).
// Errors: Compilation errors (budgets) of compiling the repeat's body and
// suffix, propagated.
base::Result<ZeroMinRepeatProductResult> compile_lazy_zero_min_repeat_product(
    TokenizerCompilePlan plan, uint64_t min_product_pairs, bool allow_runtime);

// ---- The steps, exposed for the structural lowering and for tests ------------

// Which of two intersected expressions is the repeat side, with its split:
// a side with a repeat bound of 4096 or more is the only one tried when the
// other has none; with neither, side 0 then side 1; with both, none.
base::Result<std::optional<std::pair<uint32_t, ZeroMinRepeatSplit>>> split_zero_min_repeat_pair(
    const Expr& component0, const Expr& component1);

// The other side of a lazy product as a DFA-backed operand whose live part
// is acyclic (a finite language); `try_trace` first tries a zero-minimum
// repeat trace. Small bounded repeats are unrolled ((max + 1) x body states
// <= 100,000 and max x body transitions <= 1,000,000). None for an
// expression with a large bounded repeat, a byte-class sequence, a large
// bounded repeat operand or an infinite live part. Errors: the compile
// errors (size budgets) of lowering the expression, unchanged.
base::Result<std::optional<ProductOperand>> prepare_dfa_product_operand(const Expr& e,
                                                                        bool try_trace);

// byte_classes_of_dfas of body, suffix and other, refined so that every
// prefix byte is a class of its own.
ByteClasses zero_min_repeat_byte_classes(const ZeroMinRepeatSplit& split, const LexerDfa& other);

// The repeat side as discovered so far: one state per lazy state (prefix
// positions, then the split's coordinates), moves from the computed entries
// of the split's lazy class table, finalizer {0} where a coordinate has an
// accepting suffix state, future {0} where it has an active body count or a
// suffix state with a future (every prefix position has one); group 0's
// byte set is the split's alphabet. REQUIRES: the table has one row of
// `class_count` entries per lazy state (fatal otherwise).
std::shared_ptr<const LexerDfa> build_lazy_repeat_dfa(
    const ZeroMinRepeatSplit& split, std::span<const std::vector<uint8_t>> class_members,
    uint32_t class_count);

// The runtime view of a finished split over its lazy automaton.
std::shared_ptr<const LazyRepeatRuntime> lazy_repeat_runtime(
    const ZeroMinRepeatSplit& split, std::shared_ptr<const LexerDfa> lazy_dfa);

// Strategy 1 alone: none when the shape does not fit or some reachable
// coordinate has two active body states or two suffix states.
base::Result<std::optional<ZeroMinRepeatProductResult>> compact_zero_min_repeat_runtime(
    const Expr& component0, const Expr& component1, bool profile);

// Strategy 2 alone: none when the shape does not fit or the product passes
// 2^32 states.
base::Result<std::optional<ZeroMinRepeatProductResult>> lazy_zero_min_repeat_intersection(
    const Expr& component0, const Expr& component1, bool profile);

}  // namespace quorvel::lexer
