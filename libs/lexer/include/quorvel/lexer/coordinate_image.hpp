// Coordinate images: where a state of a synthesized product lands in the
// full product.
//
// The structural lowering builds a terminal twice: in full, from the
// grammar's own components, and synthesized, from simpler ones. Per
// coordinate it knows a map from the coordinate's synthesized states to its
// full states (CoordinateStateMap). The image of a synthesized product state
// is then the full state whose tuple holds the mapped coordinate states:
//
//   TupleImageContext ctx{maps, dead_states, &full_data.index};
//   uint32_t full = product_tuple_image(ctx, synthesized_data.state_tuple(s));
//
// For two-coordinate products pair_image also tries alternative images of
// each coordinate (other repeat iterations, shifted repeat counters, listed
// alternatives) when the direct image has no full state. u32::MAX answers
// "no image found"; it is not an error. Out-of-range indexes are fatal.
//
// Pure functions of read-only inputs: callers run them for all states in
// parallel, one call per state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/product_state_index.hpp"
#include "quorvel/lexer/product_tuple.hpp"

namespace quorvel::lexer {

// One coordinate's map from synthesized to full states: `direct` gives every
// state's image; the variant adds candidates tried when that image fails.
struct CoordinateStateMap {
  struct Direct {};
  // Unrolled repeat iterations: states repeat_base + k * body_states + q.
  struct RepeatIterations {
    std::vector<uint32_t> body_map;  // one per body state
    uint64_t repeat_base = 0;
    uint64_t body_states = 1;  // nonzero
    uint64_t target_stride = 0;
    uint64_t iteration_limit = 0;
    uint64_t target_iterations = 0;
    uint64_t first_iteration = 0;
    uint64_t iteration_margin = 0;
    uint64_t repeat_end = 0;
  };
  // Lazy repeat runtimes on both sides: candidates are the source counter
  // shifted to another minimum.
  struct RepeatRuntime {
    std::shared_ptr<const LazyRepeatRuntime> source;
    std::shared_ptr<const LazyRepeatRuntime> target;
    std::shared_ptr<const std::vector<uint32_t>> body_map;
    std::shared_ptr<const std::vector<uint32_t>> suffix_map;
    uint32_t slack = 0;
    uint32_t excluded_offset = 0;
    uint32_t count_ceiling = 0;
    uint32_t offset_limit = 0;
  };
  // Explicit candidate images per state.
  struct Alternatives {
    std::vector<std::shared_ptr<const std::vector<uint32_t>>> alternatives;
  };
  using Kind = std::variant<Direct, RepeatIterations, RepeatRuntime, Alternatives>;

  std::vector<uint32_t> direct;
  Kind kind = Direct{};

  bool is_direct() const { return std::holds_alternative<Direct>(kind); }
};

// Inputs of pair_image. A coordinate value is 0 for an absent or dead
// state and state + 1 otherwise; cell c0 * width + c1 of pair_table holds
// the full state for the values (c0, c1), or u32::MAX.
struct PairImageContext {
  std::span<const CoordinateStateMap> maps;
  std::span<const std::optional<uint32_t>> dead_states;  // per coordinate, in the full product
  std::span<const uint32_t> pair_table;
  uint64_t width = 0;
};

// The full state for the synthesized pair (g0, g1) (u32::MAX = absent):
// the direct images first; then, coordinate 0 then 1, each non-Direct
// coordinate's candidates with the other coordinate at its direct image;
// then, when both are present and no map is Direct, every pair of the two
// candidate lists (Alternatives: the alternatives only; the others: the
// direct image first). u32::MAX when nothing is found. A cell past the
// table, a state past a map, or a joint step with fewer than two maps or
// dead entries is fatal.
uint32_t pair_image(const PairImageContext& ctx, uint32_t g0, uint32_t g1);

struct TupleImageContext {
  std::span<const CoordinateStateMap> maps;
  std::span<const std::optional<uint32_t>> dead_states;
  const ProductStateIndex* full_index = nullptr;
};

// Maps every pair (c, s) to (c, direct[s]), leaving out coordinates that
// land on their dead state, and looks the result up in the full index;
// u32::MAX when absent.
uint32_t product_tuple_image(const TupleImageContext& ctx, const ProductTuple& tuple);

}  // namespace quorvel::lexer
