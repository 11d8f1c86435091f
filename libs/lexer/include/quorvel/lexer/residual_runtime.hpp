// VirtualResidualRuntime: a lazily built automaton for one terminal that is
// not expanded into the tokenizer's static tables.
//
// A state of the runtime stands for a *residual* of the terminal's
// expression: the byte strings that still complete the terminal after what
// has been read. Residuals are hash-consed nodes of a ResidualArena, and a
// byte step is a Brzozowski derivative, so equal residuals are the same
// state and every derivative is computed once. For terminals that intersect
// a bounded code (prefix, min..max copies of a body, suffix) with other
// expressions, a BoundedCodeIntersectionOracle can be attached; a state then
// also stands for a position inside the code (a BoundedCodeOracleCoordinate),
// which decides liveness quickly. There are three modes, fixed at
// construction:
//
//   plain      a state is one residual node (state_by_residual /
//              residual_by_state); the oracle, when present, only answers
//              futures for nodes that every path reached with one coordinate;
//   preserve   a state is a (node, coordinate) pair; an oracle is required;
//   coordinate a state is one coordinate; nodes play no part.
//
// The root state is a physical tokenizer state (the terminal's start); every
// other state is a virtual id drawn from the installation's shared
// VirtualStateAllocator and claimed in the shared VirtualRuntimeStateOwners
// (virtual_state_ownership.hpp), so ids of all runtimes of one installation
// are disjoint.
//
//   auto rt = VirtualResidualRuntime::create(expr, /*runtime_index=*/0,
//       /*terminal=*/3, /*terminal_count=*/5, physical, root, alloc, owners,
//       /*preserve_oracle_coordinate=*/false, /*without_liveness_oracle=*/true,
//       /*coordinate_runtime=*/false, std::nullopt);
//   if (rt == nullptr) ...not servable by a residual runtime...
//   std::optional<uint32_t> t = rt->next_state(root, 'a');   // creates t
//   uint8_t acc = rt->accept_state(*t);                       // 1, 0 or 2
//
// Tri-state answers: 1 yes, 0 no, 2 not this runtime's state (or, where a
// query says so, undecided); the tokenizer moves on to its next source on 2.
//
// Ownership and threads: the runtime is held by shared pointer (tokenizer
// field virtual_residuals). Every field outside the store is immutable after
// construction and read without a lock. Everything that grows (arena, state
// maps, caches, the oracle's lazy parts) lives in the ResidualRuntimeStore
// (residual_runtime_store.hpp) behind the runtime lock; every query that
// touches it holds the lock for its whole duration, including while it
// interns new states. Lock order: the runtime lock, then the owner table's
// lock. No lock is held while calling into another runtime. A failure that
// unwinds while the lock is held poisons it; each query states whether a
// poisoned lock is fatal ("virtual residual runtime lock poisoned") or gives
// its empty answer.
//
// Members are defined in several source files, one per concern (named at
// each group below).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/poison_mutex.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {

// Defined with the oracle (bounded_code_oracle.hpp).
struct BoundedCodeIntersectionOracle;
struct BoundedCodeOracleCoordinate;
// Defined with the arena (residual_arena.hpp).
class ResidualArena;
// The growing part of a runtime and the dense coordinate stepper
// (residual_runtime_store.hpp).
struct ResidualRuntimeStore;
struct DirectCoordinateStepper;
// Mask-side records (finite_future_witness.hpp, residual_master_slice.hpp,
// residual_mask_projection.hpp).
struct CompactFiniteFutureWitness;
struct VirtualResidualMasterSliceArtifact;
struct ResidualOracleCodeParts;

class VirtualResidualRuntime;

// The runtime store, locked. Holds the runtime lock for its lifetime (one
// query); a failure unwinding through it poisons the lock. was_poisoned()
// tells whether an earlier holder failed; each caller applies its own rule.
// Obtained from VirtualResidualRuntime::lock_store() only.
class [[nodiscard]] ResidualStoreGuard {
 public:
  ResidualStoreGuard(const ResidualStoreGuard&) = delete;
  ResidualStoreGuard& operator=(const ResidualStoreGuard&) = delete;

