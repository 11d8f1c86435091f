// The growing part of a VirtualResidualRuntime (residual_runtime.hpp): its
// residual arena, the maps from residuals and coordinates to state ids, the
// oracle with its lazy caches, and the mask-side caches. Everything here is
// guarded by the runtime lock; reach it only through
// VirtualResidualRuntime::lock_store().
//
//   ResidualStoreGuard store = runtime.lock_store();
//   store.require_unpoisoned();
//   if (store->liveness_oracle) { ...store->liveness_oracle->step(c, b)... }
//
// The store only grows while the runtime lives: nodes, states and cache
// entries are added, never removed (the one exception is the restore of a
// stored runtime, which empties three maps before the runtime is shared).
//
// Also here: DirectCoordinateStepper, the dense class tables a coordinate-mode
// runtime keeps beside its oracle (immutable, outside the store).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/residual_arena.hpp"
#include "quorvel/lexer/residual_mask_sources.hpp"
#include "quorvel/lexer/residual_runtime.hpp"

namespace quorvel::lexer {

// What the paths that reached one arena node said about its coordinate (plain
// mode). Moves only forward: Unknown -> Exact or Ambiguous, Exact ->
// Ambiguous.
struct ResidualOracleCoordinateEntry {
  enum class Kind : uint8_t {
    kUnknown = 0,    // no path has reached the node yet
    kExact = 1,      // every path brought `coordinate`
    kAmbiguous = 2,  // paths brought different coordinates, or one brought none
  };
  Kind kind = Kind::kUnknown;
  BoundedCodeOracleCoordinate coordinate;  // meaningful for kExact only

  static ResidualOracleCoordinateEntry exact(const BoundedCodeOracleCoordinate& c) {
    return {Kind::kExact, c};
  }
  static ResidualOracleCoordinateEntry ambiguous() { return {Kind::kAmbiguous, {}}; }

  friend bool operator==(const ResidualOracleCoordinateEntry&,
                         const ResidualOracleCoordinateEntry&) = default;
};

// One persisted row of next-state answers (only under the experiment switch
// QUORVEL_EXPERIMENT_PERSIST_VIRTUAL_RESIDUAL_TRANSITIONS).
inline constexpr uint32_t kResidualRowNotComputed = 0xFFFFFFFFu;
inline constexpr uint32_t kResidualRowNoTransition = 0xFFFFFFFEu;
using ResidualTransitionRow = std::array<uint32_t, 256>;

// Cached oracle futures: 0 no future, 1 future, 2 not computed.
inline constexpr uint8_t kResidualFutureNotComputed = 2;

struct ResidualRuntimeStore {
  ResidualArena arena;
  uint32_t root = 0;  // node id of the root residual

  // Plain mode: node -> state (u32::MAX = none yet); covers the nodes that
  // existed when last extended; extend before indexing a newer node.
  std::vector<uint32_t> state_by_residual;
  // Plain and preserve mode: state -> node, for every state but the root.
  base::FxHashMap<uint32_t, uint32_t> residual_by_state;
  // Coordinate mode: coordinate -> state.
  base::FxHashMap<BoundedCodeOracleCoordinate, uint32_t> state_by_oracle_coordinate;
  // Preserve mode: (node, coordinate) -> state.
  base::FxHashMap<std::pair<uint32_t, BoundedCodeOracleCoordinate>, uint32_t>
      state_by_residual_coordinate;
  // Coordinate and preserve mode: state -> coordinate (root included).
  base::FxHashMap<uint32_t, BoundedCodeOracleCoordinate> coordinate_by_state;
  // Coordinate and preserve mode: state -> cached oracle future (0 or 1).
  base::FxHashMap<uint32_t, uint8_t> oracle_future_by_state;

  std::optional<BoundedCodeIntersectionOracle> liveness_oracle;
  // With an oracle: the class number of every byte under the oracle's byte
  // classes.
  std::optional<std::array<uint8_t, 256>> oracle_byte_to_class;
  // 2 without an oracle; else 1 when the body language is finite, 0 if not.
  uint8_t oracle_language_finite = 2;

  // Plain mode, one entry per arena node (extended lazily).
  std::vector<ResidualOracleCoordinateEntry> oracle_coordinates;
  std::vector<uint8_t> oracle_futures;  // kResidualFutureNotComputed = unknown

  // Slice caches of the mask side; insertion-ordered so that saved listings
  // are deterministic.
  base::FxIndexMap<uint64_t, bool> slice_atom_body_exact_cache;
  SlicePatternTargetsCache slice_atom_pattern_targets_cache;
  // max + 1 rows over the pattern states: the finish table at body
  // boundaries; built by the radius code or installed from a master slice.
  std::shared_ptr<const std::vector<BitSet>> body_boundary_future_by_completed;

  // Experiment: state -> 256 next-state answers.
  base::FxHashMap<uint32_t, std::unique_ptr<ResidualTransitionRow>> transition_rows_by_state;

  // Plain mode: the state of the root residual when a non-empty input leads
  // back to it. The root state itself stands for the empty input only (it
  // answers "not accepting"), so a path that returns to the root residual
  // gets a virtual state of its own. u32::MAX until first needed.
  uint32_t root_reentry_state = 0xFFFFFFFFu;
};

// Dense tables for stepping coordinates of a coordinate-mode runtime. All
// fields are taken from the oracle except byte_to_class and
// class_transitions. Immutable; shared by the runtime.
struct DirectCoordinateStepper {
  std::shared_ptr<const LexerDfa> pattern;
  std::shared_ptr<const LexerDfa> body;
  std::array<uint8_t, 256> byte_to_class{};  // at most 256 classes
  FiniteMaskClassTransitions class_transitions;
  std::shared_ptr<const std::vector<bool>> body_productive;
  std::shared_ptr<const std::vector<uint8_t>> prefix;
  std::shared_ptr<const std::vector<uint8_t>> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
};

}  // namespace quorvel::lexer
