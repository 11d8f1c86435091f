// Product-state interning and the compact/full product queue.
#include "quorvel/lexer/product_interning.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_acceptance.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

const LexerDfa::GroupRelation& relation_or_empty(const LexerDfa::GroupRelation* r) {
  static const LexerDfa::GroupRelation kEmpty;
  return r != nullptr ? *r : kEmpty;
}

}  // namespace

// ---- ProductStateQueue ------------------------------------------------------

void ProductStateQueue::push(const ProductTuple& tuple) {
  if (compact_) {
    if (tuple.is_dense_pair()) {
      pairs_.emplace_back(tuple[0].state, tuple[1].state);
      return;
    }
    for (size_t i = head_; i < pairs_.size(); ++i) {
      full_.push_back(ProductTuple{{0, pairs_[i].first}, {1, pairs_[i].second}});
    }
    pairs_.clear();
    pairs_.shrink_to_fit();
    head_ = 0;
    compact_ = false;
  }
  full_.push_back(tuple);
}

ProductTuple ProductStateQueue::pop_front() {
  if (empty()) fatal("product queue is empty");
  if (compact_) {
    const auto [i, j] = pairs_[head_++];
    if (head_ == pairs_.size()) {
      pairs_.clear();
      head_ = 0;
    }
    return ProductTuple{{0, i}, {1, j}};
  }
  ProductTuple t = std::move(full_.front());
  full_.pop_front();
  return t;
}

std::vector<ProductTuple> ProductStateQueue::pending() const {
  std::vector<ProductTuple> out;
  if (compact_) {
    for (size_t i = head_; i < pairs_.size(); ++i) {
      out.push_back(ProductTuple{{0, pairs_[i].first}, {1, pairs_[i].second}});
    }
  } else {
    out.assign(full_.begin(), full_.end());
  }
  return out;
}

// ---- Group rule -----------------------------------------------------------------

std::pair<BitSet, BitSet> ProductGroupRule::group_sets(const ProductTuple& tuple) const {
  if (direct) {
    return {direct_product_acceptance(coordinates, coordinate_groups, num_groups, tuple,
                                      relation_or_empty(exclusions),
                                      relation_or_empty(intersections)),
            BitSet(1)};
  }
  return product_state_group_sets(coordinates, coordinate_groups, num_groups, tuple);
}

// ---- Interning ---------------------------------------------------------------------

InternedState intern_product_state(LexerDfa& dfa, ProductBuilder& builder, ProductTuple key) {
  const uint64_t fp = builder.index.mode() == ProductStateIndex::Mode::kFingerprint
                          ? product_state_fingerprint(key)
                          : 0;
  return intern_product_state_with_fingerprint(dfa, builder, std::move(key), fp);
}

InternedState intern_product_state_with_fingerprint(LexerDfa& dfa, ProductBuilder& builder,
                                                    ProductTuple key, uint64_t fp) {
  if (auto found = builder.index.lookup_with_fingerprint(key, fp)) return {*found, false};
  if (dfa.num_states() >= std::numeric_limits<uint32_t>::max() - 1) {
    fatal("lexer DFA state ID overflow");
  }
  const uint32_t id = dfa.add_state();
  auto [finalizers, futures] = builder.rule.group_sets(key);
  dfa.set_state_groups(id, std::move(finalizers), std::move(futures));
  builder.queue.push(key);
  builder.index.insert_with_fingerprint(std::move(key), id, fp);
  return {id, true};
}

}  // namespace quorvel::lexer