  bool was_poisoned() const { return guard_.was_poisoned(); }
  // Fatal with "virtual residual runtime lock poisoned" when poisoned.
  void require_unpoisoned() const;

  ResidualRuntimeStore& operator*() const { return *store_; }
  ResidualRuntimeStore* operator->() const { return store_; }

 private:
  friend class VirtualResidualRuntime;
  ResidualStoreGuard(base::PoisonMutex& mu, ResidualRuntimeStore* store, bool fatal_if_poisoned)
      : guard_(mu), store_(store) {
    if (fatal_if_poisoned) require_unpoisoned();
  }

  base::PoisonGuard guard_;
  ResidualRuntimeStore* store_;
};

// Always held by shared pointer (create and from_stored_oracle return one), so
// members that hand the runtime on (the witness's projection) use
// shared_from_this().
class VirtualResidualRuntime : public std::enable_shared_from_this<VirtualResidualRuntime> {
 public:
  // ---- Construction (residual_runtime.cpp) --------------------------------

  // Builds the runtime for `terminal` whose expression is `expr`. Null
  // reports that the terminal cannot be served with these arguments:
  // terminal >= terminal_count, root_state >= physical_state_count, the owner
  // table not naming runtime_index as root_state's owner, an arena that
  // cannot be built from `expr`, or preserve mode without an oracle.
  // `state_allocator`, `state_owners` and `oracle` are consumed in every
  // case.
  //
  // Oracle: `oracle` when given; otherwise one is built from `expr` (canonical
  // when preserving) when preserve_oracle_coordinate is set or the switch
  // QUORVEL_DYNAMIC_RESIDUAL_LIVENESS_ORACLE is on (read on every call and
  // counted as off when without_liveness_oracle is set; on unless its trimmed
  // value is exactly "0", "no", "off" or "false"). Coordinate mode is taken
  // when coordinate_runtime is requested, preserving is off and an oracle
  // exists. With QUORVEL_PROFILE_DYNAMIC_RESIDUAL present, writes one
  // "[quorvel/profile][dynamic_residual_new]" line once the arena is built.
  // Takes no lock; the result is not shared until returned.
  static std::shared_ptr<VirtualResidualRuntime> create(
      const Expr& expr, uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
      uint32_t physical_state_count, uint32_t root_state,
      std::shared_ptr<VirtualStateAllocator> state_allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> state_owners, bool preserve_oracle_coordinate,
      bool without_liveness_oracle, bool coordinate_runtime,
      std::optional<BoundedCodeIntersectionOracle> oracle);

  // Rebuilds a preserve-mode runtime from the terminal's expression and an
  // oracle stored in its wire form; null at the first failure (bad
  // arguments, arena, or oracle bytes). Never fatal on bad bytes.
  // (Defined in bounded_code_oracle_wire.cpp.)
  static std::shared_ptr<VirtualResidualRuntime> from_stored_oracle(
      const Expr& expr, std::span<const uint8_t> oracle_bytes, uint32_t runtime_index,
      uint32_t terminal, uint32_t terminal_count, uint32_t physical_state_count,
      uint32_t root_state, std::shared_ptr<VirtualStateAllocator> state_allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> state_owners);

  // The record assembly shared by create() and from_stored_oracle(), after
  // the arena and the oracle are known: checks nothing but the mode rules
  // (null for preserve mode without an oracle), builds the stepper in
  // coordinate mode, registers the root and fills the store.
  // REQUIRES: terminal < terminal_count, root_state < physical_state_count,
  // `root` a node of `arena`. (residual_runtime.cpp)
  static std::shared_ptr<VirtualResidualRuntime> assemble(
      uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
      uint32_t physical_state_count, uint32_t root_state,
      std::shared_ptr<VirtualStateAllocator> state_allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> state_owners, bool preserve_oracle_coordinate,
      bool coordinate_runtime, ResidualArena arena, uint32_t root,
      std::optional<BoundedCodeIntersectionOracle> oracle);

