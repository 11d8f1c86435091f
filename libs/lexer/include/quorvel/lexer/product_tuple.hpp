// ProductTuple: the name of one state of a product automaton built over
// several component automata (coordinates). It lists the coordinates that
// are still alive, each with its own state, ascending by coordinate index;
// a coordinate that has died (reached its trap state, or had no move) is
// simply absent. A union of many terminals therefore keeps its product
// states small: most coordinates die after a few bytes.
//
//   ProductTuple t;
//   t.push(0, 3);                          // coordinate 0 in state 3
//   t.push(2, 7);                          // coordinate 1 is dead
//   uint64_t fp = product_state_fingerprint(t);
//   FxHashMap<ProductTuple, uint32_t> ids; // hashes length, then pairs
//
// Up to 12 pairs live inside the object; longer tuples move to the heap.
// A plain value type: copies are deep, equality is pair by pair.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <initializer_list>
#include <span>

#include "quorvel/base/fx_hash.hpp"

namespace quorvel::lexer {

// One live coordinate of a product state.
struct CoordinateState {
  uint32_t coordinate = 0;  // index into the product's coordinate list
  uint32_t state = 0;       // that coordinate's own state id

  // The 64-bit word that hashes and fingerprints absorb for this pair.
  constexpr uint64_t word() const {
    return (static_cast<uint64_t>(coordinate) << 32) | static_cast<uint64_t>(state);
  }

  friend constexpr bool operator==(const CoordinateState&, const CoordinateState&) = default;
  friend constexpr auto operator<=>(const CoordinateState&, const CoordinateState&) = default;
};

// Ascending by coordinate, each coordinate at most once. push() does not
// check the order: the product walks produce pairs in coordinate order, and
// a check per pair would sit in the hottest loop of the product build.
struct ProductTuple {
  static constexpr size_t kInlinePairs = 12;
  absl::InlinedVector<CoordinateState, kInlinePairs> pairs;

  ProductTuple() = default;
  ProductTuple(std::initializer_list<CoordinateState> list) : pairs(list) {}

  void push(uint32_t coordinate, uint32_t state) { pairs.push_back({coordinate, state}); }
  void clear() { pairs.clear(); }
  size_t size() const { return pairs.size(); }
  bool empty() const { return pairs.empty(); }
  const CoordinateState& operator[](size_t i) const { return pairs[i]; }
  auto begin() const { return pairs.begin(); }
  auto end() const { return pairs.end(); }
  std::span<const CoordinateState> span() const { return {pairs.data(), pairs.size()}; }

  // True when the tuple is exactly [(0, x), (1, y)]; the two-coordinate
  // products keep such states in a dense pair table.
  bool is_dense_pair() const {
    return pairs.size() == 2 && pairs[0].coordinate == 0 && pairs[1].coordinate == 1;
  }

  friend bool operator==(const ProductTuple& a, const ProductTuple& b) {
    return a.pairs == b.pairs;
  }
};

// Table hash of a tuple: its length, then one word per pair. Only equality
// decides identity; the hash merely spreads tuples over buckets.
inline void fx_hash_append(base::FxHasher& h, const ProductTuple& t) {
  h.add(static_cast<uint64_t>(t.pairs.size()));
  for (const CoordinateState& p : t.pairs) h.add(p.word());
}

// The 64-bit state fingerprint of the large structural products: starts at
// 0x9E3779B97F4A7C15 and folds each pair word w in order as
// h = (rotl(h, 27) + w * 0x9E3779B185EBCA87) * 0xC2B2AE3D27D4EB4F (mod 2^64).
// The running form lets the product walk update a class's fingerprint pair
// by pair while it builds the successor tuple.
inline constexpr uint64_t kProductFingerprintSeed = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t product_fingerprint_step(uint64_t h, uint64_t w) {
  return (((h << 27) | (h >> 37)) + w * 0x9E3779B185EBCA87ULL) * 0xC2B2AE3D27D4EB4FULL;
}
inline uint64_t product_state_fingerprint(const ProductTuple& t) {
  uint64_t h = kProductFingerprintSeed;
  for (const CoordinateState& p : t.pairs) h = product_fingerprint_step(h, p.word());
  return h;
}

}  // namespace quorvel::lexer
