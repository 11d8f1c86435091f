// ProductStateIndex and ProductStateData: finding a product state from its
// tuple, and the tuple from the state.
//
// A product automaton names each state by a ProductTuple (product_tuple.hpp).
// The builders intern every successor tuple (product_interning.hpp) and
// structural callers keep the finished index to translate tuples later. The
// index has three forms, chosen by the builder:
//
//   tuple map      hash map ProductTuple -> state id
//   fingerprint    u64 fingerprint -> first state with it; the canonical tuple
//                  of every state (position = state id) confirms each hit;
//                  a collision map ProductTuple -> id holds later states
//                  whose fingerprint was already taken
//   dense pairs    a table of width W: cell W * x + y holds the state of
//                  [(0, x), (1, y)] (u32::MAX when none); a fallback tuple map
//                  holds every other tuple
//
//   ProductStateIndex index = ProductStateIndex::tuple_map();
//   index.insert(tuple, 0);
//   std::optional<uint32_t> id = index.lookup(tuple);
//
// Identity is always tuple equality: hashes and fingerprints only narrow the
// search. The hash maps are lookup-only; nothing iterates them into output.
// Not synchronized: built by one thread, then read by many.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_tuple.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

class ProductStateIndex {
 public:
  enum class Mode : uint8_t { kTupleMap, kFingerprint, kDensePairs };
  using TupleMap = base::FxHashMap<ProductTuple, uint32_t>;

  ProductStateIndex() = default;
  static ProductStateIndex tuple_map();
  static ProductStateIndex fingerprint();
  // `table` has width * (rows) cells, u32::MAX where no state is known yet.
  static ProductStateIndex dense_pairs(uint64_t width, std::vector<uint32_t> table);

  Mode mode() const { return mode_; }

  // The state of `tuple`, or none. Tuple map: the map. Fingerprint: the
  // fingerprint map confirmed by the canonical tuple, else the collision map
  // (a hit past the canonical list is the fatal error "fingerprint lookup
  // retains canonical tuples"). Dense pairs: the table cell when the tuple is
  // [(0, x), (1, y)] and W * x + y neither overflows nor reaches the table
  // length and the cell is set; the fallback map in every other case.
  std::optional<uint32_t> lookup(const ProductTuple& tuple) const;
  // As lookup, with the tuple's fingerprint already computed (fingerprint
  // mode only reads it; REQUIRES fp == product_state_fingerprint(tuple)).
  std::optional<uint32_t> lookup_with_fingerprint(const ProductTuple& tuple, uint64_t fp) const;

  // Records a tuple that lookup() did not find as state `id`. Tuple map:
  // inserted. Dense pairs: the table cell when it is in range, else the
  // fallback map. Fingerprint: fingerprint -> id when the fingerprint is new,
  // else tuple -> id in the collision map; in both cases the tuple is
  // appended to the canonical list, whose positions are the state ids
  // (REQUIRES id == number of canonical tuples).
  void insert(ProductTuple tuple, uint32_t id);
  void insert_with_fingerprint(ProductTuple tuple, uint32_t id, uint64_t fp);

  // ---- Parts, read by the owners of the forms and by tests ---------------
  const TupleMap& tuples() const { return tuples_; }            // tuple map / fallback
  const TupleMap& collisions() const { return collisions_; }    // fingerprint form
  std::span<const ProductTuple> canonical() const { return canonical_; }
  uint64_t width() const { return width_; }
  std::span<const uint32_t> pair_table() const { return pair_table_; }
  // Moves the dense table out (the index keeps an empty table).
  std::vector<uint32_t> take_pair_table() { return std::move(pair_table_); }

 private:
  Mode mode_ = Mode::kTupleMap;
  TupleMap tuples_;  // tuple map, or the dense form's fallback
  base::FxHashMap<uint64_t, uint32_t> fingerprints_;
  TupleMap collisions_;
  std::vector<ProductTuple> canonical_;
  uint64_t width_ = 0;
  std::vector<uint32_t> pair_table_;

  friend struct ProductStateData;
};

// Cell W * x + y of a dense pair table of `table_len` cells, or none when it
// overflows or lies past the table.
std::optional<uint64_t> dense_pair_cell(uint64_t width, uint32_t x, uint32_t y, uint64_t table_len);

// What a product build keeps for structural callers: every state's tuple,
// the coordinates with their groups, and the index.
//
// State tuples come in one of three places: `tuples` (one per state), or
// `pairs` (dense pair data: (x, y) stands for [(0, x), (1, y)]), or, in
// fingerprint mode with both lists empty, the index's canonical tuples
// (they are exactly the state tuples, so they are not stored twice).
struct ProductStateData {
  std::vector<ProductTuple> tuples;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<ProductComponent> coordinates;
  std::vector<std::vector<uint32_t>> coordinate_groups;
  ProductStateIndex index;
  bool direct_single_visible_group = false;

  uint64_t num_states() const;
  bool is_dense_pair_form() const { return index.mode() == ProductStateIndex::Mode::kDensePairs; }

  // The tuple of state `id`; id at or past the state count is the fatal
  // error "product state out of range".
  ProductTuple state_tuple(uint32_t id) const;
  // index.lookup(tuple).
  std::optional<uint32_t> find_tuple(const ProductTuple& tuple) const { return index.lookup(tuple); }

  // Hands a dense product's pair list and pair table back to the deferred
  // intersection it came from, releasing the rest:
  //   - component not DeferredDense: true;
  //   - data not in dense pair form, a non-empty fallback map, a width other
  //     than the record's right_states, or a state count other than the
  //     record's: false;
  //   - the record has pending rows: pairs and table move into them; true;
  //   - no pending rows: true.
  static bool return_to_deferred(ComponentAutomaton& component, ProductStateData data);
};

// Dense pair state data: tuples = the reachable pairs, coordinates = the two
// components (payloads shared), coordinate groups [[0], [1]], index = the
// dense pair form with the given table and width and an empty fallback map,
// direct_single_visible_group set.
ProductStateData dense_pair_product_data(std::vector<std::pair<uint32_t, uint32_t>> pairs,
                                         std::vector<uint32_t> pair_table, uint64_t width,
                                         const ProductComponent& left,
                                         const ProductComponent& right);

// True when state 0 of both automata accepts group 0. An automaton without
// states is the fatal error "product automaton has no start state".
bool both_starts_accept(const LexerDfa& left, const LexerDfa& right);

// The pending rows of a deferred dense intersection before the product
// build: no pairs, an empty table, copies of both sides' class rows and the
// two sinks. Pairs and table arrive through return_to_deferred.
DeferredDensePendingRows new_pending_rows(std::span<const ClassRow> left_rows,
                                          std::span<const ClassRow> right_rows,
                                          std::optional<uint32_t> left_sink,
                                          std::optional<uint32_t> right_sink);

}  // namespace quorvel::lexer