  ~VirtualResidualRuntime();
  VirtualResidualRuntime(const VirtualResidualRuntime&) = delete;
  VirtualResidualRuntime& operator=(const VirtualResidualRuntime&) = delete;

  // ---- The record (immutable after construction) --------------------------

  const uint32_t runtime_index;         // position in the installation = owner index
  const uint32_t terminal;              // the one terminal accepted
  const uint32_t physical_state_count;  // first virtual id of the installation
  const uint32_t root_state;            // physical state where the terminal starts
  // Whether the root residual can still read a byte and reach acceptance
  // (cached non-emptiness, else the structural estimate, unknown = true).
  const bool root_has_future;
  const bool preserve_oracle_coordinate;  // preserve mode
  const bool coordinate_runtime;          // coordinate mode
  // Dense coordinate tables; only in coordinate mode, null when they could
  // not be built (the queries then step through the oracle).
  const std::shared_ptr<const DirectCoordinateStepper> direct_coordinate_stepper;
  const std::shared_ptr<VirtualStateAllocator> state_allocator;
  const std::shared_ptr<VirtualRuntimeStateOwners> state_owners;
  const BitSet accepting;                     // {terminal}: finalizers of an accepting state
  const BitSet live;                          // {terminal}: futures of a live state
  const BitSet dead;                          // empty
  const std::vector<uint32_t> accepting_list;  // [terminal]

  // ---- The store ----------------------------------------------------------

  // Locks the store for one query. The guard must not outlive the runtime.
  ResidualStoreGuard lock_store() const {
    return ResidualStoreGuard(store_mutex_, store_.get(), /*fatal_if_poisoned=*/false);
  }
  // As lock_store(), fatal ("virtual residual runtime lock poisoned") when an
  // earlier holder failed.
  ResidualStoreGuard lock_store_checked() const {
    return ResidualStoreGuard(store_mutex_, store_.get(), /*fatal_if_poisoned=*/true);
  }

  // ---- Per-state queries (residual_runtime_queries.cpp) -------------------
  // Poisoned lock: fatal, except where said.

  // owner_of(state) on the shared owner table.
  std::optional<uint32_t> state_owner(uint32_t state) const;
  // owner_of(state) == runtime_index.
  bool owns_state(uint32_t state) const;
  // 1 accepting, 0 not, 2 not this runtime's. The root always answers 0.
  uint8_t accept_state(uint32_t state) const;
  // `accepting` for 1, `dead` for 0, null for 2. Points into this runtime.
  const BitSet* finalizers(uint32_t state) const;
  // `accepting_list` for 1, an empty list for 0, none for 2.
  std::optional<std::vector<uint32_t>> accepted_terminals(uint32_t state) const;
  // `live` or `dead`; null when the state is not this runtime's or, in
  // coordinate mode, its future is undecided. Plain and preserve mode answer
  // optimistically (`live`) when the oracle cannot decide and the cheap
  // arena tiers do not know.
  const BitSet* future_groups(uint32_t state) const;
  // 1 has a future, 0 none, 2 not this runtime's. Plain and preserve mode
  // decide exactly when the oracle cannot, within fixed budgets (262,144
  // residuals, 4,194,304 derivatives); a blown budget or an arena overflow
  // is an error (kind kCompilation, the arena's text), and everything
  // learned before it stays cached.
  base::Result<uint8_t> has_future(uint32_t state) const;
  // The target on `byte`, created (and claimed) when new; none when the byte
  // leads nowhere or the state is not this runtime's. The root state stands
  // for the empty input only: a non-empty input that leads back to the root
  // residual reaches a virtual state of its own (which may accept). Fatal on id-space
  // exhaustion ("exact residual tokenizer state-id space exhausted below the
  // dynamic-NFA high-bit tag") and on a refused claim ("residual virtual
  // state owner index must follow shared allocator").
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const;
  // All (byte, target) pairs in ascending byte order, creating targets; none
  // when the state is not this runtime's. Same fatal errors as next_state.
  std::optional<std::vector<LexerTransition>> transitions(uint32_t state) const;
  // The coordinate a state stands for: its own in coordinate and preserve
  // mode; in plain mode the coordinate every path brought to its node.
  std::optional<BoundedCodeOracleCoordinate> coordinate_of(uint32_t state) const;
  // (coordinate, runtime_index), only in coordinate mode with a stepper.
  // Poisoned lock: none.
  std::optional<std::pair<BoundedCodeOracleCoordinate, uint32_t>> state_summary(
      uint32_t state) const;
  // The state of a coordinate of this runtime (created when new); only in
  // coordinate mode and for index == runtime_index. Poisoned lock: none.
  std::optional<uint32_t> state_for_coordinate(const BoundedCodeOracleCoordinate& coordinate,
                                               uint32_t index) const;
  // 0 or 1: the oracle's future of a coordinate (uncached); 2 when the index
  // is not this runtime's, there is no oracle, or the lock is poisoned.
  uint8_t coordinate_future(const BoundedCodeOracleCoordinate& coordinate, uint32_t index) const;
  // Whether the store holds an oracle.
  bool has_liveness_oracle() const;

