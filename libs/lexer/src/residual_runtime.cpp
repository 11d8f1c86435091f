// Construction of VirtualResidualRuntime: the arena, the optional oracle,
// the mode, the dense coordinate stepper and the store with the root
// registered.
#include "quorvel/lexer/residual_runtime.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/residual_arena.hpp"
#include "quorvel/lexer/residual_mask_sources.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"

namespace quorvel::lexer {
namespace {

// The liveness-oracle switch, read now: on unless the trimmed value is
// exactly one of the four off words (no case folding; the empty value and a
// value that is not UTF-8 count as on).
bool liveness_oracle_switch_on() {
  const std::optional<std::string_view> raw =
      base::env_lookup(base::switches::kDynamicResidualLivenessOracle);
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return true;
  const std::string_view v = base::trim_unicode_space(*raw);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// The dense stepper of a coordinate-mode runtime, or null when the byte
// classes or the class tables cannot be built.
std::shared_ptr<const DirectCoordinateStepper> build_stepper(
    const BoundedCodeIntersectionOracle& oracle) {
  const ByteClassList classes =
      bounded_code_byte_classes(*oracle.pattern, *oracle.body, *oracle.prefix, *oracle.suffix);
  if (classes.size() > 256) return nullptr;
  std::optional<FiniteMaskClassTransitions> tables =
      FiniteMaskClassTransitions::build(*oracle.pattern, *oracle.body, classes);
  if (!tables.has_value()) return nullptr;
  auto stepper = std::make_shared<DirectCoordinateStepper>();
  stepper->pattern = oracle.pattern;
  stepper->body = oracle.body;
  stepper->byte_to_class = byte_to_class_table(classes);
  stepper->class_transitions = std::move(*tables);
  stepper->body_productive = std::make_shared<const std::vector<bool>>(oracle.body_productive);
  stepper->prefix = oracle.prefix;
  stepper->suffix = oracle.suffix;
  stepper->min = oracle.min;
  stepper->max = oracle.max;
  return stepper;
}

}  // namespace

void ResidualStoreGuard::require_unpoisoned() const {
  guard_.require_unpoisoned("virtual residual runtime lock poisoned");
}

VirtualResidualRuntime::VirtualResidualRuntime(
    uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state, bool root_has_future,
    bool preserve_oracle_coordinate, bool coordinate_runtime,
    std::shared_ptr<const DirectCoordinateStepper> stepper,
    std::shared_ptr<VirtualStateAllocator> state_allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> state_owners,
    std::unique_ptr<ResidualRuntimeStore> store)
    : runtime_index(runtime_index),
      terminal(terminal),
      physical_state_count(physical_state_count),
      root_state(root_state),
      root_has_future(root_has_future),
      preserve_oracle_coordinate(preserve_oracle_coordinate),
      coordinate_runtime(coordinate_runtime),
      direct_coordinate_stepper(std::move(stepper)),
      state_allocator(std::move(state_allocator)),
      state_owners(std::move(state_owners)),
      accepting(BitSet::from_indices(terminal_count, {terminal})),
      live(BitSet::from_indices(terminal_count, {terminal})),
      dead(BitSet(terminal_count)),
      accepting_list{terminal},
      store_(std::move(store)) {}

VirtualResidualRuntime::~VirtualResidualRuntime() = default;

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::create(
    const Expr& expr, uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> state_allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> state_owners, bool preserve_oracle_coordinate,
    bool without_liveness_oracle, bool coordinate_runtime,
    std::optional<BoundedCodeIntersectionOracle> oracle) {
  if (terminal >= terminal_count || root_state >= physical_state_count) return nullptr;
  if (state_owners == nullptr || state_allocator == nullptr) return nullptr;
  if (state_owners->owner_of(root_state) != std::optional<uint32_t>(runtime_index)) {
    return nullptr;
  }

  const bool profiling = base::switches::read_now::profile_dynamic_residual();
  const base::Instant arena_start = base::Instant::now();
  std::optional<std::pair<ResidualArena, uint32_t>> built = ResidualArena::from_expr(expr);
  if (!built.has_value()) return nullptr;
  const double arena_ms = profiling ? arena_start.elapsed_ms() : 0.0;
  const uint64_t arena_states = built->first.num_nodes();

  const bool switch_on = !without_liveness_oracle && liveness_oracle_switch_on();
  const base::Instant oracle_start = base::Instant::now();
  if (!oracle.has_value() && (switch_on || preserve_oracle_coordinate)) {
    oracle = bounded_code_oracle(expr, /*canonical=*/preserve_oracle_coordinate);
  }
  const double oracle_ms = profiling ? oracle_start.elapsed_ms() : 0.0;

  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "dynamic_residual_new")
        .kv("terminal", terminal)
        .kv("preserve_coordinate", preserve_oracle_coordinate)
        .kv("arena_states", arena_states)
        .kv_ms("arena_ms", arena_ms)
        .kv("oracle", oracle.has_value())
        .kv_ms("oracle_ms", oracle_ms)
        .emit();
  }

