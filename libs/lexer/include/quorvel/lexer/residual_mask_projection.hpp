// Residual mask projections: a residual runtime's view onto one block of
// mask-tokenizer states.
//
// A residual runtime for a bounded-code terminal (prefix · body{min,max} ·
// suffix, intersected with a pattern) names its positions by
// BoundedCodeOracleCoordinate. The mask side compiles, ahead of time, a finite
// mask tokenizer for the terminal that only looks a bounded number of body
// copies ahead. A VirtualResidualMaskProjection ties the two together: it
// records the coordinate layout shape (pattern states W, prefix length A,
// body states B, suffix length S, min F, full max E, count bound M and the
// number of crossed boundaries G) under which coordinates are numbered
// densely, and a table from that dense index to a local state of the mask
// component. The mask, commit and dynamic-mask code place a residual state
// in the mask tokenizer like this:
//
//   std::optional<uint32_t> index = projection.state_for_coordinate(coord);
//   if (index && *index < projection.local_to_mask_state->size()) {
//     uint32_t local = (*projection.local_to_mask_state)[*index];
//     if (local != UINT32_MAX) { /* mask state = state_offset + local */ }
//   }
//
// Projections are immutable once built (restored from a saved artifact by
// check_virtual_residual_projection, or built with a compact finite future
// witness), so they are read from any thread without a lock. The table is
// shared between a projection and its rebound copies.
//
// The runtime-side queries of the same concept (dense_coordinate_index,
// dense_coordinate_index_with_headroom, oracle_code_parts,
// vocabulary_repeat_horizon) are members of VirtualResidualRuntime, declared
// in residual_runtime.hpp and defined in residual_mask_projection.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::lexer {

class VirtualResidualRuntime;         // residual_runtime.hpp
struct BoundedCodeOracleCoordinate;   // bounded_code_oracle.hpp
struct BoundedCodeIntersectionOracle;  // bounded_code_oracle.hpp
struct BoundedCodeLayoutShape;        // bounded_code_layout.hpp
class LexerDfa;                       // lexer_dfa.hpp

// The code of a bounded-code oracle, as VirtualResidualRuntime::
// oracle_code_parts reads it: two runtimes with equal parts share one mask
// component (pattern and body compared as the same shared DFA or
// structurally, prefix and suffix byte by byte).
struct ResidualOracleCodeParts {
  std::shared_ptr<const LexerDfa> pattern;
  std::shared_ptr<const LexerDfa> body;
  std::shared_ptr<const std::vector<uint8_t>> prefix;
  std::shared_ptr<const std::vector<uint8_t>> suffix;
  uint64_t min = 0;
  uint64_t max = 0;

  // The equality used to group runtimes and to rebind projections.
  bool same_code(const ResidualOracleCodeParts& other) const;
};

// One residual runtime's view onto a block of mask-tokenizer states.
//
// Invariants of a built projection: `local_to_mask_state` is non-null and
// has exactly the dense entry count of the shape below; every entry other
// than u32::MAX is below the width of the mask component it refers to.
struct VirtualResidualMaskProjection {
  // The runtime whose coordinates are projected.
  std::shared_ptr<VirtualResidualRuntime> runtime;
  // First mask-tokenizer state of the block; local state l stands for mask
  // state state_offset + l (callers add with an overflow check).
  uint32_t state_offset = 0;
  uint64_t pattern_states = 0;      // W
  uint64_t body_states = 0;         // B
  uint64_t prefix_len = 0;          // A
  uint64_t suffix_len = 0;          // S
  uint64_t min = 0;                 // F
  uint64_t full_max = 0;            // E
  uint64_t mask_max = 0;            // M, the highest count slot
  uint64_t crossed_boundaries = 0;  // G
  // One entry per dense index of the shape: the local mask state of that
  // coordinate, u32::MAX when it has none.
  std::shared_ptr<const std::vector<uint32_t>> local_to_mask_state;

  // The dense index of `coordinate` under this projection's shape; none
  // when the coordinate is invalid or out of range for the shape, or when
  // any step overflows or the index does not fit u32. No lock, no
  // allocation: this is on the per-token path of the dynamic mask. Callers
  // then read local_to_mask_state (an index past its end, or u32::MAX, means
  // no mask state) and add state_offset.
  std::optional<uint32_t> state_for_coordinate(const BoundedCodeOracleCoordinate& coordinate) const;

  // The shape fields above (W, B, A, S, F, E, M, G) as a layout shape, and
  // their assignment from one.
  BoundedCodeLayoutShape layout_shape() const;
  void set_layout_shape(const BoundedCodeLayoutShape& shape);

  // This projection with `runtime` replaced by `other`, when both runtimes
  // hold an oracle for the same code: pattern and body the same shared DFA
  // or structurally equal, prefix and suffix byte-equal, min and max equal.
  // The table is shared, not copied. None when either runtime has no oracle
  // or any part differs. Takes each runtime's store lock in turn (never
  // both at once); a poisoned lock stops the program.
  std::optional<VirtualResidualMaskProjection> rebind(
      std::shared_ptr<VirtualResidualRuntime> other) const;
};

// The saved form of a projection; check_virtual_residual_projection
// (residual_master_slice.hpp) rebuilds a projection from it.
//
// Serialized fields: terminal, state_offset, local_to_mask_state,
// oracle_bytes. The compiled form, as the loader hands it to
// check_compiled_virtual_residual_projection, also fills mask_max,
// crossed_boundaries and checked_width; the plain check ignores them.
// `residual_expr` is never serialized with the artifact: the loader fills
// it from the saved static residual payload.
struct VirtualResidualMaskProjectionArtifact {
  uint32_t terminal = 0;      // terminal of the runtime it was built for
  uint32_t state_offset = 0;
  // Shared so that the restored projection takes the table without a copy;
  // null reads as an empty table.
  std::shared_ptr<const std::vector<uint32_t>> local_to_mask_state;
  std::vector<uint8_t> oracle_bytes;  // the runtime's oracle, sparse wire form
  // Compiled form only.
  uint64_t mask_max = 0;
  uint64_t crossed_boundaries = 0;
  // A component width for which every table entry was already checked.
  std::optional<uint32_t> checked_width;
  // In memory only: the terminal's Expr in its compact record encoding;
  // empty when the loader had no static residual payload.
  std::vector<uint8_t> residual_expr;
};

// The dense index of `coordinate` for a runtime whose tokens may cross
// `crossed_boundaries` body boundaries: requires saturating(G + 1) >= min;
// the count bound is M = min(min + G + 1, max) (min + G overflowing or equal
// to u64::MAX: none), and the index is that of the layout with F = min and
// E = max, which must fit u32. Returns (runtime_index, dense index).
// Caller holds the runtime's store lock (the oracle lives in the store).
std::optional<std::pair<uint32_t, uint64_t>> dense_index_for_crossings(
    uint32_t runtime_index, const BoundedCodeOracleCoordinate& coordinate,
    const BoundedCodeIntersectionOracle& oracle, uint64_t crossed_boundaries);

// The body headroom of a Body coordinate at (pattern_state, body_state):
// 2 + the longest backward distance, over whole body copies, from the
// pattern states the current copy can end in to a state that finishes the
// suffix (2 when none finishes). Cached in the oracle's
// mask_result_future_headroom. REQUIRES: pattern_state < W and
// body_state < B; caller holds the store lock.
uint64_t body_future_headroom(BoundedCodeIntersectionOracle& oracle, uint32_t pattern_state,
                              uint32_t body_state);

}  // namespace quorvel::lexer
