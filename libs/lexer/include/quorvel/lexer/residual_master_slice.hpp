// Master-slice artifacts, compact DFA rows and the load-time checks of
// residual projections.
//
// A saved constraint carries, for each bounded-code residual runtime, two
// pieces of precomputed data so that loading does not redo expensive work:
//
//   - a projection artifact (VirtualResidualMaskProjectionArtifact,
//     residual_mask_projection.hpp) tying the runtime to its block of
//     mask-tokenizer states, checked and turned into a projection by
//     check_virtual_residual_projection / the compiled variant;
//   - a master-slice artifact (VirtualResidualMasterSliceArtifact) holding
//     the runtime's radius tables (future rows by completed count and the
//     two slice-atom caches) and the oracle parts from which the restore
//     code rebuilds the oracle; install_master_slice_artifact moves the
//     tables into the runtime's store.
//
// Every check compares the artifact with the runtime it is about to be
// attached to and fails with a fixed message (no trailing full stop) when
// they do not fit; the runtime and its store are then left as they were.
// The loaders wrap the message in a Serialization CoreError.
//
//   auto projection = check_virtual_residual_projection(runtime, horizon,
//                                                       width, artifact);
//   if (!projection) return Err(ErrorKind::kSerialization, projection.error());
//
// CompactDfaRows is the flat row form in which the artifact stores the
// oracle's pattern and body DFAs (one group, u16 targets, < 65,536 states).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/residual_mask_projection.hpp"

namespace quorvel::lexer {

// A lexer DFA flattened into rows. Transitions of state i are
// (labels[k], targets[k]) for k in row_offsets[i] .. row_offsets[i + 1], in
// byte order.
struct CompactDfaRows {
  U8Set group_bytes;                   // union of the DFA's group byte sets
  std::vector<uint32_t> row_offsets;   // state_count + 1 entries, first 0
  std::vector<uint8_t> labels;         // one per transition
  std::vector<uint16_t> targets;       // one per transition
  std::vector<uint64_t> accepting_words;  // bit i: state i has a finalizer
  std::vector<uint64_t> live_words;       // bit i: state i has a future group
  uint64_t state_count = 0;               // below 65,536

  // None when `dfa` has an epsilon edge, 65,536 states or more, a
  // transition target above 65,535 or more than u32::MAX transitions.
  static std::optional<CompactDfaRows> from_lexer_dfa(const LexerDfa& dfa);

  // The one-group DFA of the rows (finalizer set {0} for accepting states,
  // future set {0} for live ones, group 0's byte set = group_bytes); none
  // for malformed rows (see LexerDfa::from_u16_rows). Consumes the rows.
  static std::optional<LexerDfa> into_lexer_dfa(CompactDfaRows rows);

  friend bool operator==(const CompactDfaRows&, const CompactDfaRows&) = default;
};

// One entry of the saved slice-atom pattern-targets cache.
struct MasterSlicePatternTargets {
  uint64_t key = 0;            // the slice query key
  uint32_t pattern_state = 0;  // the pattern state the targets start from
  // The target set as BitSet words over the W pattern states; none when
  // the cached entry is none.
  std::optional<std::vector<uint64_t>> words;

  friend bool operator==(const MasterSlicePatternTargets&,
                         const MasterSlicePatternTargets&) = default;
};

// The saved radius tables and oracle parts of one residual runtime.
// Field order is the serialized order.
struct VirtualResidualMasterSliceArtifact {
  uint32_t terminal = 0;
  uint32_t root_state = 0;
  CompactDfaRows pattern;
  CompactDfaRows body;
  std::vector<bool> body_productive;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  std::vector<uint64_t> suffix_accepting;  // BitSet words over W states
  uint32_t pattern_states = 0;             // W
  uint32_t rows = 0;                       // future-table rows (max + 1)
  // The future-table rows, row after row, ceil(W / 64) words each.
  std::vector<uint64_t> words;
  std::vector<std::pair<uint64_t, bool>> body_exact;
  std::vector<MasterSlicePatternTargets> pattern_targets;

  friend bool operator==(const VirtualResidualMasterSliceArtifact&,
                         const VirtualResidualMasterSliceArtifact&) = default;
};

// Rebuilds the projection of a saved artifact for `runtime`, whose tokens
// reach at most `horizon` bytes, onto a mask component of `component_width`
// states. The table must match either the full shape (crossed boundaries
// copies + W + 1) or the compact shape (copies + the oracle's compact future
// headroom); the full shape is tried first. Takes the runtime's store lock
// (may fill the oracle's compact headroom cache). Errors: the fixed messages
// below, in check order.
std::expected<VirtualResidualMaskProjection, std::string> check_virtual_residual_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t horizon,
    uint32_t component_width, const VirtualResidualMaskProjectionArtifact& artifact);

// As check_virtual_residual_projection for an artifact in compiled form,
// whose mask_max and crossed_boundaries were fixed by the compiler: they
// are checked for consistency instead of derived. The entry scan is skipped
// when artifact.checked_width equals component_width.
std::expected<VirtualResidualMaskProjection, std::string>
check_compiled_virtual_residual_projection(const std::shared_ptr<VirtualResidualRuntime>& runtime,
                                           uint32_t component_width,
                                           const VirtualResidualMaskProjectionArtifact& artifact);

// Moves the artifact's radius tables into the runtime's store, replacing
// body_boundary_future_by_completed, slice_atom_body_exact_cache and
// slice_atom_pattern_targets_cache wholesale. On failure the store is left
// as it was. A poisoned store lock stops the program.
std::expected<void, std::string> install_master_slice_artifact(
    VirtualResidualRuntime& runtime, VirtualResidualMasterSliceArtifact artifact);

// The fixed messages of the checks above, one builder each.
namespace residual_slice_messages {
std::string projection_terminal_mismatch(uint32_t artifact_terminal, uint32_t runtime_terminal);
std::string projection_requires_coordinate_runtime();
std::string runtime_lock_poisoned();
std::string projection_has_no_oracle();
std::string projection_body_has_no_width();
std::string projection_future_stencil_overflow();
std::string projection_lower_bound_exceeds_stencil();
std::string projection_stencil_overflow();
std::string projection_dense_coordinate_invalid();
std::string compact_projection_stencil_overflow();
std::string compact_projection_dense_coordinate_invalid();
std::string projection_map_length_mismatch(uint64_t length, uint64_t full_count,
                                           uint64_t compact_count);
std::string projection_state_outside_width(uint32_t width);
std::string compiled_projection_requires_coordinate_runtime();
std::string compiled_projection_has_no_oracle();
std::string compiled_projection_stencil_overflow();
std::string compiled_compact_witness_unavailable();
std::string compiled_projection_stencil_inconsistent();
std::string compiled_projection_dense_coordinate_invalid();
std::string compiled_projection_map_length_mismatch(uint64_t length, uint64_t dense_count);
std::string compiled_projection_state_outside_width(uint32_t width);
std::string master_slice_runtime_mismatch();
std::string master_slice_has_no_oracle();
std::string master_slice_shape_mismatch();
std::string master_slice_word_count_mismatch();
std::string master_slice_invalid_dense_row();
std::string master_slice_pattern_state_out_of_range();
std::string master_slice_invalid_target_row();
}  // namespace residual_slice_messages

}  // namespace quorvel::lexer
