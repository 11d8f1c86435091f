// VirtualBinaryRepeatIntersectionRuntime: a terminal of the form
//   left-body{lmin,lmax} ∩ right-body{rmin,rmax}
// recognised lazily instead of being expanded into the tokenizer's tables.
//
// The product automaton of two large bounded repeats has (lmax+1)·|L| ×
// (rmax+1)·|R| states, far too many to build. Only the coordinates that some
// query actually reaches are created:
//
//   coordinate = (left count, left body state, right count, right body state)
//
// where a count is the number of completed repetitions of that side and body
// state 0 means "at the start of a repetition". The root coordinate (0,0,0,0)
// is the physical placeholder state `root_state`; every other coordinate gets
// a fresh tokenizer state id from the installation's shared
// VirtualStateAllocator the first time a step reaches it, is claimed for this
// runtime in the shared VirtualRuntimeStateOwners table, and is memoised with
// its edges in the runtime's store.
//
// Liveness (can the coordinate still reach acceptance?) is answered in
// constant time by `future_requirements`, a table built once at construction:
// for every pair of body states, the minimal (left, right) numbers of
// repetitions still to complete along some non-empty path back to a point
// where both sides stand at the start of a repetition.
//
//   auto rt = VirtualBinaryRepeatIntersectionRuntime::new_(
//       left, right, support, /*runtime_index=*/0, /*terminal=*/3,
//       /*terminal_count=*/5, /*physical_state_count=*/40, /*root_state=*/7,
//       allocator, owners);
//   if (rt == nullptr) ...the two repeats do not qualify...
//   std::optional<uint32_t> s = rt->next_state(7, 'a');
//   auto [kind, live] = rt->accept_state(*s);
//
// Thread-safety: the record is immutable after construction except for the
// store, which one PoisonMutex guards for the whole of each query. Lock order:
// the store lock, then the owner table's lock (taken inside claim); the runtime
// never calls into another runtime while it holds its store lock. A store
// lock left poisoned by a failure is fatal at every entry that takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/poison_mutex.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {

// One bounded-repeat side: `body` is the shared one-group DFA of the repeated
// body (group 0 in a finalizer set: one repetition ends there; in a future
// set: one can still end from there), with `min` ≤ `max` repetitions. The
// same record the tokenizer compiler's large-repeat detection produces.
using VirtualBoundedRepeatSpec = LargeBoundedRepeat;

// The two sides of an intersection and its byte support (`alphabet`, the
// intersection of both sides' alphabets, never empty).
using VirtualRepeatIntersectionPlan = LargeBoundedRepeatIntersection;

// The large-repeat plan of a terminal expression: the intersection of two
// bounded repeats, else one large bounded repeat intersected with itself
// (both sides the same automaton); none when neither shape applies.
base::Result<std::optional<VirtualRepeatIntersectionPlan>> virtual_repeat_intersection_plan(
    const Expr& e);

// A product position: completed repetitions and body state of each side.
struct RepeatIntersectionCoordinate {
  uint32_t left_count = 0;
  uint32_t left_state = 0;
  uint32_t right_count = 0;
  uint32_t right_state = 0;

  friend bool operator==(const RepeatIntersectionCoordinate&,
                         const RepeatIntersectionCoordinate&) = default;
  friend void fx_hash_append(base::FxHasher& h, const RepeatIntersectionCoordinate& c) {
    h.add(c.left_count).add(c.left_state).add(c.right_count).add(c.right_state);
  }
};

// Per body-state pair, the minimal (left, right) repetitions still needed;
// no pair of a row dominates another. Row index = left state × right states
// + right state.
using RepeatFutureRequirements = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;

// Memoised edges of one state, in the order they were first asked for;
// target u32::MAX records "no transition on this byte".
using RepeatEdgeCache = absl::InlinedVector<LexerTransition, 8>;

// Everything the runtime has learned; only grows. Guarded by the runtime's
// store mutex.
struct LazyProductStore {
  std::vector<RepeatIntersectionCoordinate> states;  // creation order = position
  base::FxHashMap<RepeatIntersectionCoordinate, uint32_t> state_by_residual;  // -> state id
  base::FxHashMap<uint32_t, uint32_t> state_index;   // state id -> position
  std::vector<RepeatEdgeCache> transitions;          // per position
  RepeatEdgeCache root_transitions;
};

// Shared by reference count (the tokenizer's `virtual_repeat_intersections`
// list); every query is const and thread-safe.
class VirtualBinaryRepeatIntersectionRuntime {
 public:
  // The lazily built runtime, or null when the sides do not qualify:
  // byte_support empty; root_state ≥ physical_state_count; terminal ≥
  // terminal_count; state_owners does not name runtime_index as the owner of
  // root_state; physical_state_count ≥ 2^31; a side with min > max; a body
  // without states, or whose state 0 cannot end a repetition (group 0 not in
  // its future set); sides that are neither both zero-min nor identical (the
  // same body object, equal min and max); more than 65,536 body-state pairs;
  // or a requirement sum that overflows u32. Null allocator or owner table:
  // null.
  // A body whose start state some byte enters again (a*b on 'a') is stored as
  // a copy in which those moves go to a duplicate of the start state, so that
  // body state 0 always means "between repetitions" and acceptance stays
  // exact; `left.body` / `right.body` are then that copy (one copy shared by
  // both sides when they were one object). Other bodies are kept as given.
  static std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> new_(
      VirtualBoundedRepeatSpec left, VirtualBoundedRepeatSpec right, U8Set byte_support,
      uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
      uint32_t physical_state_count, uint32_t root_state,
      std::shared_ptr<VirtualStateAllocator> state_allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> state_owners);

