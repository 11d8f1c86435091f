// Bounds-checked access to the tokenizer's shared tables, used by the
// tokenizer record, its per-state queries and the packed runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"

namespace quorvel::lexer {

// A table index past its table: an internal invariant break.
[[noreturn]] inline void index_fatal() { base::fatal("index out of bounds"); }

// The elements behind a shared vector; empty when absent.
template <typename T>
std::span<const T> as_span(const std::shared_ptr<const std::vector<T>>& v) {
  if (!v) return {};
  return std::span<const T>(*v);
}

// The entry range of local state `local` of a plain compressed segment;
// fatal when a table is missing or the offsets do not fit the entries.
inline std::pair<uint32_t, uint32_t> compressed_row(const CompressedTransitionSegment& seg,
                                                    uint32_t local) {
  if (!seg.row_offsets || static_cast<uint64_t>(local) + 1 >= seg.row_offsets->size()) {
    index_fatal();
  }
  const uint32_t lo = (*seg.row_offsets)[local];
  const uint32_t hi = (*seg.row_offsets)[local + 1];
  if (hi < lo || !seg.entry_classes || !seg.entry_targets || hi > seg.entry_classes->size() ||
      hi > seg.entry_targets->size()) {
    index_fatal();
  }
  return {lo, hi};
}

}  // namespace quorvel::lexer
