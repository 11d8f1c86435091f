// Packed DWA rows: construction checks and the once-only decode into a map.
#include "quorvel/weighted_automata/packed_dwa_row_pool.hpp"

#include <algorithm>

namespace quorvel::weighted_automata {

PackedDwaTransitionRow::PackedDwaTransitionRow(std::shared_ptr<const PackedDwaRowPool> pool,
                                               std::uint32_t label_id, std::uint32_t target_id,
                                               std::uint32_t weight_id)
    : pool_(std::move(pool)), label_id_(label_id), target_id_(target_id), weight_id_(weight_id) {}

std::shared_ptr<const PackedDwaTransitionRow> PackedDwaTransitionRow::create(
    std::shared_ptr<const PackedDwaRowPool> pool, std::uint32_t label_id, std::uint32_t target_id,
    std::uint32_t weight_id) {
  if (pool == nullptr || pool->weights == nullptr) [[unlikely]] {
    base::fatal("packed DWA row names a list outside its pool");
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<PackedDwaTransitionRow> row(
      new PackedDwaTransitionRow(std::move(pool), label_id, target_id, weight_id));
  row->labels_ = row->pool_->labels.list(label_id);
  row->targets_ = row->pool_->targets.list(target_id);
  row->weight_ids_ = row->pool_->weight_ids.list(weight_id);
  return row;
}

base::Result<std::shared_ptr<const PackedDwaTransitionRow>> PackedDwaTransitionRow::create_checked(
    std::shared_ptr<const PackedDwaRowPool> pool, std::uint32_t label_id, std::uint32_t target_id,
    std::uint32_t weight_id) {
  if (pool == nullptr || pool->weights == nullptr) {
    return base::SerializationError("packed DWA row names a list outside its pool");
  }
  const auto labels = pool->labels.find_list(label_id);
  const auto targets = pool->targets.find_list(target_id);
  const auto weight_ids = pool->weight_ids.find_list(weight_id);
  if (!labels || !targets || !weight_ids) {
    return base::SerializationError("packed DWA row names a list outside its pool");
  }
  if (labels->size() != targets->size() || labels->size() != weight_ids->size()) {
    return base::SerializationError("packed DWA row lists have different lengths");
  }
  const std::size_t num_weights = pool->weights->size();
  for (const std::uint32_t id : *weight_ids) {
    if (id >= num_weights) return base::SerializationError("packed DWA row weight id outside its pool");
  }
  for (std::size_t i = 1; i < labels->size(); ++i) {
    if ((*labels)[i - 1] >= (*labels)[i]) {
      return base::SerializationError("packed DWA row labels are not strictly increasing");
    }
  }
  return create(std::move(pool), label_id, target_id, weight_id);
}

const DwaRowMap& PackedDwaTransitionRow::materialized() const {
  return materialized_.get_or_init([this] {
    const std::size_t n = std::min({labels_.size(), targets_.size(), weight_ids_.size()});
    const std::span<const weight::Weight> weights = *pool_->weights;
    std::vector<DwaTransition> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = weight_ids_[i];
      if (id >= weights.size()) [[unlikely]] base::fatal("packed DWA row weight id outside its pool");
      entries.push_back(DwaTransition{labels_[i], targets_[i], weights[id]});
    }
    return DwaRowMap::from_entries(std::move(entries));
  });
}

bool PackedDwaTransitionRow::is_materialized() const { return materialized_.is_ready(); }

}  // namespace quorvel::weighted_automata
