// VirtualResidualRuntime: the state bound, the finite residual descriptor,
// the master-slice artifact and the two slice checks of a class automaton
// against a state's bounded-code coordinate.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/finite_future_witness.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "bounded_code_bounds_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Every class of the table is below the class count.
bool classes_below(std::span<const uint8_t> byte_to_class, uint64_t class_count) {
  return byte_to_class.size() == 256 &&
         std::all_of(byte_to_class.begin(), byte_to_class.end(),
                     [class_count](uint8_t c) { return c < class_count; });
}

// k × n, when it does not overflow.
std::optional<uint64_t> table_size(uint64_t class_count, uint64_t row_count) {
  uint64_t size;
  if (__builtin_mul_overflow(class_count, row_count, &size)) return std::nullopt;
  return size;
}

// The key of one body-exact query: the class automaton alone (the state's
// coordinate plays no part), so every state of the runtime shares it.
uint64_t body_exact_key(uint32_t row, uint64_t class_count, std::span<const uint8_t> byte_to_class,
                        std::span<const uint32_t> transitions, std::span<const uint8_t> boundary,
                        std::span<const uint8_t> admitted) {
  base::FxHasher h;
  h.add(row).add(class_count);
  for (uint8_t c : byte_to_class) h.add(c);
  h.add(transitions.size());
  for (uint32_t t : transitions) h.add(t);
  h.add(boundary.size()).write_bytes(boundary);
  h.add(admitted.size()).write_bytes(admitted);
  return h.finish();
}

}  // namespace

std::optional<uint64_t> VirtualResidualRuntime::state_bound(uint64_t length) const {
  ResidualStoreGuard store = lock_store();
  store.require_unpoisoned();
  if (!store->liveness_oracle) return std::nullopt;
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const uint64_t p = oracle.pattern_state_count();
  const uint64_t b = oracle.body_state_count();
  const uint64_t a = oracle.prefix ? oracle.prefix->size() : 0;
  const uint64_t s = oracle.suffix ? oracle.suffix->size() : 0;
  const std::optional<uint64_t> copies = horizon_copies(length, *oracle.body);
  if (!copies) return std::nullopt;
  const std::optional<uint64_t> g = generic_crossed_boundaries(*copies, p);
  if (!g) return std::nullopt;
  const std::optional<uint64_t> stencil_max = stencil_mask_max(oracle.min, oracle.max, *g);
  if (!stencil_max) return std::nullopt;
  const uint64_t m = *stencil_max;
  if (m < oracle.min) return std::nullopt;
  // p × (a + (m + 1) × b + sat(s − 1) + 1), every step checked.
  uint64_t slots, inner, bound;
  if (__builtin_add_overflow(m, uint64_t{1}, &slots) ||
      __builtin_mul_overflow(slots, b, &inner) || __builtin_add_overflow(inner, a, &inner) ||
      __builtin_add_overflow(inner, s == 0 ? 0 : s - 1, &inner) ||
      __builtin_add_overflow(inner, uint64_t{1}, &inner) ||
      __builtin_mul_overflow(p, inner, &bound)) {
    return std::nullopt;
  }
  return bound;
}

std::optional<CompactFiniteFutureWitness> VirtualResidualRuntime::finite_residual_descriptor(
    uint64_t horizon_bytes, uint32_t state_offset) const {
  std::optional<uint64_t> copies;
  {
    ResidualStoreGuard store = lock_store();
    store.require_unpoisoned();
    if (!store->liveness_oracle) return std::nullopt;
    copies = horizon_copies(horizon_bytes, *store->liveness_oracle->body);
    if (!copies) return std::nullopt;
  }
  // The witness's projection holds this runtime; every runtime is owned by
  // a shared pointer (create / assemble).
  const std::shared_ptr<VirtualResidualRuntime> self =
      std::const_pointer_cast<VirtualResidualRuntime>(shared_from_this());
  return compact_finite_future_witness(self, *copies, state_offset);
}

