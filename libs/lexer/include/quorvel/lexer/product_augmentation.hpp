// Synthesized product augmentation: completing a product automaton with
// states it never reached from its start.
//
// A structural pair translates the component tuples of a full product into
// tuples of a synthesized product. Some translated tuples name combinations
// of synthesized component states that the synthesized product never
// reached; augment_synthesized_product adds them, and everything reachable
// from them, with the same successor rules as the product construction:
// moves are computed once per byte class on the class rows of the
// components, then copied to the class's member bytes. Existing states are
// never changed; new states are numbered after them in interning order.
//
//   uint32_t added = augment_synthesized_product(dfa, side_data, missing,
//                                                plan.exclusions, plan.intersections,
//                                                /*recompute_futures=*/false);
//
// Runs on the caller's thread (the class rows are built on the pool).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/lexer/byte_classes.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_state_index.hpp"
#include "quorvel/lexer/product_tuple.hpp"

namespace quorvel::lexer {

// Every component's moves over `classes`, one record per component in
// order: one row per DFA state (tags 0, 1), per sequence position (tag 2)
// or per body state (tag 3). The product construction's own rows.
inline std::vector<ComponentClassRows> build_component_class_transitions(
    std::span<const ProductComponent> components, const ByteClassPartition& classes) {
  return component_class_rows(components, classes);
}

// Interns every tuple of `missing` (in order) into `data`'s index, adding a
// state to `dfa` for each new one, then explores from the new states until
// every successor is a state; returns the number of states added. Group
// sets of new states follow `data` (its coordinate groups; one accepting
// group under the relations when it is a direct single-visible-group
// product). Successors: a DFA component moves on the class's first member
// unless the target is its trap state or cannot accept any more; a byte-set
// sequence moves to the next position; a virtual repeat in iteration k at
// body state r moves inside the iteration, or to body state 0 of iteration
// k + 1 when the body accepts (none at the maximum or from an accepting
// body state). With two components, no exclusion and the intersections
// {0: {1}}, a successor in which one component has stopped is dropped.
// `recompute_futures` recomputes every future set afterwards.
// Fatal "internal error: entered unreachable code: component and transition
// representations must align" when a component's kind and its rows
// disagree; index errors and empty repeat bodies are fatal too.
uint32_t augment_synthesized_product(LexerDfa& dfa, ProductStateData& data,
                                     std::span<const ProductTuple> missing,
                                     const LexerDfa::GroupRelation& exclusions,
                                     const LexerDfa::GroupRelation& intersections,
                                     bool recompute_futures);

}  // namespace quorvel::lexer