  return assemble(runtime_index, terminal, terminal_count, physical_state_count, root_state,
                  std::move(state_allocator), std::move(state_owners),
                  preserve_oracle_coordinate, coordinate_runtime, std::move(built->first),
                  built->second, std::move(oracle));
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::assemble(
    uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> state_allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> state_owners, bool preserve_oracle_coordinate,
    bool coordinate_runtime, ResidualArena arena, uint32_t root,
    std::optional<BoundedCodeIntersectionOracle> oracle) {
  // Preserve mode keys every state by its coordinate: without an oracle
  // there is none to keep.
  if (preserve_oracle_coordinate && !oracle.has_value()) return nullptr;
  const bool coordinate_mode =
      coordinate_runtime && !preserve_oracle_coordinate && oracle.has_value();

  std::shared_ptr<const DirectCoordinateStepper> stepper;
  if (coordinate_mode) stepper = build_stepper(*oracle);

  const bool root_has_future = arena.nonempty_cached(root) != kResidualDead;
  const uint64_t num_nodes = arena.num_nodes();

  auto store = std::make_unique<ResidualRuntimeStore>();
  store->root = root;
  store->state_by_residual.assign(static_cast<size_t>(root) + 1, UINT32_MAX);
  store->state_by_residual[root] = root_state;
  store->oracle_coordinates.assign(num_nodes, ResidualOracleCoordinateEntry{});
  store->oracle_futures.assign(num_nodes, kResidualFutureNotComputed);
  const BoundedCodeOracleCoordinate start = BoundedCodeOracleCoordinate::start();
  if (oracle.has_value()) {
    store->oracle_coordinates[root] = ResidualOracleCoordinateEntry::exact(start);
    store->oracle_byte_to_class = bounded_code_byte_to_class(*oracle);
    store->oracle_language_finite = language_is_finite(*oracle->body) ? 1 : 0;
  }
  if (preserve_oracle_coordinate) {
    store->state_by_residual_coordinate.emplace(std::make_pair(root, start), root_state);
    store->coordinate_by_state.emplace(root_state, start);
  } else if (coordinate_mode) {
    store->state_by_oracle_coordinate.emplace(start, root_state);
    store->coordinate_by_state.emplace(root_state, start);
  }
  store->arena = std::move(arena);
  store->liveness_oracle = std::move(oracle);

  return std::shared_ptr<VirtualResidualRuntime>(new VirtualResidualRuntime(
      runtime_index, terminal, terminal_count, physical_state_count, root_state,
      root_has_future, preserve_oracle_coordinate, coordinate_mode, std::move(stepper),
      std::move(state_allocator), std::move(state_owners), std::move(store)));
}

}  // namespace quorvel::lexer
