// Load-time checks of residual projection artifacts and installation of
// master-slice artifacts. Each check runs its steps in a fixed order and the
// first failing step decides the message; nothing in the store changes
// before every step has passed.

#include "quorvel/lexer/residual_master_slice.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "bounded_code_bounds_internal.hpp"

namespace quorvel::lexer {
namespace {

namespace msg = residual_slice_messages;

constexpr uint32_t kNoState = std::numeric_limits<uint32_t>::max();
// Largest dense coordinate space a restored projection may index.
constexpr uint64_t kMaxDenseEntries = 8'388'608;

// The dense entry count for a count bound, when it is known and within the
// restore limit.
std::optional<uint64_t> bounded_dense_count(const BoundedCodeIntersectionOracle& oracle,
                                            uint64_t mask_max) {
  const std::optional<uint64_t> count = bounded_code_dense_state_count(oracle, mask_max);
  if (!count || *count > kMaxDenseEntries) return std::nullopt;
  return count;
}

std::span<const uint32_t> table_of(const VirtualResidualMaskProjectionArtifact& artifact) {
  if (artifact.local_to_mask_state == nullptr) return {};
  return *artifact.local_to_mask_state;
}

bool references_outside(std::span<const uint32_t> table, uint32_t width) {
  return std::any_of(table.begin(), table.end(),
                     [width](uint32_t e) { return e != kNoState && e >= width; });
}

VirtualResidualMaskProjection projection_of(const std::shared_ptr<VirtualResidualRuntime>& runtime,
                                            const BoundedCodeIntersectionOracle& oracle,
                                            const VirtualResidualMaskProjectionArtifact& artifact,
                                            uint64_t mask_max, uint64_t crossed) {
  VirtualResidualMaskProjection projection;
  projection.runtime = runtime;
  projection.state_offset = artifact.state_offset;
  projection.set_layout_shape(BoundedCodeLayoutShape::of_oracle(oracle, mask_max, crossed));
  projection.local_to_mask_state = artifact.local_to_mask_state
                                       ? artifact.local_to_mask_state
                                       : std::make_shared<const std::vector<uint32_t>>();
  return projection;
}

}  // namespace

std::expected<VirtualResidualMaskProjection, std::string> check_virtual_residual_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t horizon,
    uint32_t component_width, const VirtualResidualMaskProjectionArtifact& artifact) {
  if (artifact.terminal != runtime->terminal) {
    return std::unexpected(msg::projection_terminal_mismatch(artifact.terminal, runtime->terminal));
  }
  if (!runtime->preserve_oracle_coordinate) {
    return std::unexpected(msg::projection_requires_coordinate_runtime());
  }
  ResidualStoreGuard store = runtime->lock_store();
  if (store.was_poisoned()) return std::unexpected(msg::runtime_lock_poisoned());
  if (!store->liveness_oracle) return std::unexpected(msg::projection_has_no_oracle());
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const std::optional<uint64_t> horizon_body_copies = horizon_copies(horizon, *oracle.body);
  if (!horizon_body_copies) return std::unexpected(msg::projection_body_has_no_width());

  const uint64_t copies = *horizon_body_copies;
  const std::optional<uint64_t> generic =
      generic_crossed_boundaries(copies, oracle.pattern_state_count());
  if (!generic) return std::unexpected(msg::projection_future_stencil_overflow());
  const uint64_t crossed = *generic;
  if (oracle.min > saturating_add(crossed, 1)) {
    return std::unexpected(msg::projection_lower_bound_exceeds_stencil());
  }
  const std::optional<uint64_t> low = add_below_max(oracle.min, crossed);
  if (!low) return std::unexpected(msg::projection_stencil_overflow());
  const uint64_t mask_max = std::min(*low + 1, oracle.max);
  const std::optional<uint64_t> full_count = bounded_dense_count(oracle, mask_max);
  if (!full_count) return std::unexpected(msg::projection_dense_coordinate_invalid());

  const std::span<const uint32_t> table = table_of(artifact);
  uint64_t chosen_mask_max = mask_max;
  uint64_t chosen_crossed = crossed;
  if (*full_count != table.size()) {
    // The compiler may have built the smaller compact shape instead.
    const std::optional<uint64_t> headroom = oracle.compact_future_headroom();
    uint64_t compact_crossed;
    if (!headroom || __builtin_add_overflow(copies, *headroom, &compact_crossed)) {
      return std::unexpected(msg::compact_projection_stencil_overflow());
    }
    if (oracle.min > saturating_add(compact_crossed, 1)) {
      return std::unexpected(msg::projection_lower_bound_exceeds_stencil());
    }
    const std::optional<uint64_t> compact_low = add_below_max(oracle.min, compact_crossed);
    if (!compact_low) return std::unexpected(msg::compact_projection_stencil_overflow());
    const uint64_t compact_mask_max = std::min(*compact_low + 1, oracle.max);
    const std::optional<uint64_t> compact_count = bounded_dense_count(oracle, compact_mask_max);
    if (!compact_count) {
      return std::unexpected(msg::compact_projection_dense_coordinate_invalid());
    }
    if (*compact_count != table.size()) {
      return std::unexpected(
          msg::projection_map_length_mismatch(table.size(), *full_count, *compact_count));
    }
    chosen_mask_max = compact_mask_max;
    chosen_crossed = compact_crossed;
  }
  if (references_outside(table, component_width)) {
    return std::unexpected(msg::projection_state_outside_width(component_width));
  }
  return projection_of(runtime, oracle, artifact, chosen_mask_max, chosen_crossed);
}

