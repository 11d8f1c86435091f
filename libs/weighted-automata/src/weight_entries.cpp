// Weight entries and first-appearance weight numbering.
#include "quorvel/weighted_automata/weight_entries.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weighted_automata {

std::vector<weight::WeightEntry> collect_entries(const weight::Weight& w) {
  const std::span<const weight::WeightEntry> entries = w.entries();
  return std::vector<weight::WeightEntry>(entries.begin(), entries.end());
}

std::optional<std::uint32_t> WeightNumbering::find(const weight::Weight& w) const {
  const auto it = index_.find(w.identity());
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t WeightNumbering::number(const weight::Weight& w) {
  const auto [it, inserted] = index_.try_emplace(w.identity(), 0);
  if (!inserted) return it->second;
  if (weights_.size() >= std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    index_.erase(it);
    base::fatal("weight pool exceeds u32 entries");
  }
  it->second = static_cast<std::uint32_t>(weights_.size());
  weights_.push_back(w);
  return it->second;
}

void assign_weight_pool_indexes(std::span<const std::uint32_t> ids,
                                std::span<const std::optional<weight::Weight>> items,
                                WeightNumbering& pool, std::vector<PooledWeightIndex>& out) {
  assign_weight_pool_indexes(
      ids, items, [](const std::optional<weight::Weight>& w) -> const auto& { return w; }, pool,
      out);
}

}  // namespace quorvel::weighted_automata
