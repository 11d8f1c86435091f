// Discovery of the dense binary intersection: the first half of the product
// of two DFA components when the product builder meets a plain intersection
// of two automata.
//
// The reachable pair states are found breadth first from (0, 0) over the
// product's byte classes, through a dense pair table of left x right cells;
// each gets an id in discovery order, an accepting flag (both sides accept)
// and its number of class moves. The moves themselves are not stored: the
// returned DeferredDenseIntersection keeps both sides' class rows, the pair
// list and the table as pending rows, and writes the rows when it is
// materialized (deferred_dense.hpp). Pairs that enter either side's trap
// state are never created, so a product whose sides die early stays small.
//
//   auto prepared = prepare_dense_binary_intersection(coords, classes.class_members,
//                                                     rows, false, false, false, false);
//   if (prepared) dfa = std::move(prepared->deferred).materialize_expanded();
//
// Cost: one table of left x right u32 cells (at most 40,000,000) plus linear
// work in the reachable pairs times the classes each row holds.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/product_component.hpp"

namespace quorvel::lexer {

struct ProductStateData;

// The largest pair table the discovery allocates.
inline constexpr uint64_t kDenseIntersectionMaxPairCells = 40'000'000;

// What prepare_dense_binary_intersection hands to the product build.
struct PreparedDenseIntersection {
  DeferredDenseIntersection deferred;  // one group; rows pending
  // With `structural`: the product's state data in dense pair form (pairs,
  // pair table of width right_states, both components, direct flag set).
  std::shared_ptr<ProductStateData> state_data;
};

// None unless there are exactly two coordinates and two row tables, both
// coordinates are DFA components (tags 0, 1) with DFA rows and the product
// of their state counts is between 1 and 40,000,000; none as well when more
// than 2^32 - 1 pair states are reachable.
//   keep_pairs_outside: the pairs and the table go to the state data only
//     (the record's pending rows get empty lists, to be handed back with
//     ProductStateData::return_to_deferred); needs `structural`. The
//     product builder passes it clear.
//   use_yield_interval: the record yields to the pool every
//     deferred_dense_yield_interval() states while it is materialized
//     (QUORVEL_DEFERRED_DENSE_YIELD_INTERVAL); clear gives 0 (never). The
//     product builder passes it clear.
//   timing: the record carries the discovery start and duration, so that
//     its materialization writes the dense_binary_intersection line.
std::optional<PreparedDenseIntersection> prepare_dense_binary_intersection(
    std::span<const ProductComponent> coordinates,
    std::span<const std::vector<uint8_t>> class_members,
    std::span<const ComponentClassRows> class_rows, bool structural, bool keep_pairs_outside,
    bool use_yield_interval, bool timing);

}  // namespace quorvel::lexer
