// Product-state interning: from a successor tuple to a state of the product
// automaton under construction.
//
// A breadth-first product build meets every successor as a ProductTuple.
// intern_product_state() returns the state already made for that tuple, or
// makes it: adds a state to the DFA, gives it its finalizer and future sets
// (the builder's group rule), records the tuple in the index and queues it
// for expansion. Because every new state is queued once, in creation order,
// the k-th tuple taken from the queue is state k.
//
//   ProductBuilder b{.index = ProductStateIndex::tuple_map(), .rule = rule};
//   LexerDfa dfa;  dfa.set_num_groups(rule.output_groups());
//   intern_product_state(dfa, b, start_tuple);             // state 0
//   for (uint32_t id = 0; !b.queue.empty(); ++id) {
//     ProductTuple t = b.queue.pop_front();
//     ... for each successor s: intern_product_state(dfa, b, std::move(s)) ...
//   }
//
// The queue keeps two-coordinate tuples [(0, i), (1, j)] as bare (i, j)
// pairs until the first other tuple arrives; then it turns into a queue of
// whole tuples for good. Together with the dense pair index this serves the
// common intersection or exclusion of two automata without hashing or heap
// tuples. One builder belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_state_index.hpp"
#include "quorvel/lexer/product_tuple.hpp"

namespace quorvel::lexer {

// First-in first-out queue of product tuples in compact or full form.
class ProductStateQueue {
 public:
  bool compact() const { return compact_; }
  bool empty() const { return size() == 0; }
  size_t size() const { return compact_ ? pairs_.size() - head_ : full_.size(); }

  // Queues the tuple; a tuple other than [(0, i), (1, j)] turns a compact
  // queue into a full one first (pending pairs become whole tuples, in
  // order).
  void push(const ProductTuple& tuple);
  // Takes the oldest tuple. REQUIRES !empty().
  ProductTuple pop_front();
  // The pending tuples in order (for tests and diagnostics).
  std::vector<ProductTuple> pending() const;

 private:
  bool compact_ = true;
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
  size_t head_ = 0;  // pairs_ before head_ are taken
  std::deque<ProductTuple> full_;
};

// How a new product state gets its group sets. General mode: the
// product_state_group_sets of the tuple over num_groups groups. Direct mode
// (direct_single_visible_group): one group; the finalizer set is
// direct_product_acceptance with the two relations, the future set empty
// (filled once the whole product is known).
struct ProductGroupRule {
  std::span<const ProductComponent> coordinates;
  std::span<const std::vector<uint32_t>> coordinate_groups;
  uint32_t num_groups = 0;  // G
  bool direct = false;
  const LexerDfa::GroupRelation* exclusions = nullptr;    // direct mode; null = empty
  const LexerDfa::GroupRelation* intersections = nullptr;

  // Groups of the product DFA: 1 in direct mode, else G.
  uint32_t output_groups() const { return direct ? 1 : num_groups; }
  // (finalizers, futures) of a new state with this tuple.
  std::pair<BitSet, BitSet> group_sets(const ProductTuple& tuple) const;
};

// The caller's product build state that interning touches.
struct ProductBuilder {
  ProductStateQueue queue;
  ProductStateIndex index;
  ProductGroupRule rule;
};

struct InternedState {
  uint32_t id = 0;
  bool created = false;
  friend bool operator==(const InternedState&, const InternedState&) = default;
};

// The state of `key`, creating, indexing and queueing it when new. The DFA
// must have rule.output_groups() groups. Fatal "lexer DFA state ID
// overflow" when a new state would take id u32::MAX.
InternedState intern_product_state(LexerDfa& dfa, ProductBuilder& builder, ProductTuple key);
// As above with the key's fingerprint already known (the sparse product
// keeps it running while it builds the tuple); REQUIRES
// fp == product_state_fingerprint(key) when the index is in fingerprint mode.
InternedState intern_product_state_with_fingerprint(LexerDfa& dfa, ProductBuilder& builder,
                                                    ProductTuple key, uint64_t fp);

}  // namespace quorvel::lexer
