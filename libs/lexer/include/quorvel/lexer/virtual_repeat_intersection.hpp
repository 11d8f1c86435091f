// Sparse virtual repeat finite intersection: the product of a finite
// component F with a virtual repeat R = body{min,max}, built without
// unrolling the repeat and without the general product.
//
// A terminal such as "a finite set of strings, restricted to repetitions of
// a body" reaches the product builder as group 0 intersected with group 1,
// one of them a ProductComponent::VirtualRepeat. Only the triples
// (completed iterations k, body state q, finite state f) that are reachable
// and in which F can still accept are explored, breadth first from
// (0, 0, 0); each expansion merges R's body row with F's row by class id.
// A triple accepts when q = 0, k >= min and F accepts at f. The result is a
// one-group LexerDfa (group 0 = the intersection), its futures set by
// backward reachability from the accepting states and its class rows
// expanded to byte transitions.
//
//   auto dfa = sparse_virtual_repeat_finite_intersection(
//       coordinates, class_rows, classes.class_members, /*repeat_index=*/1,
//       /*timing=*/false);
//
// Cost: linear in the reachable triples times the classes they move on; a
// triple is never created when F is dead there, and iterations past max or a
// completed body end a branch at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"

namespace quorvel::lexer {

// One product state of the intersection.
struct SparseRepeatState {
  uint32_t iteration = 0;   // k: completed iterations of the body
  uint32_t body_state = 0;  // q
  uint32_t finite_state = 0;  // f

  friend bool operator==(const SparseRepeatState&, const SparseRepeatState&) = default;
};

// Builds the intersection of the two coordinates; `repeat_index` (0 or 1)
// names R, the other one is F.
// REQUIRES (fatal with fixed texts otherwise):
//   - coordinates and class_rows hold exactly two entries;
//   - R is a virtual repeat with virtual-repeat rows, one per body state
//     ("identified virtual repeat component must expose an exact class row",
//     "identified virtual repeat component must expose repeat acceptance");
//   - F's rows fit F: DFA rows for a DFA, sequence rows for a byte-set
//     sequence ("finite intersection component must expose an exact class
//     row");
//   - at most 2^32 - 1 triples ("sparse exact product exceeded the DFA u32
//     state-id domain").
// With `timing`, writes "[quorvel/profile][tokenizer]
// sparse_virtual_repeat_finite_intersection repeat_component= states=
// classes= total_ms=".
LexerDfa sparse_virtual_repeat_finite_intersection(
    std::span<const ProductComponent> coordinates,
    std::span<const ComponentClassRows> class_rows,
    std::span<const std::vector<uint8_t>> class_members, uint32_t repeat_index, bool timing);

}  // namespace quorvel::lexer
