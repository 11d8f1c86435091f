// Weight entries and weight numbering for the packed DWA writers and readers.
//
// The packed formats store a weight as its list of entries (TSID range ->
// token set) and refer to weights by small numbers given in order of first
// appearance. This file holds the three routines they share:
//
//   collect_entries            a weight's entries as an owned list, for the
//                              weight encoders;
//   collect_weight_entries     the reader's side: gathers decoded entries and
//                              counts the TSIDs they cover;
//   WeightNumbering +          numbers weights by identity in order of first
//   assign_weight_pool_indexes appearance (weights are interned, so identity
//                              is equality for the weights the compiler
//                              builds).
//
//   WeightNumbering numbering;
//   std::vector<PooledWeightIndex> out;
//   assign_weight_pool_indexes(ids, final_weights, numbering, out);
//   // numbering.weights() is the pool, in first-appearance order
//
// All plain values, used by one thread; the weights themselves are shared
// immutable records.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weighted_automata {

// The entries of `w` in ascending first-TSID order, each with a new reference
// to its token set. EMPTY gives an empty list; FULL gives its one stored
// sentinel entry (callers test Weight::is_full first and record FULL apart).
std::vector<weight::WeightEntry> collect_entries(const weight::Weight& w);

// Entries gathered by collect_weight_entries, and the number of TSIDs they
// cover (the sum of last - first + 1), which the caller adds to its total.
struct CollectedWeightEntries {
  std::vector<weight::WeightEntry> entries;
  std::uint64_t tsid_count = 0;
};

// Gathers `entries` (any range of WeightEntry values, e.g. decoded geometry
// ranges zipped with token sets), each keeping a new reference to its token
// set, and counts the TSIDs they cover.
template <std::ranges::input_range Range>
  requires std::convertible_to<std::ranges::range_reference_t<Range>, weight::WeightEntry>
CollectedWeightEntries collect_weight_entries(Range&& entries) {
  CollectedWeightEntries out;
  if constexpr (std::ranges::sized_range<Range>) out.entries.reserve(std::ranges::size(entries));
  for (auto&& item : entries) {
    weight::WeightEntry entry = item;
    out.tsid_count += entry.tsid_count();
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// Numbers weights by identity in order of first appearance, holding one
// reference to each numbered weight (which also keeps its identity from
// being reused while the numbering lives). Weights equal in content but
// distinct as records get distinct numbers.
class WeightNumbering {
 public:
  // The number of `w`, or none when it has none yet.
  std::optional<std::uint32_t> find(const weight::Weight& w) const;
  // The number of `w`, giving it the next number (and keeping a reference)
  // when it has none. Fatal past u32 weights ("weight pool exceeds u32
  // entries").
  std::uint32_t number(const weight::Weight& w);

  std::size_t size() const { return weights_.size(); }
  // Indexed by number.
  std::span<const weight::Weight> weights() const { return weights_; }
  std::vector<weight::Weight> take_weights() && { return std::move(weights_); }

 private:
  std::vector<weight::Weight> weights_;
  // Lookup only; the numbering order comes from weights_.
  base::FxHashMap<std::uintptr_t, std::uint32_t> index_;
};

// One output row of assign_weight_pool_indexes.
struct PooledWeightIndex {
  std::uint32_t id;
  // False when the item has no weight; pool_index is then 0 and meaningless.
  bool present;
  std::uint32_t pool_index;

  friend bool operator==(const PooledWeightIndex&, const PooledWeightIndex&) = default;
};

// Walks `ids` and `items` side by side up to the shorter length and appends
// (id, present, pool index) to `out` for each position: a weight already in
// `pool` keeps its number, a new one gets the next (pool indexes in order of
// first appearance). `weight_of(item)` returns the item's
// `const std::optional<Weight>&`.
template <typename Item, typename WeightOf>
void assign_weight_pool_indexes(std::span<const std::uint32_t> ids, std::span<const Item> items,
                                WeightOf&& weight_of, WeightNumbering& pool,
                                std::vector<PooledWeightIndex>& out) {
  const std::size_t n = std::min(ids.size(), items.size());
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<weight::Weight>& w = weight_of(items[i]);
    if (w.has_value()) {
      out.push_back(PooledWeightIndex{ids[i], true, pool.number(*w)});
    } else {
      out.push_back(PooledWeightIndex{ids[i], false, 0});
    }
  }
}

// The same over a list of optional weights.
void assign_weight_pool_indexes(std::span<const std::uint32_t> ids,
                                std::span<const std::optional<weight::Weight>> items,
                                WeightNumbering& pool, std::vector<PooledWeightIndex>& out);

}  // namespace quorvel::weighted_automata
