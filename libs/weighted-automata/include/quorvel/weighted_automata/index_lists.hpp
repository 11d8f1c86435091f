// Two small list mappings used around the weighted minimizer and the packed
// writers:
//
//   set_flag_indexes         byte flags -> ascending u32 indexes of the set
//                            ones (counted from a first index);
//   pair_with_sorted_values  (label, item) pairs + a label-sorted (label,
//                            value) table -> (label, value, item), or none
//                            when some label has no value (the caller then
//                            declines and falls back).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// The indexes i + first_index, ascending, of the non-zero flags; an index
// that does not fit in 32 bits is left out. `flags` is consumed.
std::vector<std::uint32_t> set_flag_indexes(std::vector<std::uint8_t> flags,
                                            std::uint64_t first_index);

template <typename Item>
struct KeyedValue {
  Label key;
  std::uint32_t value;
  Item item;
};

// For each (key, item) in order, the value of `key` in `table` (sorted by
// ascending signed key, binary-searched), giving (key, value, item). None
// when `table` is empty or some key is missing, unless `items` is empty:
// an empty input always gives an empty list.
template <typename Item>
std::optional<std::vector<KeyedValue<Item>>> pair_with_sorted_values(
    std::vector<std::pair<Label, Item>> items,
    std::span<const std::pair<Label, std::uint32_t>> table) {
  std::vector<KeyedValue<Item>> out;
  if (items.empty()) return out;
  out.reserve(items.size());
  for (std::pair<Label, Item>& entry : items) {
    const auto it = std::lower_bound(
        table.begin(), table.end(), entry.first,
        [](const std::pair<Label, std::uint32_t>& row, Label key) { return row.first < key; });
    if (it == table.end() || it->first != entry.first) return std::nullopt;
    out.push_back(KeyedValue<Item>{entry.first, it->second, std::move(entry.second)});
  }
  return out;
}

}  // namespace quorvel::weighted_automata
