// Acceptance and futures of product states.
//
// A terminal whose top level intersects or excludes other languages is
// compiled as a product whose components feed groups: group 0 is the
// terminal's own expression, the other groups its exclusion and
// intersection branches. A product state accepts the terminal when group 0
// accepts, no group excluded from group 0 accepts, and every group
// intersected with group 0 accepts:
//
//   // groups: 0 = [a-z]+, 1 = "if" (excluded)
//   LexerDfa::GroupRelation excl = {{0, {1}}}, inter;
//   BitSet fin = direct_product_acceptance(coords, groups, 2, tuple, excl, inter);
//
// future_flags_from_rows() then marks, over a finished product given as
// rows, every state from which acceptance is still reachable.
//
// Pure functions of their inputs; safe to call from many threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_tuple.hpp"

namespace quorvel::lexer {

class ProductOperand;

// The decision itself, over one accepting flag per group (non-zero =
// accepts): true when there is at least one group, group 0 accepts, no group
// of exclusions[0] accepts and every group of intersections[0] accepts. A
// missing key 0 is an empty set; a listed group at or past the flag count
// does not accept. The exclusion set is tested first.
bool product_groups_accept(std::span<const uint8_t> group_accepts,
                           const LexerDfa::GroupRelation& exclusions,
                           const LexerDfa::GroupRelation& intersections);

// The one-group finalizer set ({0} or empty) of a product state over
// product components: each group g < G listed for coordinate c takes the
// accepting flag of c's state in the tuple; groups of absent coordinates do
// not accept. A coordinate index past either list is the fatal error
// "product coordinate out of range".
BitSet direct_product_acceptance(std::span<const ProductComponent> coordinates,
                                 std::span<const std::vector<uint32_t>> coordinate_groups,
                                 uint32_t num_groups, const ProductTuple& tuple,
                                 const LexerDfa::GroupRelation& exclusions,
                                 const LexerDfa::GroupRelation& intersections);

// The same decision over product operands (ProductOperand::state_flags):
// members are (operand index, operand state) pairs, operand_groups lists the
// global group ids each operand stands for. An operand index past either
// list is the fatal error "product operand out of range".
BitSet product_state_finalizers(std::span<const ProductOperand> operands,
                                std::span<const std::vector<uint64_t>> operand_groups,
                                std::span<const CoordinateState> members, uint64_t num_groups,
                                const LexerDfa::GroupRelation& exclusions,
                                const LexerDfa::GroupRelation& intersections);

// One flag per state: 1 when some path of one or more transitions leads
// from the state to an accepting state (accepting[s] != 0). Row s is
// targets[offsets[s] .. offsets[s + 1]). A repeated target in one row adds
// one predecessor link. With a non-zero yield_interval the two passes give
// other pool jobs a chance to run every yield_interval states.
// Fatal "product row offsets out of order" when offsets are fewer than
// states + 1, run backwards or past the targets; fatal "product row target
// out of range" for a target at or past the state count.
std::vector<uint8_t> future_flags_from_rows(std::span<const uint8_t> accepting,
                                            std::span<const uint32_t> offsets,
                                            std::span<const uint32_t> targets,
                                            uint64_t yield_interval);

}  // namespace quorvel::lexer
