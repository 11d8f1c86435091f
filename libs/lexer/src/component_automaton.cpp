#include "quorvel/lexer/component_automaton.hpp"

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

uint64_t ComponentAutomaton::state_count() const {
  if (const Dfa* d = std::get_if<Dfa>(&value_)) return d->dfa.num_states();
  if (const DfaWithSegment* d = std::get_if<DfaWithSegment>(&value_)) return d->dfa.num_states();
  return std::get<DeferredDense>(value_).record.state_count();
}

bool ComponentAutomaton::needs_segment_assembly() const {
  if (std::holds_alternative<DfaWithSegment>(value_)) return true;
  if (const DeferredDense* d = std::get_if<DeferredDense>(&value_)) {
    return d->record.pending_rows.has_value();
  }
  return false;
}

std::pair<LexerDfa, std::optional<CompressedTransitionSegment>>
ComponentAutomaton::materialize_compressed() && {
  if (Dfa* d = std::get_if<Dfa>(&value_)) return {std::move(d->dfa), std::nullopt};
  if (DfaWithSegment* d = std::get_if<DfaWithSegment>(&value_)) {
    return {std::move(d->dfa), std::move(d->segment)};
  }
  auto [dfa, segment] = std::move(std::get<DeferredDense>(value_).record).materialize_compressed();
  return {std::move(dfa), std::move(segment)};
}

LexerDfa ComponentAutomaton::materialize_plain() && {
  if (Dfa* d = std::get_if<Dfa>(&value_)) return std::move(d->dfa);
  if (DeferredDense* d = std::get_if<DeferredDense>(&value_)) {
    return std::move(d->record).materialize_expanded();
  }
  DfaWithSegment& d = std::get<DfaWithSegment>(value_);
  const CompressedTransitionSegment& seg = d.segment;
  if (!seg.byte_to_class || !seg.class_members || !seg.row_offsets || !seg.entry_classes ||
      !seg.entry_targets) {
    base::fatal("compressed segment without tables");
  }
  const std::vector<uint8_t>& byte_to_class = *seg.byte_to_class;
  const std::vector<uint32_t>& offsets = *seg.row_offsets;
  const std::vector<uint8_t>& classes = *seg.entry_classes;
  const std::vector<uint32_t>& targets = *seg.entry_targets;
  if (byte_to_class.size() < 256 || offsets.size() < static_cast<size_t>(seg.state_count) + 1 ||
      classes.size() != targets.size() ||
      uint64_t{seg.state_offset} + seg.state_count > d.dfa.num_states()) {
    base::fatal("compressed segment out of range of its automaton");
  }
  // Per class the target of the state's row entry, then the bytes in order.
  std::vector<uint32_t> by_class(256, kNoState);
  for (uint32_t r = 0; r < seg.state_count; ++r) {
    const uint32_t start = offsets[r];
    const uint32_t end = offsets[r + 1];
    if (start > end || end > classes.size()) base::fatal("compressed segment row out of range");
    std::fill(by_class.begin(), by_class.end(), kNoState);
    for (uint32_t k = start; k < end; ++k) by_class[classes[k]] = seg.state_offset + targets[k];
    ByteRow row;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = by_class[byte_to_class[b]];
      if (t != kNoState) row.push_back({static_cast<uint8_t>(b), t});
    }
    d.dfa.set_transitions(seg.state_offset + r, std::move(row));
  }
  d.dfa.invalidate_caches();
  return std::move(d.dfa);
}

}  // namespace quorvel::lexer
