// Compact finite future witnesses: choosing the count bound of a runtime's
// mask component, building it, and the finite residual descriptor bytes.

#include "quorvel/lexer/finite_future_witness.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "bounded_code_bounds_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr size_t kDescriptorHeaderBytes = 80;

// The number of crossed body boundaries for `copies` copies: the generic
// copies + W + 1, or copies + the compact headroom when that gives a
// strictly smaller count bound. None when a needed value is unavailable or
// overflows.
std::optional<uint64_t> choose_crossed(BoundedCodeIntersectionOracle& oracle, uint64_t copies,
                                       bool compact_enabled) {
  const uint64_t min = oracle.min;
  const uint64_t max = oracle.max;
  const std::optional<uint64_t> generic =
      generic_crossed_boundaries(copies, oracle.pattern_state_count());
  if (!generic) return std::nullopt;
  uint64_t crossed = *generic;
  if (!compact_enabled) return crossed;
  const std::optional<uint64_t> headroom = oracle.compact_future_headroom();
  if (!headroom) return std::nullopt;
  uint64_t compact;
  if (__builtin_add_overflow(copies, *headroom, &compact)) return std::nullopt;
  if (saturating_add(compact, 1) >= min) {
    const std::optional<uint64_t> compact_low = add_below_max(compact, min);
    const std::optional<uint64_t> generic_low = add_below_max(min, crossed);
    if (!compact_low || !generic_low) return std::nullopt;
    if (std::min(*compact_low + 1, max) != std::min(*generic_low + 1, max)) crossed = compact;
  }
  return crossed;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool compact_finite_future_witness_disabled() {
  const std::optional<std::string_view> raw =
      base::env_lookup(base::switches::kDisableCompactFiniteFutureWitness);
  if (!raw || !base::is_valid_utf8(*raw)) return false;
  const std::string_view value = base::trim_unicode_space(*raw);
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::optional<CompactFiniteFutureWitness> VirtualResidualRuntime::compact_finite_future_witness(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t copies,
    uint32_t state_offset) {
  if (runtime == nullptr) return std::nullopt;
  ResidualStoreGuard store = runtime->lock_store();
  if (store.was_poisoned()) base::fatal("called `Result::unwrap()` on an `Err` value");
  if (!store->liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const bool compact_enabled = !compact_finite_future_witness_disabled();
  const std::optional<uint64_t> crossed = choose_crossed(oracle, copies, compact_enabled);
  if (!crossed) return std::nullopt;
  const std::optional<uint64_t> stencil_max = stencil_mask_max(oracle.min, oracle.max, *crossed);
  if (!stencil_max) return std::nullopt;
  const uint64_t mask_max = *stencil_max;
  std::optional<ResidualMaskSymbolicSources> sources =
      residual_mask_symbolic_sources(oracle, mask_max);
  if (!sources) return std::nullopt;

  CompactFiniteFutureWitness witness;
  witness.start_state = sources->start_state;
  VirtualResidualMaskProjection& projection = witness.projection;
  projection.runtime = runtime;
  projection.state_offset = state_offset;
  projection.set_layout_shape(BoundedCodeLayoutShape::of_oracle(oracle, mask_max, *crossed));
  std::vector<uint32_t> table = std::move(sources->dense_to_state);
  sources->dense_to_state = {};
  table.shrink_to_fit();
  projection.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  witness.component = std::move(*sources);
  return witness;
}

std::vector<uint8_t> encode_finite_residual_descriptor(
    const VirtualResidualMaskProjection& projection) {
  if (projection.runtime == nullptr) base::fatal("finite residual descriptor serialization");
  const std::vector<uint32_t> empty;
  const std::vector<uint32_t>& table =
      projection.local_to_mask_state ? *projection.local_to_mask_state : empty;
  std::vector<uint8_t> out;
  out.reserve(kDescriptorHeaderBytes + 4 * table.size());
  put_u32(out, projection.runtime->terminal);
  put_u32(out, projection.state_offset);
  put_u64(out, projection.pattern_states);
  put_u64(out, projection.body_states);
  put_u64(out, projection.prefix_len);
  put_u64(out, projection.suffix_len);
  put_u64(out, projection.min);
  put_u64(out, projection.full_max);
  put_u64(out, projection.mask_max);
  put_u64(out, projection.crossed_boundaries);
  put_u64(out, table.size());
  for (uint32_t entry : table) put_u32(out, entry);
  return out;
}

}  // namespace quorvel::lexer