  // Overrides the once-per-process switch
  // QUORVEL_EXPERIMENT_PERSIST_VIRTUAL_RESIDUAL_TRANSITIONS for every runtime
  // (none: follow the switch again). Tests only.
  static void testing_only_force_persist_transitions(std::optional<bool> value);

  // Steps used by the queries above and by the mask-side code; every one
  // REQUIRES the store lock held by the caller (pass the guarded store).
  // Fatal on the two interning failures above.
  // None only in preserve mode without a coordinate.
  std::optional<uint32_t> intern_residual_locked(
      ResidualRuntimeStore& store, uint32_t node,
      const std::optional<BoundedCodeOracleCoordinate>& coordinate) const;
  uint32_t intern_coordinate_locked(ResidualRuntimeStore& store,
                                    const BoundedCodeOracleCoordinate& coordinate) const;
  std::optional<uint32_t> step_residual_locked(ResidualRuntimeStore& store, uint32_t state,
                                               uint32_t node, uint8_t byte) const;
  uint8_t residual_oracle_future_locked(ResidualRuntimeStore& store, uint32_t state,
                                        uint32_t node) const;
  uint8_t coordinate_oracle_future_locked(ResidualRuntimeStore& store, uint32_t state,
                                          const BoundedCodeOracleCoordinate& coordinate) const;
  std::optional<BoundedCodeOracleCoordinate> coordinate_of_locked(
      const ResidualRuntimeStore& store, uint32_t state) const;
  // The residual node of a state (plain and preserve mode); none when the
  // state is not this runtime's.
  std::optional<uint32_t> node_of_locked(const ResidualRuntimeStore& store,
                                         uint32_t state) const;

  // ---- Bounds, artifacts and slice checks (residual_runtime_bounds.cpp,
  // helper "mask") -----------------------------------------------------------

  // A bound on the states an input of `length` bytes can reach.
  std::optional<uint64_t> state_bound(uint64_t length) const;
  // The compact finite future witness for a byte horizon.
  std::optional<CompactFiniteFutureWitness> finite_residual_descriptor(
      uint64_t horizon_bytes, uint32_t state_offset) const;
  std::optional<VirtualResidualMasterSliceArtifact> master_slice_artifact() const;
  // Class automaton: class_count k, byte_to_class (256), class_transitions
  // (k x row_count, entry row * k + class), admitted flags (row_count).
  uint8_t slice_walk_live(uint32_t state, uint32_t row, uint64_t class_count,
                          std::span<const uint8_t> byte_to_class,
                          std::span<const uint32_t> class_transitions,
                          std::span<const uint8_t> admitted, uint64_t row_count, bool force,
                          uint64_t step_budget) const;
  std::pair<bool, uint32_t> slice_atom_body_exact(uint32_t state, uint32_t row,
                                                  uint64_t class_count,
                                                  std::span<const uint8_t> byte_to_class,
                                                  std::span<const uint32_t> class_transitions,
                                                  std::span<const uint8_t> boundary,
                                                  std::span<const uint8_t> admitted) const;

