// The shared pool behind the Packed rows of a DWA, and the packed row itself.
//
// An automaton read back from its varint packed form does not rebuild one
// map per state: it keeps the decoded label, target and weight-id lists in
// one PackedDwaRowPool, and each state's row is a PackedDwaTransitionRow that
// names one list of each table (equal lists are stored once, so many rows
// name the same lists). The row's ordered map is decoded only when someone
// asks for it (PackedDwaTransitionRow::materialized), once; iteration
// (dwa_rows.hpp) and the transition count read the lists directly.
//
// Layout: each table is a FlatListTable, all lists of the table in one value
// array plus a u32 offset array (list i is values[offsets[i], offsets[i+1])),
// so a decoded pool is a handful of allocations however many rows it has.
// u32 offsets and ids, like every offset and id of the packed forms.
//
// Ownership: a pool is immutable once built and shared by reference count
// (std::shared_ptr<const PackedDwaRowPool>) between its rows, which are in
// turn shared between states and automata. Safe to read from any thread.
//
// Trust: lists decoded from saved bytes go through the checked constructors
// (FlatListTable::from_parts, PackedDwaTransitionRow::create_checked), which
// return Serialization errors. The unchecked ones are for rows built in
// memory; a row that breaks the pool's invariants there is a bug and fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa_row_map.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/base/once_cell.hpp"

namespace quorvel::weighted_automata {

// A table of lists of T stored flat. Invariant: offsets_ is non-empty,
// starts at 0, never decreases and ends at values_.size(). A plain value.
template <typename T>
class FlatListTable {
 public:
  FlatListTable() : offsets_{0} {}

  // Checked construction from decoded arrays: Serialization errors for
  // offsets that are missing, do not start at 0, decrease, or do not end at
  // the value count.
  [[nodiscard]] static base::Result<FlatListTable> from_parts(std::vector<T> values,
                                                              std::vector<std::uint32_t> offsets) {
    if (offsets.empty() || offsets.front() != 0) {
      return base::SerializationError("packed DWA list table offsets do not start at 0");
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
      if (offsets[i] < offsets[i - 1]) {
        return base::SerializationError("packed DWA list table offsets decrease");
      }
    }
    if (offsets.back() != values.size()) {
      return base::SerializationError("packed DWA list table offsets do not end at the value count");
    }
    FlatListTable table;
    table.values_ = std::move(values);
    table.offsets_ = std::move(offsets);
    return table;
  }

  // Appends a list and returns its id. Fatal when the table would pass u32
  // values or lists (the packed forms address both with u32).
  std::uint32_t push_list(std::span<const T> list) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (values_.size() + list.size() > kMax || offsets_.size() > kMax) [[unlikely]] {
      base::fatal("packed DWA list table exceeds u32 entries");
    }
    const auto id = static_cast<std::uint32_t>(offsets_.size() - 1);
    values_.insert(values_.end(), list.begin(), list.end());
    offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
    return id;
  }

  std::size_t num_lists() const { return offsets_.size() - 1; }
  std::size_t num_values() const { return values_.size(); }

  // List `id`; none when there is no such list.
  std::optional<std::span<const T>> find_list(std::uint32_t id) const {
    if (id >= num_lists()) return std::nullopt;
    return std::span<const T>(values_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  // List `id`. Fatal when there is no such list.
  std::span<const T> list(std::uint32_t id) const {
    if (id >= num_lists()) [[unlikely]] base::fatal("packed DWA row names a list outside its pool");
    return std::span<const T>(values_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]);
  }

  std::span<const T> values() const { return values_; }
  std::span<const std::uint32_t> offsets() const { return offsets_; }

 private:
  std::vector<T> values_;
  std::vector<std::uint32_t> offsets_;
};

// The lists shared by the Packed rows of one or more automata.
// Invariant expected of every label list: strictly ascending signed labels
// (checked by PackedDwaTransitionRow::create_checked, not here).
struct PackedDwaRowPool {
  FlatListTable<Label> labels;
  FlatListTable<StateId> targets;
  FlatListTable<std::uint32_t> weight_ids;
  // Indexed by weight id. Never null in a pool that rows refer to.
  std::shared_ptr<const std::vector<weight::Weight>> weights;

  std::size_t num_weights() const { return weights == nullptr ? 0 : weights->size(); }
};

// One state's row in packed form: three list ids into a shared pool, plus the
// row's ordered map, decoded on first request.
//
// Immutable apart from that once-only decode; shared by reference count
// (std::shared_ptr<const PackedDwaTransitionRow>). Its spans borrow from the
// pool, which the row keeps alive.
class PackedDwaTransitionRow {
 public:
  // A row over lists already known to be valid (built in memory). Fatal
  // ("packed DWA row names a list outside its pool") when an id names no
  // list, or when the pool has no weight list. Unequal list lengths and bad
  // weight ids are not checked here: decoding pairs the lists up to the
  // shortest, and row iteration treats both as fatal.
  static std::shared_ptr<const PackedDwaTransitionRow> create(
      std::shared_ptr<const PackedDwaRowPool> pool, std::uint32_t label_id,
      std::uint32_t target_id, std::uint32_t weight_id);

  // A row over lists read from saved bytes. Serialization errors:
  //   "packed DWA row names a list outside its pool"
  //   "packed DWA row lists have different lengths"
  //   "packed DWA row weight id outside its pool"
  //   "packed DWA row labels are not strictly increasing"
  // Targets are not checked against a state count here (the row does not
  // know its automaton); DWA::from_parts_checked does that.
  [[nodiscard]] static base::Result<std::shared_ptr<const PackedDwaTransitionRow>> create_checked(
      std::shared_ptr<const PackedDwaRowPool> pool, std::uint32_t label_id,
      std::uint32_t target_id, std::uint32_t weight_id);

  const std::shared_ptr<const PackedDwaRowPool>& pool() const { return pool_; }
  std::uint32_t label_id() const { return label_id_; }
  std::uint32_t target_id() const { return target_id_; }
  std::uint32_t weight_id() const { return weight_id_; }

  // The three lists, borrowed from the pool (valid while this row lives).
  std::span<const Label> labels() const { return labels_; }
  std::span<const StateId> targets() const { return targets_; }
  std::span<const std::uint32_t> weight_ids() const { return weight_ids_; }
  std::span<const weight::Weight> weights() const { return *pool_->weights; }

  // Number of transitions: the label list's length (no decoding).
  std::size_t size() const { return labels_.size(); }

  // The ordered map, decoded once: the lists are paired position by
  // position up to the shortest, each weight id resolved in the pool, and a
  // repeated label keeps its last entry. Concurrent first callers decode it
  // once. Fatal ("packed DWA row weight id outside its pool") for a weight id
  // past the pool's weights.
  const DwaRowMap& materialized() const;
  bool is_materialized() const;

  PackedDwaTransitionRow(const PackedDwaTransitionRow&) = delete;
  PackedDwaTransitionRow& operator=(const PackedDwaTransitionRow&) = delete;

 private:
  PackedDwaTransitionRow(std::shared_ptr<const PackedDwaRowPool> pool, std::uint32_t label_id,
                         std::uint32_t target_id, std::uint32_t weight_id);

  std::shared_ptr<const PackedDwaRowPool> pool_;
  std::uint32_t label_id_;
  std::uint32_t target_id_;
  std::uint32_t weight_id_;
  std::span<const Label> labels_;
  std::span<const StateId> targets_;
  std::span<const std::uint32_t> weight_ids_;
  base::OnceCell<DwaRowMap> materialized_;
};

}  // namespace quorvel::weighted_automata
