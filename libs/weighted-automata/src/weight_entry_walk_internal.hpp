// Walking a weight's entry list (sorted, disjoint TSID ranges) in ascending
// TSID order, shared by the passes that compare two weights range by range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "quorvel/weight/weight.hpp"

namespace quorvel::weighted_automata::internal {

// The entry of `entries` covering `tsid`, advancing `pos` monotonically (the
// callers ask in ascending TSID order), or nullptr.
inline const weight::WeightEntry* covering(std::span<const weight::WeightEntry> entries,
                                           std::size_t& pos, std::uint32_t tsid) {
  while (pos < entries.size() && entries[pos].last_tsid < tsid) ++pos;
  if (pos < entries.size() && entries[pos].first_tsid <= tsid) return &entries[pos];
  return nullptr;
}

// The last TSID, from `tsid` on, on which `entries` gives the same answer as
// at `tsid` (the covering entry's end, or just before the next entry).
inline std::uint32_t run_end(std::span<const weight::WeightEntry> entries, std::size_t pos,
                             std::uint32_t tsid) {
  if (pos >= entries.size()) return std::numeric_limits<std::uint32_t>::max();
  if (entries[pos].first_tsid <= tsid) return entries[pos].last_tsid;
  return entries[pos].first_tsid - 1;
}

}  // namespace quorvel::weighted_automata::internal
