// Synthesized product augmentation: the added states are exactly the
// missing tuples and what they reach, with moves that follow every
// component's own moves byte by byte.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "quorvel/lexer/product_augmentation.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;

std::shared_ptr<const LexerDfa> shared_dfa(LexerDfa dfa) {
  dfa.recompute_future_groups();
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

// The successor of one component state on byte b, as the product walk
// defines it, computed from the component's own automaton byte by byte.
std::optional<uint32_t> reference_step(const ProductComponent& c, uint32_t s, uint8_t b) {
  if (c.is_dfa()) {
    auto t = c.dfa->transition(s, b);
    if (!t) return std::nullopt;
    if (c.trap_state() && *t == *c.trap_state()) return std::nullopt;
    const ComponentStateFlags f = c.state_flags(*t);
    if (!f.accepting && !f.future) return std::nullopt;
    return t;
  }
  if (c.is_byte_set_sequence()) {
    if (s >= c.length || !(*c.byte_sets)[s].contains(b)) return std::nullopt;
    return s + 1;
  }
  const uint32_t n = c.dfa->num_states();
  const uint32_t k = s / n, r = s % n;
  if (k >= c.max || c.dfa->state(r).finalizers.contains(0)) return std::nullopt;
  auto t = c.dfa->transition(r, b);
  if (!t) return std::nullopt;
  return c.dfa->state(*t).finalizers.contains(0) ? n * (k + 1) : *t + n * k;
}

struct Expected {
  ProductTuple tuple;
  bool has_move = false;  // some component's automaton moves on the byte
};

Expected reference_successor(std::span<const ProductComponent> comps, const ProductTuple& t,
                             uint8_t b) {
  Expected e;
  for (const CoordinateState& p : t) {
    const ProductComponent& c = comps[p.coordinate];
    bool raw_move = false;
    if (c.is_dfa()) {
      raw_move = c.dfa->transition(p.state, b).has_value();
    } else if (c.is_byte_set_sequence()) {
      raw_move = p.state < c.length && (*c.byte_sets)[p.state].contains(b);
    } else {
      raw_move = reference_step(c, p.state, b).has_value();
    }
    e.has_move = e.has_move || raw_move;
    if (auto s = reference_step(c, p.state, b)) e.tuple.push(p.coordinate, *s);
  }
  return e;
}

using TupleKey = std::vector<std::pair<uint32_t, uint32_t>>;

TupleKey key_of(const ProductTuple& t) {
  TupleKey v;
  for (const CoordinateState& p : t) v.emplace_back(p.coordinate, p.state);
  return v;
}

// All tuples reachable from `seeds` under the reference rules.
std::set<TupleKey> reference_closure(std::span<const ProductComponent> comps,
                                     std::span<const ProductTuple> seeds, bool pair_rule) {
  std::set<TupleKey> seen;
  std::deque<ProductTuple> queue;
  for (const ProductTuple& s : seeds)
    if (seen.insert(key_of(s)).second) queue.push_back(s);
  while (!queue.empty()) {
    ProductTuple t = queue.front();
    queue.pop_front();
    for (uint32_t b = 0; b < 256; ++b) {
      Expected e = reference_successor(comps, t, static_cast<uint8_t>(b));
      if (!e.has_move || (pair_rule && e.tuple.size() != 2)) continue;
      if (seen.insert(key_of(e.tuple)).second) queue.push_back(e.tuple);
    }
  }
  return seen;
}

struct Fixture {
  LexerDfa dfa;
  ProductStateData data;
};

// A product with one existing state per `existing` tuple (no moves yet).
Fixture make_fixture(std::vector<ProductComponent> comps, std::vector<ProductTuple> existing,
                     bool direct, uint32_t groups) {
  Fixture f;
  f.data.coordinates = std::move(comps);
  for (uint32_t i = 0; i < f.data.coordinates.size(); ++i) f.data.coordinate_groups.push_back({i});
  f.data.index = ProductStateIndex::tuple_map();
  f.data.direct_single_visible_group = direct;
  f.dfa = LexerDfa(static_cast<uint32_t>(existing.size()));
  f.dfa.set_num_groups(direct ? 1 : groups);
  for (uint32_t i = 0; i < existing.size(); ++i) {
    f.data.index.insert(existing[i], i);
    f.data.tuples.push_back(existing[i]);
  }
  return f;
}

void check_moves(const Fixture& f, uint32_t first_new, bool pair_rule) {
  for (uint32_t s = first_new; s < f.dfa.num_states(); ++s) {
    const ProductTuple t = f.data.state_tuple(s);
    for (uint32_t b = 0; b < 256; ++b) {
      SCOPED_TRACE("state " + std::to_string(s) + " byte " + std::to_string(b));
      Expected e = reference_successor(f.data.coordinates, t, static_cast<uint8_t>(b));
      auto got = f.dfa.transition(s, static_cast<uint8_t>(b));
      if (!e.has_move || (pair_rule && e.tuple.size() != 2)) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(f.data.find_tuple(e.tuple), got);
    }
  }
}

// Component A: "ab" or "ac"; B: "a" then [b-d], then optionally "e".
ProductComponent comp_a() {
  return ProductComponent::from_dfa(
      shared_dfa(make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {1, 'c', 3}}, {{2, 0}, {3, 0}})));
}
ProductComponent comp_b() {
  return ProductComponent::from_dfa(shared_dfa(make_dfa(
      4, 1, {{0, 'a', 1}, {1, 'b', 2}, {1, 'c', 2}, {1, 'd', 2}, {2, 'e', 3}}, {{2, 0}, {3, 0}})));
}

