// Residual mask projections: the dense index of a coordinate under a
// projection's shape, rebinding, and the runtime-side coordinate queries
// (dense_coordinate_index, with headroom, oracle_code_parts,
// vocabulary_repeat_horizon).

#include "quorvel/lexer/residual_mask_projection.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "bounded_code_bounds_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool same_dfa(const std::shared_ptr<const LexerDfa>& a, const std::shared_ptr<const LexerDfa>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return *a == *b;
}

bool same_bytes(const std::shared_ptr<const std::vector<uint8_t>>& a,
                const std::shared_ptr<const std::vector<uint8_t>>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return *a == *b;
}

}  // namespace

bool ResidualOracleCodeParts::same_code(const ResidualOracleCodeParts& other) const {
  return same_dfa(pattern, other.pattern) && same_dfa(body, other.body) &&
         same_bytes(prefix, other.prefix) && same_bytes(suffix, other.suffix) &&
         min == other.min && max == other.max;
}

BoundedCodeLayoutShape VirtualResidualMaskProjection::layout_shape() const {
  BoundedCodeLayoutShape shape;
  shape.pattern_states = pattern_states;
  shape.prefix_len = prefix_len;
  shape.body_states = body_states;
  shape.suffix_len = suffix_len;
  shape.min = min;
  shape.full_max = full_max;
  shape.mask_max = mask_max;
  shape.crossed_boundaries = crossed_boundaries;
  return shape;
}

void VirtualResidualMaskProjection::set_layout_shape(const BoundedCodeLayoutShape& shape) {
  pattern_states = shape.pattern_states;
  prefix_len = shape.prefix_len;
  body_states = shape.body_states;
  suffix_len = shape.suffix_len;
  min = shape.min;
  full_max = shape.full_max;
  mask_max = shape.mask_max;
  crossed_boundaries = shape.crossed_boundaries;
}

std::optional<uint32_t> VirtualResidualMaskProjection::state_for_coordinate(
    const BoundedCodeOracleCoordinate& coordinate) const {
  const std::optional<uint64_t> index = layout_shape().dense_index(coordinate);
  if (!index || *index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*index);
}

std::optional<VirtualResidualMaskProjection> VirtualResidualMaskProjection::rebind(
    std::shared_ptr<VirtualResidualRuntime> other) const {
  if (runtime == nullptr || other == nullptr) return std::nullopt;
  const std::optional<ResidualOracleCodeParts> mine = runtime->oracle_code_parts();
  if (!mine) return std::nullopt;
  const std::optional<ResidualOracleCodeParts> theirs = other->oracle_code_parts();
  if (!theirs || !mine->same_code(*theirs)) return std::nullopt;
  VirtualResidualMaskProjection rebound = *this;
  rebound.runtime = std::move(other);
  return rebound;
}

