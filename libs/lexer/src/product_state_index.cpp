// Product state index: the three lookup forms and the state data around it.
//
// The fingerprint form exists for large structural products, where hashing
// and storing whole tuples as map keys costs more than the product itself:
// the main map then holds one 8-byte key per state, and the tuples are
// stored once, in state order, as the canonical list that both confirms a
// fingerprint hit and answers state_tuple(). Collisions are rare and go to a
// small tuple-keyed map.
#include "quorvel/lexer/product_state_index.hpp"

#include <limits>
#include <variant>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

std::optional<uint32_t> find_in(const ProductStateIndex::TupleMap& map, const ProductTuple& t) {
  if (map.empty()) return std::nullopt;
  auto it = map.find(t);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<uint64_t> dense_pair_cell(uint64_t width, uint32_t x, uint32_t y,
                                        uint64_t table_len) {
  uint64_t cell = 0;
  if (__builtin_mul_overflow(width, static_cast<uint64_t>(x), &cell)) return std::nullopt;
  if (__builtin_add_overflow(cell, static_cast<uint64_t>(y), &cell)) return std::nullopt;
  if (cell >= table_len) return std::nullopt;
  return cell;
}

ProductStateIndex ProductStateIndex::tuple_map() { return ProductStateIndex(); }

ProductStateIndex ProductStateIndex::fingerprint() {
  ProductStateIndex index;
  index.mode_ = Mode::kFingerprint;
  return index;
}

ProductStateIndex ProductStateIndex::dense_pairs(uint64_t width, std::vector<uint32_t> table) {
  ProductStateIndex index;
  index.mode_ = Mode::kDensePairs;
  index.width_ = width;
  index.pair_table_ = std::move(table);
  return index;
}

std::optional<uint32_t> ProductStateIndex::lookup(const ProductTuple& tuple) const {
  if (mode_ == Mode::kFingerprint) {
    return lookup_with_fingerprint(tuple, product_state_fingerprint(tuple));
  }
  return lookup_with_fingerprint(tuple, 0);
}

std::optional<uint32_t> ProductStateIndex::lookup_with_fingerprint(const ProductTuple& tuple,
                                                                   uint64_t fp) const {
  switch (mode_) {
    case Mode::kTupleMap:
      return find_in(tuples_, tuple);
    case Mode::kFingerprint: {
      auto it = fingerprints_.find(fp);
      if (it != fingerprints_.end()) {
        if (it->second >= canonical_.size()) fatal("fingerprint lookup retains canonical tuples");
        if (canonical_[it->second] == tuple) return it->second;
      }
      return find_in(collisions_, tuple);
    }
    case Mode::kDensePairs: {
      if (tuple.is_dense_pair()) {
        auto cell = dense_pair_cell(width_, tuple[0].state, tuple[1].state, pair_table_.size());
        if (cell && pair_table_[*cell] != kNone) return pair_table_[*cell];
      }
      return find_in(tuples_, tuple);
    }
  }
  fatal("unknown product state index mode");
}

void ProductStateIndex::insert(ProductTuple tuple, uint32_t id) {
  const uint64_t fp = mode_ == Mode::kFingerprint ? product_state_fingerprint(tuple) : 0;
  insert_with_fingerprint(std::move(tuple), id, fp);
}

void ProductStateIndex::insert_with_fingerprint(ProductTuple tuple, uint32_t id, uint64_t fp) {
  switch (mode_) {
    case Mode::kTupleMap:
      tuples_.emplace(std::move(tuple), id);
      return;
    case Mode::kFingerprint:
      if (id != canonical_.size()) fatal("fingerprint lookup retains canonical tuples");
      if (!fingerprints_.emplace(fp, id).second) collisions_.emplace(tuple, id);
      canonical_.push_back(std::move(tuple));
      return;
    case Mode::kDensePairs:
      if (tuple.is_dense_pair()) {
        auto cell = dense_pair_cell(width_, tuple[0].state, tuple[1].state, pair_table_.size());
        if (cell) {
          pair_table_[*cell] = id;
          return;
        }
      }
      tuples_.emplace(std::move(tuple), id);
      return;
  }
  fatal("unknown product state index mode");
}

// ---- ProductStateData ----------------------------------------------------------

uint64_t ProductStateData::num_states() const {
  if (!pairs.empty()) return pairs.size();
  if (!tuples.empty()) return tuples.size();
  if (index.mode() == ProductStateIndex::Mode::kFingerprint) return index.canonical().size();
  return 0;
}

ProductTuple ProductStateData::state_tuple(uint32_t id) const {
  if (!pairs.empty()) {
    if (id >= pairs.size()) fatal("product state out of range");
    return ProductTuple{{0, pairs[id].first}, {1, pairs[id].second}};
  }
  if (!tuples.empty()) {
    if (id >= tuples.size()) fatal("product state out of range");
    return tuples[id];
  }
  if (index.mode() == ProductStateIndex::Mode::kFingerprint && id < index.canonical().size()) {
    return index.canonical()[id];
  }
  fatal("product state out of range");
}

bool ProductStateData::return_to_deferred(ComponentAutomaton& component, ProductStateData data) {
  auto* deferred = std::get_if<ComponentAutomaton::DeferredDense>(&component.value());
  if (deferred == nullptr) return true;
  DeferredDenseIntersection& record = deferred->record;
  if (!data.is_dense_pair_form() || !data.index.tuples().empty() ||
      data.index.width() != record.right_states || data.pairs.size() != record.state_count()) {
    return false;
  }
  if (record.pending_rows.has_value()) {
    record.pending_rows->pairs = std::move(data.pairs);
    record.pending_rows->pair_table = data.index.take_pair_table();
  }
  return true;
}

ProductStateData dense_pair_product_data(std::vector<std::pair<uint32_t, uint32_t>> pairs,
                                         std::vector<uint32_t> pair_table, uint64_t width,
                                         const ProductComponent& left,
                                         const ProductComponent& right) {
  ProductStateData data;
  data.pairs = std::move(pairs);
  data.coordinates = {left, right};
  data.coordinate_groups = {{0}, {1}};
  data.index = ProductStateIndex::dense_pairs(width, std::move(pair_table));
  data.direct_single_visible_group = true;
  return data;
}

bool both_starts_accept(const LexerDfa& left, const LexerDfa& right) {
  if (left.num_states() == 0 || right.num_states() == 0) {
    fatal("product automaton has no start state");
  }
  return left.state(0).finalizers.contains(0) && right.state(0).finalizers.contains(0);
}

DeferredDensePendingRows new_pending_rows(std::span<const ClassRow> left_rows,
                                          std::span<const ClassRow> right_rows,
                                          std::optional<uint32_t> left_sink,
                                          std::optional<uint32_t> right_sink) {
  DeferredDensePendingRows rows;
  rows.left_rows.assign(left_rows.begin(), left_rows.end());
  rows.right_rows.assign(right_rows.begin(), right_rows.end());
  rows.left_sink = left_sink;
  rows.right_sink = right_sink;
  return rows;
}

}  // namespace quorvel::lexer