std::expected<VirtualResidualMaskProjection, std::string>
check_compiled_virtual_residual_projection(const std::shared_ptr<VirtualResidualRuntime>& runtime,
                                           uint32_t component_width,
                                           const VirtualResidualMaskProjectionArtifact& artifact) {
  if (artifact.terminal != runtime->terminal) {
    return std::unexpected(msg::projection_terminal_mismatch(artifact.terminal, runtime->terminal));
  }
  if (!runtime->preserve_oracle_coordinate) {
    return std::unexpected(msg::compiled_projection_requires_coordinate_runtime());
  }
  ResidualStoreGuard store = runtime->lock_store();
  if (store.was_poisoned()) return std::unexpected(msg::runtime_lock_poisoned());
  if (!store->liveness_oracle) return std::unexpected(msg::compiled_projection_has_no_oracle());
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const uint64_t crossed = artifact.crossed_boundaries;
  const uint64_t mask_max = artifact.mask_max;
  const std::optional<uint64_t> low = add_below_max(oracle.min, crossed);
  if (!low) return std::unexpected(msg::compiled_projection_stencil_overflow());
  if (crossed <= oracle.pattern_state_count()) {
    // Fewer crossings than the generic shape: only the compact headroom
    // justifies them.
    const std::optional<uint64_t> headroom = oracle.compact_future_headroom();
    if (!headroom) return std::unexpected(msg::compiled_compact_witness_unavailable());
    if (crossed < *headroom) return std::unexpected(msg::compiled_projection_stencil_inconsistent());
  }
  if (mask_max != std::min(*low + 1, oracle.max)) {
    return std::unexpected(msg::compiled_projection_stencil_inconsistent());
  }
  const std::optional<uint64_t> count = bounded_dense_count(oracle, mask_max);
  if (!count) return std::unexpected(msg::compiled_projection_dense_coordinate_invalid());
  const std::span<const uint32_t> table = table_of(artifact);
  if (*count != table.size()) {
    return std::unexpected(msg::compiled_projection_map_length_mismatch(table.size(), *count));
  }
  if (artifact.checked_width != component_width && references_outside(table, component_width)) {
    return std::unexpected(msg::compiled_projection_state_outside_width(component_width));
  }
  return projection_of(runtime, oracle, artifact, mask_max, crossed);
}

std::expected<void, std::string> install_master_slice_artifact(
    VirtualResidualRuntime& runtime, VirtualResidualMasterSliceArtifact artifact) {
  if (artifact.terminal != runtime.terminal || artifact.root_state != runtime.root_state) {
    return std::unexpected(msg::master_slice_runtime_mismatch());
  }
  ResidualStoreGuard store = runtime.lock_store();
  store.require_unpoisoned();
  if (!store->liveness_oracle) return std::unexpected(msg::master_slice_has_no_oracle());
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const uint64_t w = oracle.pattern_state_count();
  if (artifact.pattern_states != w || artifact.rows != saturating_add(oracle.max, 1)) {
    return std::unexpected(msg::master_slice_shape_mismatch());
  }
  const uint64_t row_words = (w + 63) / 64;
  if (row_words == 0) base::fatal("chunk size must be non-zero");
  if (artifact.words.size() != uint64_t{artifact.rows} * row_words) {
    return std::unexpected(msg::master_slice_word_count_mismatch());
  }
  std::vector<BitSet> rows;
  rows.reserve(artifact.rows);
  const std::span<const uint64_t> words = artifact.words;
  for (uint64_t r = 0; r < artifact.rows; ++r) {
    std::optional<BitSet> row = BitSet::from_words(w, words.subspan(r * row_words, row_words));
    if (!row) return std::unexpected(msg::master_slice_invalid_dense_row());
    rows.push_back(std::move(*row));
  }
  decltype(store->slice_atom_body_exact_cache) body_exact;
  for (const auto& [key, flag] : artifact.body_exact) body_exact.insert_or_assign(key, flag);
  decltype(store->slice_atom_pattern_targets_cache) pattern_targets;
  for (MasterSlicePatternTargets& entry : artifact.pattern_targets) {
    if (entry.pattern_state >= w) {
      return std::unexpected(msg::master_slice_pattern_state_out_of_range());
    }
    std::optional<BitSet> targets;
    if (entry.words) {
      targets = BitSet::from_words(w, *entry.words);
      if (!targets) return std::unexpected(msg::master_slice_invalid_target_row());
    }
    pattern_targets.insert_or_assign(std::pair{entry.key, entry.pattern_state},
                                     std::move(targets));
  }
  store->body_boundary_future_by_completed =
      std::make_shared<const std::vector<BitSet>>(std::move(rows));
  store->slice_atom_body_exact_cache = std::move(body_exact);
  store->slice_atom_pattern_targets_cache = std::move(pattern_targets);
  return {};
}

}  // namespace quorvel::lexer
