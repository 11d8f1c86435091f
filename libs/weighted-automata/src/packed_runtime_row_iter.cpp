// PackedRuntimeRowIter: the row layout is resolved once at construction;
// each step then reads one position.
#include "quorvel/weighted_automata/packed_runtime_row_iter.hpp"

namespace quorvel::weighted_automata {

PackedRuntimeRowIter::PackedRuntimeRowIter(const PackedRuntimeDwa& dwa, StateId state)
    : dwa_(&dwa) {
  const std::optional<PackedRuntimeRowLayout> layout = dwa.row_layout(state);
  if (!layout.has_value()) return;
  layout_ = *layout;
  len_ = layout_.len;
  if (dwa.storage() == PackedRuntimeDwa::Storage::kOwnedWide) {
    const PackedRuntimeDwaParts& p = dwa.parts();
    labels_ = p.label_pool.values.data() + layout_.label_start;
    targets_ = p.target_pool.values.data() + layout_.target_start;
    weight_ids_ = p.weight_id_pool.values.data() + layout_.weight_start;
  }
}

std::optional<PackedRuntimeRowStep> PackedRuntimeRowIter::next_by_position() {
  const std::uint32_t i = pos_++;
  const std::optional<Label> label = dwa_->label_value(layout_.label_start + i);
  const std::optional<PackedRuntimeTransition> t = dwa_->transition_at(layout_, i);
  if (!label.has_value() || !t.has_value() || t->weight_id >= dwa_->num_weights()) {
    pos_ = len_;
    return std::nullopt;
  }
  return PackedRuntimeRowStep{*label, t->target, t->weight_id};
}

}  // namespace quorvel::weighted_automata
