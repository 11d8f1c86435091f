// Per-state queries of VirtualResidualRuntime: stepping, acceptance,
// futures, coordinates, and the interning that gives new residuals and
// coordinates their state ids.
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_arena.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"

namespace quorvel::lexer {
namespace {

using Entry = ResidualOracleCoordinateEntry;

// -1: follow the switch; 0 / 1: forced by a test.
std::atomic<int8_t> g_persist_override{-1};

bool persist_transitions() {
  const int8_t forced = g_persist_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  return base::switches::experiment_persist_virtual_residual_transitions();
}

// The oracle's future of a coordinate, uncached: the finish table first when
// there is one, the power-based test when there is none or the table cannot
// decide. 2 only when neither can answer (an oracle whose power lists do not
// cover its max).
uint8_t oracle_future(ResidualRuntimeStore& store, const BoundedCodeOracleCoordinate& c) {
  BoundedCodeIntersectionOracle& oracle = *store.liveness_oracle;
  if (store.body_boundary_future_by_completed != nullptr) {
    const uint8_t v =
        oracle.future_status_by_table(c, *store.body_boundary_future_by_completed);
    if (v != kOracleFutureUnknown) return v;
  }
  return oracle.future_status(c, std::nullopt);
}

// Grows the per-node lists to cover every arena node.
void extend_node_lists(ResidualRuntimeStore& store) {
  const uint64_t n = store.arena.num_nodes();
  if (store.oracle_coordinates.size() < n) store.oracle_coordinates.resize(n, Entry{});
  if (store.oracle_futures.size() < n) store.oracle_futures.resize(n, kResidualFutureNotComputed);
}

}  // namespace

void VirtualResidualRuntime::testing_only_force_persist_transitions(std::optional<bool> value) {
  g_persist_override.store(value.has_value() ? static_cast<int8_t>(*value) : int8_t{-1},
                           std::memory_order_relaxed);
}

// ---- Locating and interning ------------------------------------------------

std::optional<uint32_t> VirtualResidualRuntime::node_of_locked(const ResidualRuntimeStore& store,
                                                               uint32_t state) const {
  if (coordinate_runtime) return std::nullopt;
  if (state == root_state) return store.root;
  const auto it = store.residual_by_state.find(state);
  if (it == store.residual_by_state.end()) return std::nullopt;
  return it->second;
}

std::optional<BoundedCodeOracleCoordinate> VirtualResidualRuntime::coordinate_of_locked(
    const ResidualRuntimeStore& store, uint32_t state) const {
  if (coordinate_runtime || preserve_oracle_coordinate) {
    const auto it = store.coordinate_by_state.find(state);
    if (it == store.coordinate_by_state.end()) return std::nullopt;
    return it->second;
  }
  const std::optional<uint32_t> node = node_of_locked(store, state);
  if (!node.has_value() || *node >= store.oracle_coordinates.size()) return std::nullopt;
  const Entry& entry = store.oracle_coordinates[*node];
  if (entry.kind != Entry::Kind::kExact) return std::nullopt;
  return entry.coordinate;
}

std::optional<uint32_t> VirtualResidualRuntime::intern_residual_locked(
    ResidualRuntimeStore& store, uint32_t node,
    const std::optional<BoundedCodeOracleCoordinate>& coordinate) const {
  if (preserve_oracle_coordinate) {
    if (!coordinate.has_value()) return std::nullopt;
    const auto it = store.state_by_residual_coordinate.find(std::make_pair(node, *coordinate));
    if (it != store.state_by_residual_coordinate.end()) return it->second;
  } else if (node == store.root) {
    // The root state stands for the empty input only; a non-empty path back
    // to the root residual gets a state that answers like any other.
    if (store.root_reentry_state != UINT32_MAX) return store.root_reentry_state;
  } else {
    if (node >= store.state_by_residual.size()) {
      store.state_by_residual.resize(static_cast<size_t>(node) + 1, UINT32_MAX);
    }
    if (store.state_by_residual[node] != UINT32_MAX) return store.state_by_residual[node];
  }

  // A new state. Nothing is recorded before both the id and its claim have
  // succeeded, so an exhausted id space leaves the store as it was.
  const uint32_t id = allocate_owned_virtual_state(*state_allocator, *state_owners,
                                                   runtime_index, VirtualRuntimeKind::kResidual);
  if (preserve_oracle_coordinate) {
    store.state_by_residual_coordinate.emplace(std::make_pair(node, *coordinate), id);
    store.coordinate_by_state.emplace(id, *coordinate);
  } else if (node == store.root) {
    store.root_reentry_state = id;
  } else {
    store.state_by_residual[node] = id;
  }
  store.residual_by_state.emplace(id, node);
  return id;
}

uint32_t VirtualResidualRuntime::intern_coordinate_locked(
    ResidualRuntimeStore& store, const BoundedCodeOracleCoordinate& coordinate) const {
  const auto it = store.state_by_oracle_coordinate.find(coordinate);
  if (it != store.state_by_oracle_coordinate.end()) return it->second;
  const uint32_t id = allocate_owned_virtual_state(*state_allocator, *state_owners,
                                                   runtime_index, VirtualRuntimeKind::kResidual);
  store.state_by_oracle_coordinate.emplace(coordinate, id);
  store.coordinate_by_state.emplace(id, coordinate);
  return id;
}

// ---- Stepping ----------------------------------------------------------------

std::optional<uint32_t> VirtualResidualRuntime::step_residual_locked(ResidualRuntimeStore& store,
                                                                     uint32_t state,
                                                                     uint32_t node,
                                                                     uint8_t byte) const {
  std::optional<BoundedCodeOracleCoordinate> source;
  if (preserve_oracle_coordinate) {
    const auto it = store.coordinate_by_state.find(state);
    if (it != store.coordinate_by_state.end()) source = it->second;
  } else if (node < store.oracle_coordinates.size() &&
             store.oracle_coordinates[node].kind == Entry::Kind::kExact) {
    source = store.oracle_coordinates[node].coordinate;
  }

  const std::optional<uint32_t> d = store.arena.derivative(node, byte);
  if (!d.has_value() || *d == store.arena.empty()) return std::nullopt;
  extend_node_lists(store);

  if (store.liveness_oracle.has_value()) {
    Entry incoming = Entry::ambiguous();
    if (source.has_value()) {
      const std::optional<BoundedCodeOracleCoordinate> next =
          store.liveness_oracle->step(*source, byte);
      if (preserve_oracle_coordinate) {
        if (!next.has_value()) {
          base::fatal(
              "coordinate-preserving bounded-code runtime lost its exact coordinate on byte " +
              std::to_string(byte));
        }
        return intern_residual_locked(store, *d, next);
      }
      if (next.has_value()) incoming = Entry::exact(*next);
    } else if (preserve_oracle_coordinate) {
      base::fatal(
          "coordinate-preserving bounded-code runtime reached a state without an exact source "
          "coordinate");
    }
    Entry& entry = store.oracle_coordinates[*d];
    Entry merged = entry;
    switch (entry.kind) {
      case Entry::Kind::kUnknown:
        merged = incoming;
        break;
      case Entry::Kind::kExact:
        if (!(incoming == entry)) merged = Entry::ambiguous();
        break;
      case Entry::Kind::kAmbiguous:
        break;
    }
    if (!(merged == entry)) {
      entry = merged;
      store.oracle_futures[*d] = kResidualFutureNotComputed;
    }
  }
  return intern_residual_locked(store, *d, std::nullopt);
}

std::optional<uint32_t> VirtualResidualRuntime::next_state(uint32_t state, uint8_t byte) const {
  if (state == root_state && !root_has_future) return std::nullopt;
  ResidualStoreGuard store = lock_store_checked();

  if (coordinate_runtime) {
    const auto it = store->coordinate_by_state.find(state);
    if (it == store->coordinate_by_state.end() || !store->liveness_oracle.has_value()) {
      return std::nullopt;
    }
    const std::optional<BoundedCodeOracleCoordinate> next =
        store->liveness_oracle->step(it->second, byte);
    if (!next.has_value()) return std::nullopt;
    return intern_coordinate_locked(*store, *next);
  }

  const bool persist = persist_transitions();
  if (persist) {
    const auto row = store->transition_rows_by_state.find(state);
    if (row != store->transition_rows_by_state.end()) {
      const uint32_t cached = (*row->second)[byte];
      if (cached == kResidualRowNoTransition) return std::nullopt;
      if (cached != kResidualRowNotComputed) return cached;
    }
  }
  const std::optional<uint32_t> node = node_of_locked(*store, state);
  if (!node.has_value()) return std::nullopt;
  const std::optional<uint32_t> target = step_residual_locked(*store, state, *node, byte);
  if (persist) {
    std::unique_ptr<ResidualTransitionRow>& row = store->transition_rows_by_state[state];
    if (row == nullptr) {
      row = std::make_unique<ResidualTransitionRow>();
      row->fill(kResidualRowNotComputed);
    }
    (*row)[byte] = target.value_or(kResidualRowNoTransition);
  }
  return target;
}

std::optional<std::vector<LexerTransition>> VirtualResidualRuntime::transitions(
    uint32_t state) const {
  if (!owns_state(state)) return std::nullopt;
  if (state == root_state && !root_has_future) return std::vector<LexerTransition>{};
  ResidualStoreGuard store = lock_store_checked();
  std::vector<LexerTransition> out;

  if (coordinate_runtime) {
    const auto it = store->coordinate_by_state.find(state);
    if (it == store->coordinate_by_state.end() || !store->liveness_oracle.has_value()) {
      return std::nullopt;
    }
    const BoundedCodeOracleCoordinate from = it->second;  // the map may rehash below
    for (uint32_t b = 0; b < 256; ++b) {
      const std::optional<BoundedCodeOracleCoordinate> next =
          store->liveness_oracle->step(from, static_cast<uint8_t>(b));
      if (!next.has_value()) continue;
      out.push_back({static_cast<uint8_t>(b), intern_coordinate_locked(*store, *next)});
    }
    return out;
  }

  const std::optional<uint32_t> node = node_of_locked(*store, state);
  if (!node.has_value()) return std::nullopt;
  const std::optional<U8Set> first = store->arena.first_bytes(*node);
  if (!first.has_value()) return std::nullopt;
  for (uint8_t b : *first) {
    const std::optional<uint32_t> target = step_residual_locked(*store, state, *node, b);
    if (target.has_value()) out.push_back({b, *target});
  }
  return out;
}

// ---- Acceptance ------------------------------------------------------------

std::optional<uint32_t> VirtualResidualRuntime::state_owner(uint32_t state) const {
  return state_owners->owner_of(state);
}

bool VirtualResidualRuntime::owns_state(uint32_t state) const {
  return state_owners->owner_of(state) == std::optional<uint32_t>(runtime_index);
}

uint8_t VirtualResidualRuntime::accept_state(uint32_t state) const {
  ResidualStoreGuard store = lock_store_checked();
  if (coordinate_runtime) {
    const auto it = store->coordinate_by_state.find(state);
    if (it == store->coordinate_by_state.end()) return 2;
    if (state == root_state) return 0;
    if (!store->liveness_oracle.has_value()) return 2;
    const BoundedCodeOracleCoordinate& c = it->second;
    return bounded_code_coordinate_accepts(*store->liveness_oracle->pattern, c.envelope.tag(),
                                           c.pattern_state)
               ? 1
               : 0;
  }
  if (state == root_state) return 0;
  const std::optional<uint32_t> node = node_of_locked(*store, state);
  if (!node.has_value()) return 2;
  return store->arena.nullable(*node) ? 1 : 0;
}

const BitSet* VirtualResidualRuntime::finalizers(uint32_t state) const {
  switch (accept_state(state)) {
    case 1:
      return &accepting;
    case 0:
      return &dead;
    default:
      return nullptr;
  }
}

std::optional<std::vector<uint32_t>> VirtualResidualRuntime::accepted_terminals(
    uint32_t state) const {
  switch (accept_state(state)) {
    case 1:
      return accepting_list;
    case 0:
      return std::vector<uint32_t>{};
    default:
      return std::nullopt;
  }
}

// ---- Futures ---------------------------------------------------------------

uint8_t VirtualResidualRuntime::coordinate_oracle_future_locked(
    ResidualRuntimeStore& store, uint32_t state,
    const BoundedCodeOracleCoordinate& coordinate) const {
  const auto cached = store.oracle_future_by_state.find(state);
  if (cached != store.oracle_future_by_state.end()) return cached->second;
  if (!store.liveness_oracle.has_value()) return 2;
  const uint8_t v = oracle_future(store, coordinate);
  if (v != kOracleFutureUnknown) store.oracle_future_by_state.emplace(state, v);
  return v;
}

uint8_t VirtualResidualRuntime::residual_oracle_future_locked(ResidualRuntimeStore& store,
                                                              uint32_t state,
                                                              uint32_t node) const {
  if (preserve_oracle_coordinate) {
    const auto cached = store.oracle_future_by_state.find(state);
    if (cached != store.oracle_future_by_state.end()) return cached->second;
    const auto c = store.coordinate_by_state.find(state);
    if (c == store.coordinate_by_state.end()) return 2;
    const BoundedCodeOracleCoordinate coordinate = c->second;
    return coordinate_oracle_future_locked(store, state, coordinate);
  }
  if (node >= store.oracle_coordinates.size() ||
      store.oracle_coordinates[node].kind != Entry::Kind::kExact) {
    return 2;
  }
  if (store.oracle_futures[node] != kResidualFutureNotComputed) return store.oracle_futures[node];
  if (!store.liveness_oracle.has_value()) return 2;
  const BoundedCodeOracleCoordinate coordinate = store.oracle_coordinates[node].coordinate;
  const uint8_t v = oracle_future(store, coordinate);
  if (v != kOracleFutureUnknown) store.oracle_futures[node] = v;
  return v;
}

const BitSet* VirtualResidualRuntime::future_groups(uint32_t state) const {
  ResidualStoreGuard store = lock_store_checked();
  if (coordinate_runtime) {
    const auto it = store->coordinate_by_state.find(state);
    if (it == store->coordinate_by_state.end()) return nullptr;
    if (state != root_state && !store->liveness_oracle.has_value()) return nullptr;
    const BoundedCodeOracleCoordinate c = it->second;
    const uint8_t v = coordinate_oracle_future_locked(*store, state, c);
    if (v == 2) return nullptr;
    return v == 1 ? &live : &dead;
  }
  const std::optional<uint32_t> node = node_of_locked(*store, state);
  if (!node.has_value()) return nullptr;
  uint8_t v = residual_oracle_future_locked(*store, state, *node);
  if (v == 2) {
    v = state == root_state ? (root_has_future ? 1 : 0) : store->arena.nonempty_cached(*node);
  }
  return v == 1 ? &live : &dead;
}

base::Result<uint8_t> VirtualResidualRuntime::has_future(uint32_t state) const {
  ResidualStoreGuard store = lock_store_checked();
  if (coordinate_runtime) {
    const auto it = store->coordinate_by_state.find(state);
    if (it == store->coordinate_by_state.end()) return uint8_t{2};
    const BoundedCodeOracleCoordinate c = it->second;
    return coordinate_oracle_future_locked(*store, state, c);
  }
  const std::optional<uint32_t> node = node_of_locked(*store, state);
  if (!node.has_value()) return uint8_t{2};
  const uint8_t v = residual_oracle_future_locked(*store, state, *node);
  if (v != 2) return v;
  ResidualLivenessBudget budget = ResidualLivenessBudget::runtime_default();
  const std::expected<bool, std::string> exact = store->arena.nonempty(*node, budget);
  if (!exact.has_value()) return base::Err(base::ErrorKind::kCompilation, exact.error());
  return *exact ? uint8_t{1} : uint8_t{0};
}

// ---- Coordinates -------------------------------------------------------------

std::optional<BoundedCodeOracleCoordinate> VirtualResidualRuntime::coordinate_of(
    uint32_t state) const {
  ResidualStoreGuard store = lock_store_checked();
  return coordinate_of_locked(*store, state);
}

std::optional<std::pair<BoundedCodeOracleCoordinate, uint32_t>>
VirtualResidualRuntime::state_summary(uint32_t state) const {
  if (!coordinate_runtime || direct_coordinate_stepper == nullptr) return std::nullopt;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned()) return std::nullopt;
  const auto it = store->coordinate_by_state.find(state);
  if (it == store->coordinate_by_state.end()) return std::nullopt;
  return std::make_pair(it->second, runtime_index);
}

std::optional<uint32_t> VirtualResidualRuntime::state_for_coordinate(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t index) const {
  if (index != runtime_index || !coordinate_runtime) return std::nullopt;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned()) return std::nullopt;
  return intern_coordinate_locked(*store, coordinate);
}

uint8_t VirtualResidualRuntime::coordinate_future(const BoundedCodeOracleCoordinate& coordinate,
                                                  uint32_t index) const {
  if (index != runtime_index) return 2;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned() || !store->liveness_oracle.has_value()) return 2;
  return oracle_future(*store, coordinate);
}

bool VirtualResidualRuntime::has_liveness_oracle() const {
  ResidualStoreGuard store = lock_store_checked();
  return store->liveness_oracle.has_value();
}

}  // namespace quorvel::lexer