std::optional<VirtualResidualMasterSliceArtifact> VirtualResidualRuntime::master_slice_artifact()
    const {
  ResidualStoreGuard store = lock_store();
  store.require_unpoisoned();
  if (!store->liveness_oracle || store->body_boundary_future_by_completed == nullptr) {
    return std::nullopt;
  }
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  const std::vector<BitSet>& table = *store->body_boundary_future_by_completed;
  const uint64_t p = oracle.pattern_state_count();
  if (oracle.max == kU64Max || table.size() != oracle.max + 1) return std::nullopt;
  const uint64_t row_words = (p + 63) / 64;
  for (const BitSet& row : table) {
    if (row.len() != p || row.words().size() != row_words) return std::nullopt;
  }
  std::optional<CompactDfaRows> pattern = CompactDfaRows::from_lexer_dfa(*oracle.pattern);
  std::optional<CompactDfaRows> body = CompactDfaRows::from_lexer_dfa(*oracle.body);
  if (!pattern || !body || p > kU32Max || table.size() > kU32Max) return std::nullopt;

  VirtualResidualMasterSliceArtifact artifact;
  artifact.terminal = terminal;
  artifact.root_state = root_state;
  artifact.pattern = std::move(*pattern);
  artifact.body = std::move(*body);
  artifact.body_productive = oracle.body_productive;
  if (oracle.prefix) artifact.prefix = *oracle.prefix;
  if (oracle.suffix) artifact.suffix = *oracle.suffix;
  artifact.min = oracle.min;
  artifact.max = oracle.max;
  const std::span<const uint64_t> accepting = oracle.suffix_accepting.words();
  artifact.suffix_accepting.assign(accepting.begin(), accepting.end());
  artifact.pattern_states = static_cast<uint32_t>(p);
  artifact.rows = static_cast<uint32_t>(table.size());
  artifact.words.reserve(table.size() * row_words);
  for (const BitSet& row : table) {
    artifact.words.insert(artifact.words.end(), row.words().begin(), row.words().end());
  }
  for (const auto& [key, flag] : store->slice_atom_body_exact_cache) {
    artifact.body_exact.emplace_back(key, flag);
  }
  for (const auto& [key, targets] : store->slice_atom_pattern_targets_cache) {
    MasterSlicePatternTargets entry;
    entry.key = key.first;
    entry.pattern_state = key.second;
    if (targets) entry.words = std::vector<uint64_t>(targets->words().begin(), targets->words().end());
    artifact.pattern_targets.push_back(std::move(entry));
  }
  return artifact;
}

