// Product construction helpers over product operands: the byte classes
// common to the operands, their group sets and the cycle test of an
// operand's live part.
#include <variant>

#include "byte_class_refiner_internal.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_helpers.hpp"

namespace quorvel::lexer {

using base::fatal;

ByteClasses byte_classes_of_operands(std::span<const ProductOperand> operands) {
  internal::ByteClassRefiner refiner;
  for (const ProductOperand& op : operands) {
    if (const auto* seq = std::get_if<ProductOperand::ByteClassSequence>(&op.value())) {
      for (const U8Set& s : seq->sets) refiner.apply(s);
    } else if (const LexerDfa* dfa = op.backing_dfa()) {
      refiner.apply_dfa(*dfa);
    }
  }
  return byte_classes_of_sets(refiner.classes());
}

std::pair<BitSet, BitSet> operand_state_group_sets(
    std::span<const ProductOperand> operands, std::span<const std::vector<uint64_t>> operand_groups,
    uint64_t num_groups, const ComponentTuple& tuple) {
  BitSet finalizers(num_groups), futures(num_groups);
  for (const CoordinateState& p : tuple) {
    if (p.coordinate >= operands.size() || p.coordinate >= operand_groups.size()) {
      fatal("product operand out of range");
    }
    const auto [accepting, future] = operands[p.coordinate].state_flags(p.state);
    for (uint64_t g : operand_groups[p.coordinate]) {
      if (g >= num_groups) continue;
      if (accepting) finalizers.insert(g);
      if (future) futures.insert(g);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

bool operand_live_part_is_acyclic(const ProductOperand& operand) {
  if (std::holds_alternative<ProductOperand::ByteClassSequence>(operand.value())) return true;
  if (std::holds_alternative<ProductOperand::BoundedRepeat>(operand.value())) return false;
  const LexerDfa* dfa = operand.backing_dfa();
  return dfa == nullptr || dfa_live_part_is_acyclic(*dfa);
}

}  // namespace quorvel::lexer