  VirtualBinaryRepeatIntersectionRuntime(const VirtualBinaryRepeatIntersectionRuntime&) = delete;
  VirtualBinaryRepeatIntersectionRuntime& operator=(const VirtualBinaryRepeatIntersectionRuntime&) =
      delete;

  // ---- Per-state queries (each takes the store lock for the whole query) --

  // (kind, live): kind 1 = a state of this runtime that accepts, 0 = one that
  // does not, 2 = not a state of this runtime (live then false and
  // meaningless). The root is kind 0 with the liveness of (0,0,0,0). Answers
  // from the store alone.
  std::pair<uint8_t, bool> accept_state(uint32_t state) const;
  // `accepting` for kind 1, `dead` for kind 0, null for kind 2. The pointer
  // stays valid as long as the runtime.
  const BitSet* finalizers(uint32_t state) const;
  // Null for kind 2, else `live` when the state is live, `dead` otherwise.
  const BitSet* future_groups(uint32_t state) const;
  // {terminal} for kind 1, empty for kind 0, none for kind 2. Views
  // `accepting_list`.
  std::optional<std::span<const uint32_t>> accepted_terminals(uint32_t state) const;
  // owner_of on the shared owner table.
  std::optional<uint32_t> state_owner(uint32_t state) const;

  // The state's byte moves over `byte_support`, ascending by byte (bytes
  // without a move left out); none unless the owner table names this runtime
  // and the state is the root or already created. Creates targets as needed.
  std::optional<std::vector<LexerTransition>> transitions(uint32_t state) const;
  // The target of `byte`, creating it when new; none for a state that is
  // neither the root nor created, and for a byte without a move. Does not
  // consult byte_support or the owner table.
  // Fatal: "exact virtual tokenizer state-id space exhausted below the
  // dynamic-NFA high-bit tag" when the shared allocator has handed out
  // 0x7FFFFFFF; "virtual repeat state owner index must follow shared
  // allocator" when the owner table refuses the new id.
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const;

  // ---- Coordinate functions (no store, no lock) --------------------------

  // Whether the coordinate can still reach acceptance.
  bool is_live(const RepeatIntersectionCoordinate& c) const;
  // The coordinate after `byte`, or none when either side cannot move (a
  // side already at max, a body state out of range, no body edge, or a
  // target that cannot end a repetition).
  std::optional<RepeatIntersectionCoordinate> successor(const RepeatIntersectionCoordinate& c,
                                                        uint8_t byte) const;
  // Accepting coordinate: both sides at the start of a repetition with at
  // least their minimum completed.
  bool is_accepting(const RepeatIntersectionCoordinate& c) const;

  // ---- Store access for callers that read coordinates in bulk -------------

  // Runs f(const LazyProductStore&) under the store lock (fatal when
  // poisoned) and returns its result. f must not call into this runtime's
  // locking queries.
  template <typename F>
  decltype(auto) with_store(F&& f) const {
    base::PoisonGuard guard(store_mutex_);
    check_store_lock(guard);
    return std::forward<F>(f)(std::as_const(store_));
  }
  // For a caller holding the store (inside with_store): (0,0,0,0) for the
  // root, the stored coordinate of a created state, none otherwise.
  std::optional<RepeatIntersectionCoordinate> coordinate_record(const LazyProductStore& store,
                                                                uint32_t state) const;
  // Number of states created so far (the root not counted). Takes the lock.
  size_t created_state_count() const;

  // ---- Immutable record (read by the tokenizer without a lock) ------------
  uint32_t runtime_index = 0;
  VirtualBoundedRepeatSpec left;
  VirtualBoundedRepeatSpec right;
  U8Set byte_support;
  uint32_t terminal = 0;
  uint32_t physical_state_count = 0;
  uint32_t root_state = 0;
  std::shared_ptr<VirtualStateAllocator> state_allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> state_owners;
  BitSet accepting;  // {terminal} over the terminal count
  BitSet live;       // {terminal}, a separate copy
  BitSet dead;       // empty over the terminal count
  std::shared_ptr<const std::vector<uint32_t>> accepting_list;  // [terminal]
  std::shared_ptr<const RepeatFutureRequirements> future_requirements;
  uint32_t future_requirement_cap = 0;  // largest number in any requirement

 private:
  VirtualBinaryRepeatIntersectionRuntime() = default;

  // Fatal with a fixed text when `guard` found the store poisoned.
  static void check_store_lock(const base::PoisonGuard& guard);
  // The step of a known state (root or created) under the store lock.
  std::optional<uint32_t> step_locked(LazyProductStore& store, uint32_t state,
                                      uint8_t byte) const;
  // Hands out and claims a fresh id for `c`, recording it in the store.
  uint32_t intern_locked(LazyProductStore& store, const RepeatIntersectionCoordinate& c) const;
  // The accept/live answer under the lock.
  std::pair<uint8_t, bool> accept_state_locked(const LazyProductStore& store,
                                               uint32_t state) const;

  mutable base::PoisonMutex store_mutex_;
  mutable LazyProductStore store_;
};

// Builds the future-requirement table of two bodies (see the file comment);
// none when the pair count is 0 or above 65,536, or a sum overflows u32.
// Exposed for tests and for callers that size products ahead of time.
std::optional<RepeatFutureRequirements> build_repeat_future_requirements(const LexerDfa& left_body,
                                                                        const LexerDfa& right_body);

}  // namespace quorvel::lexer