  // ---- Compact finite future witness (finite_future_witness.cpp, helper
  // "mask") -------------------------------------------------------------------

  static std::optional<CompactFiniteFutureWitness> compact_finite_future_witness(
      const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t copies,
      uint32_t state_offset);

  // ---- Virtual radius future tables (virtual_radius_future.cpp, helper
  // "arena") ------------------------------------------------------------------
  // The class automaton view is passed as: class_count C (1..256),
  // byte_to_class (256 entries < C), transitions (state_count x C, entry
  // s * C + c; >= state_count = none), boundary and admitted flags
  // (state_count each), state_count (>= 1).

  void prepare_virtual_radius_future_table(uint32_t automaton_state, uint64_t class_count,
                                           std::span<const uint8_t> byte_to_class,
                                           std::span<const uint32_t> transitions,
                                           std::span<const uint8_t> boundary,
                                           std::span<const uint8_t> admitted,
                                           uint64_t state_count, uint32_t cap) const;
  std::optional<uint32_t> virtual_radius(uint32_t tokenizer_state, uint32_t automaton_state,
                                         uint64_t class_count,
                                         std::span<const uint8_t> byte_to_class,
                                         std::span<const uint32_t> transitions,
                                         std::span<const uint8_t> boundary,
                                         std::span<const uint8_t> admitted,
                                         uint64_t state_count, uint32_t cap,
                                         uint64_t exploration_limit) const;
  // The coordinate with the index of its runtime; the view without boundary
  // flags. 1 proven, 0 refuted, 2 unknown.
  uint8_t coordinate_slice_walk(const BoundedCodeOracleCoordinate& coordinate,
                                uint32_t coordinate_runtime_index, uint32_t automaton_state,
                                uint64_t class_count, std::span<const uint8_t> byte_to_class,
                                std::span<const uint32_t> transitions,
                                std::span<const uint8_t> admitted, uint64_t state_count,
                                bool force, uint64_t step_limit) const;

  // ---- Residual mask projections (residual_mask_projection.cpp, helper
  // "mask") -------------------------------------------------------------------

  // (runtime index, dense index) of a coordinate of runtime
  // `coordinate_runtime_index` for a byte horizon.
  std::optional<std::pair<uint32_t, uint64_t>> dense_coordinate_index(
      const BoundedCodeOracleCoordinate& coordinate, uint32_t coordinate_runtime_index,
      uint64_t horizon) const;
  std::optional<std::pair<uint32_t, uint64_t>> dense_coordinate_index_with_headroom(
      const BoundedCodeOracleCoordinate& coordinate, uint32_t coordinate_runtime_index,
      uint64_t horizon) const;
  // The oracle's pattern, body, prefix, suffix, min and max.
  std::optional<ResidualOracleCodeParts> oracle_code_parts() const;
  // The vocabulary horizon of the oracle's body: `horizon_of_body` is the
  // vocabulary horizon with the caller's vocabulary arguments bound, asked
  // under the store lock with the body DFA. None without an oracle or on a
  // poisoned lock.
  std::optional<uint64_t> vocabulary_repeat_horizon(
      const std::function<std::optional<uint64_t>(const LexerDfa&)>& horizon_of_body) const;

 private:
  VirtualResidualRuntime(uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
                         uint32_t physical_state_count, uint32_t root_state,
                         bool root_has_future, bool preserve_oracle_coordinate,
                         bool coordinate_runtime,
                         std::shared_ptr<const DirectCoordinateStepper> stepper,
                         std::shared_ptr<VirtualStateAllocator> state_allocator,
                         std::shared_ptr<VirtualRuntimeStateOwners> state_owners,
                         std::unique_ptr<ResidualRuntimeStore> store);

  mutable base::PoisonMutex store_mutex_;  // the runtime lock
  const std::unique_ptr<ResidualRuntimeStore> store_;  // guarded by store_mutex_
};

}  // namespace quorvel::lexer
