// Acceptance of product states over product operands. Kept apart from
// product_acceptance.cpp so that users of the component form do not pull in
// the operand type.
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_acceptance.hpp"
#include "quorvel/lexer/product_walk.hpp"

namespace quorvel::lexer {

BitSet product_state_finalizers(std::span<const ProductOperand> operands,
                                std::span<const std::vector<uint64_t>> operand_groups,
                                std::span<const CoordinateState> members, uint64_t num_groups,
                                const LexerDfa::GroupRelation& exclusions,
                                const LexerDfa::GroupRelation& intersections) {
  absl::InlinedVector<uint8_t, 32> accepts(num_groups, 0);
  for (const CoordinateState& m : members) {
    if (m.coordinate >= operands.size() || m.coordinate >= operand_groups.size()) {
      base::fatal("product operand out of range");
    }
    const bool accepting = operands[m.coordinate].state_flags(m.state).first;
    for (uint64_t g : operand_groups[m.coordinate]) {
      if (g < num_groups) accepts[g] = accepting ? 1 : 0;
    }
  }
  BitSet out(1);
  if (product_groups_accept(accepts, exclusions, intersections)) out.insert(0);
  return out;
}

}  // namespace quorvel::lexer