TEST(AugmentSynthesizedProduct, PairIntersectionAddsExactlyTheReachableTuples) {
  const LexerDfa::GroupRelation intersections = {{0, {1}}};
  Fixture f = make_fixture({comp_a(), comp_b()}, {ProductTuple{{0, 0}, {1, 0}}}, true, 2);
  // The first tuple is new; the second is already state 0; the third
  // repeats the first: one seed state in all.
  const std::vector<ProductTuple> missing = {ProductTuple{{0, 1}, {1, 1}},
                                             ProductTuple{{0, 0}, {1, 0}},
                                             ProductTuple{{0, 1}, {1, 1}}};
  const uint32_t added =
      augment_synthesized_product(f.dfa, f.data, missing, {}, intersections, false);
  const auto closure = reference_closure(f.data.coordinates, std::span(missing).first(1), true);
  EXPECT_EQ(added, closure.size());
  EXPECT_EQ(f.dfa.num_states(), 1 + closure.size());
  check_moves(f, 1, true);
  // Existing states are never changed.
  EXPECT_TRUE(f.dfa.state(0).transitions.empty());
  auto both = f.data.find_tuple(ProductTuple{{0, 2}, {1, 2}});
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(f.dfa.state(*both).finalizers.contains(0));
  // 'd' moves only B: under the pair rule the class gets no transition.
  EXPECT_FALSE(f.dfa.transition(1, 'd').has_value());
}

TEST(AugmentSynthesizedProduct, SequenceAndRepeatComponentsFollowTheirRules) {
  // A byte-set sequence [ab][c] and a virtual repeat of body "a" (0 -a-> 1,
  // 1 accepting), 0..2 iterations; general mode with two groups.
  ProductComponent seq = ProductComponent::byte_set_sequence(
      {U8Set::from_bytes(std::string_view("ab")), U8Set::from_bytes(std::string_view("c"))});
  ProductComponent rep =
      ProductComponent::virtual_repeat(0, 2, shared_dfa(make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}})));
  Fixture f = make_fixture({seq, rep}, {ProductTuple{{0, 0}, {1, 0}}}, false, 2);
  const std::vector<ProductTuple> missing = {ProductTuple{{0, 0}, {1, 2}}};
  const uint32_t added = augment_synthesized_product(f.dfa, f.data, missing, {}, {}, false);
  const auto closure = reference_closure(f.data.coordinates, missing, false);
  EXPECT_EQ(added, closure.size() - closure.count(key_of(ProductTuple{{0, 0}, {1, 0}})));
  check_moves(f, 1, false);
  // From (sequence 0, iteration 1 at body 0) on 'a': the sequence moves on
  // and the repeat completes its second iteration (state 2 * 2 = 4).
  auto s = f.data.find_tuple(ProductTuple{{0, 0}, {1, 2}});
  ASSERT_TRUE(s.has_value());
  auto t = f.dfa.transition(*s, 'a');
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f.data.state_tuple(*t), (ProductTuple{{0, 1}, {1, 4}}));
  // At the maximum iteration the repeat contributes nothing: on 'c' only
  // the sequence moves, to its final position, which has no moves.
  auto u = f.dfa.transition(*t, 'c');
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(f.data.state_tuple(*u), (ProductTuple{{0, 2}}));
  EXPECT_TRUE(f.dfa.state(*u).transitions.empty());
}

TEST(AugmentSynthesizedProduct, KnownTuplesAddNothing) {
  Fixture f = make_fixture({comp_a(), comp_b()},
                           {ProductTuple{{0, 0}, {1, 0}}, ProductTuple{{0, 1}, {1, 1}}}, true, 2);
  const std::vector<ProductTuple> missing = {ProductTuple{{0, 1}, {1, 1}}};
  EXPECT_EQ(augment_synthesized_product(f.dfa, f.data, missing, {}, {{0, {1}}}, false), 0u);
  EXPECT_EQ(f.dfa.num_states(), 2u);
}

}  // namespace
}  // namespace quorvel::lexer