uint8_t VirtualResidualRuntime::slice_walk_live(uint32_t state, uint32_t row,
                                                uint64_t class_count,
                                                std::span<const uint8_t> byte_to_class,
                                                std::span<const uint32_t> class_transitions,
                                                std::span<const uint8_t> admitted,
                                                uint64_t row_count, bool force,
                                                uint64_t step_budget) const {
  constexpr uint8_t kUndecided = 2;
  const std::optional<uint64_t> expected = table_size(class_count, row_count);
  if (row >= row_count || class_count < 1 || class_count > 256 || !expected ||
      class_transitions.size() != *expected || admitted.size() != row_count ||
      !classes_below(byte_to_class, class_count) || state_owner(state) != runtime_index) {
    return kUndecided;
  }
  ResidualStoreGuard store = lock_store();
  store.require_unpoisoned();
  const std::optional<BoundedCodeOracleCoordinate> start = coordinate_of_locked(*store, state);
  if (!start) return kUndecided;
  if (!force && store->oracle_language_finite == 1) return 0;
  if (!store->oracle_byte_to_class) return kUndecided;
  // One representative byte per pair (oracle class, automaton class).
  const std::vector<uint8_t> representatives = class_pair_representatives(
      *store->oracle_byte_to_class, std::span<const uint8_t, 256>(byte_to_class.data(), 256));
  if (!store->liveness_oracle) return kUndecided;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  std::optional<std::span<const BitSet>> future_table;
  if (store->body_boundary_future_by_completed != nullptr) {
    future_table = std::span<const BitSet>(*store->body_boundary_future_by_completed);
  }

  using Pair = std::pair<uint32_t, BoundedCodeOracleCoordinate>;
  absl::flat_hash_set<Pair> visited{{row, *start}};
  absl::flat_hash_map<BoundedCodeOracleCoordinate, bool> has_future;
  std::deque<Pair> queue{{row, *start}};
  uint64_t candidates = 0;
  while (!queue.empty()) {
    const auto [from_row, coordinate] = queue.front();
    queue.pop_front();
    for (uint8_t b : representatives) {
      const uint64_t index = uint64_t{from_row} * class_count + byte_to_class[b];
      if (index >= class_transitions.size()) return kUndecided;
      const uint32_t to_row = class_transitions[index];
      if (to_row >= row_count || admitted[to_row] != 1) continue;
      if (++candidates > step_budget) return kUndecided;
      const std::optional<BoundedCodeOracleCoordinate> next = oracle.step(coordinate, b);
      if (!next) return 0;
      if (visited.contains(Pair{to_row, *next})) continue;
      if (!bounded_code_coordinate_accepts(*oracle.pattern, next->envelope.tag(),
                                           next->pattern_state)) {
        bool live;
        if (auto it = has_future.find(*next); it != has_future.end()) {
          live = it->second;
        } else {
          const uint8_t status = oracle.future_status(*next, future_table);
          if (status == kOracleFutureUnknown) return kUndecided;
          live = status == kOracleFutureLive;
          has_future.emplace(*next, live);
        }
        if (!live) return 0;
      }
      visited.insert(Pair{to_row, *next});
      queue.emplace_back(to_row, *next);
    }
  }
  return 1;
}

std::pair<bool, uint32_t> VirtualResidualRuntime::slice_atom_body_exact(
    uint32_t state, uint32_t row, uint64_t class_count, std::span<const uint8_t> byte_to_class,
    std::span<const uint32_t> class_transitions, std::span<const uint8_t> boundary,
    std::span<const uint8_t> admitted) const {
  const std::pair<bool, uint32_t> kNo{false, 0};
  const uint64_t row_count = boundary.size();
  const std::optional<uint64_t> expected = table_size(class_count, row_count);
  if (class_count < 1 || class_count > 256 || row >= row_count ||
      admitted.size() != row_count || !expected || class_transitions.size() != *expected ||
      boundary[row] != 0 || !classes_below(byte_to_class, class_count)) {
    return kNo;
  }
  ResidualStoreGuard store = lock_store();
  store.require_unpoisoned();
  const std::optional<BoundedCodeOracleCoordinate> coordinate = coordinate_of_locked(*store, state);
  if (!coordinate) return kNo;
  const auto* body = coordinate->envelope.as<BoundedCodeEnvelope::Body>();
  if (body == nullptr || body->body_state != 0 || !store->liveness_oracle) return kNo;
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  if (oracle.suffix == nullptr || oracle.suffix->empty()) return kNo;
  // The suffix must not be able to start here: its first byte leaves the
  // admitted rows.
  const uint32_t exit_row = class_transitions[uint64_t{row} * class_count +
                                              byte_to_class[(*oracle.suffix)[0]]];
  if (exit_row < row_count && admitted[exit_row] != 0) return kNo;
  if (oracle.max < body->completed) return kNo;
  const uint32_t remaining =
      static_cast<uint32_t>(std::min<uint64_t>(oracle.max - body->completed, kU32Max));
  const uint64_t key =
      body_exact_key(row, class_count, byte_to_class, class_transitions, boundary, admitted);
  if (auto it = store->slice_atom_body_exact_cache.find(key);
      it != store->slice_atom_body_exact_cache.end()) {
    return {it->second, remaining};
  }
  const bool exact =
      oracle.body_exact(row, class_count, byte_to_class, class_transitions, boundary, admitted);
  store->slice_atom_body_exact_cache.insert_or_assign(key, exact);
  return {exact, remaining};
}

}  // namespace quorvel::lexer