std::optional<std::pair<uint32_t, uint64_t>> dense_index_for_crossings(
    uint32_t runtime_index, const BoundedCodeOracleCoordinate& coordinate,
    const BoundedCodeIntersectionOracle& oracle, uint64_t crossed_boundaries) {
  const std::optional<uint64_t> mask_max =
      stencil_mask_max(oracle.min, oracle.max, crossed_boundaries);
  if (!mask_max) return std::nullopt;
  const std::optional<uint64_t> index =
      BoundedCodeLayoutShape::of_oracle(oracle, *mask_max, crossed_boundaries)
          .dense_index(coordinate);
  if (!index || *index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return std::pair{runtime_index, *index};
}

uint64_t body_future_headroom(BoundedCodeIntersectionOracle& oracle, uint32_t pattern_state,
                              uint32_t body_state) {
  const std::pair<uint32_t, uint32_t> key{pattern_state, body_state};
  if (auto it = oracle.mask_result_future_headroom.find(key);
      it != oracle.mask_result_future_headroom.end()) {
    return it->second;
  }
  const uint64_t w = oracle.pattern_state_count();
  // Pattern states the current copy can end in, then everything whole
  // copies reach from there, remembering one-copy predecessors.
  std::vector<uint8_t> marked(w, 0);
  std::vector<std::vector<uint32_t>> predecessors(w);
  std::vector<uint32_t> work;
  for (uint64_t q : oracle.completion_row(body_state, pattern_state).iter()) {
    if (q < w && !marked[q]) {
      marked[q] = 1;
      work.push_back(static_cast<uint32_t>(q));
    }
  }
  while (!work.empty()) {
    const uint32_t q = work.back();
    work.pop_back();
    for (uint64_t r : oracle.completion_row(0, q).iter()) {
      if (r >= w) continue;
      predecessors[r].push_back(q);
      if (!marked[r]) {
        marked[r] = 1;
        work.push_back(static_cast<uint32_t>(r));
      }
    }
  }
  // Backward distances (in copies) to a state that finishes the suffix.
  constexpr uint64_t kUnknown = kU64Max;
  std::vector<uint64_t> distance(w, kUnknown);
  std::deque<uint32_t> queue;
  for (uint64_t q = 0; q < w; ++q) {
    if (marked[q] && oracle.suffix_accepting.contains(q)) {
      distance[q] = 0;
      queue.push_back(static_cast<uint32_t>(q));
    }
  }
  uint64_t longest = 0;
  while (!queue.empty()) {
    const uint32_t q = queue.front();
    queue.pop_front();
    for (uint32_t r : predecessors[q]) {
      if (distance[r] != kUnknown) continue;
      distance[r] = distance[q] + 1;
      longest = std::max(longest, distance[r]);
      queue.push_back(r);
    }
  }
  const uint64_t headroom = longest + 2;
  oracle.mask_result_future_headroom.emplace(key, headroom);
  return headroom;
}

std::optional<std::pair<uint32_t, uint64_t>> VirtualResidualRuntime::dense_coordinate_index(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t coordinate_runtime_index,
    uint64_t horizon) const {
  if (horizon == 0 || coordinate_runtime_index != runtime_index) return std::nullopt;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned() || !store->liveness_oracle) return std::nullopt;
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const std::optional<uint64_t> copies = horizon_copies(horizon, *oracle.body);
  if (!copies) return std::nullopt;
  const std::optional<uint64_t> crossed =
      generic_crossed_boundaries(*copies, oracle.pattern_state_count());
  if (!crossed) return std::nullopt;
  return dense_index_for_crossings(runtime_index, coordinate, oracle, *crossed);
}

std::optional<std::pair<uint32_t, uint64_t>>
VirtualResidualRuntime::dense_coordinate_index_with_headroom(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t coordinate_runtime_index,
    uint64_t horizon) const {
  if (horizon == 0 || coordinate_runtime_index != runtime_index) return std::nullopt;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned() || !store->liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const std::optional<uint64_t> copies = horizon_copies(horizon, *oracle.body);
  if (!copies) return std::nullopt;
  const std::optional<uint64_t> generic =
      generic_crossed_boundaries(*copies, oracle.pattern_state_count());
  if (!generic) return std::nullopt;
  uint64_t crossed = *generic;
  if (const auto* body = coordinate.envelope.as<BoundedCodeEnvelope::Body>()) {
    if (coordinate.pattern_state >= oracle.pattern_state_count() ||
        body->body_state >= oracle.body_state_count()) {
      return std::nullopt;
    }
    const uint64_t headroom = body_future_headroom(oracle, coordinate.pattern_state,
                                                   body->body_state);
    uint64_t candidate;
    if (__builtin_add_overflow(*copies, headroom, &candidate)) return std::nullopt;
    if (oracle.min <= saturating_add(candidate, 1)) crossed = candidate;
  }
  return dense_index_for_crossings(runtime_index, coordinate, oracle, crossed);
}

std::optional<ResidualOracleCodeParts> VirtualResidualRuntime::oracle_code_parts() const {
  ResidualStoreGuard store = lock_store();
  store.require_unpoisoned();
  if (!store->liveness_oracle) return std::nullopt;
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  ResidualOracleCodeParts parts;
  parts.pattern = oracle.pattern;
  parts.body = oracle.body;
  parts.prefix = oracle.prefix;
  parts.suffix = oracle.suffix;
  parts.min = oracle.min;
  parts.max = oracle.max;
  return parts;
}

std::optional<uint64_t> VirtualResidualRuntime::vocabulary_repeat_horizon(
    const std::function<std::optional<uint64_t>(const LexerDfa&)>& horizon_of_body) const {
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned() || !store->liveness_oracle) return std::nullopt;
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  if (oracle.body == nullptr || !horizon_of_body) return std::nullopt;
  return horizon_of_body(*oracle.body);
}

}  // namespace quorvel::lexer
