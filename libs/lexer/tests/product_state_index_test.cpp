// Tests of the product state index forms, the state data, product-state
// interning and its compact queue: case tables for the dense pair table and
// its fallback, fingerprint collisions (tuples with a forged equal
// fingerprint), state tuple round trips and the deferred-dense hand-back.
#include "quorvel/lexer/product_state_index.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_interning.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::make_dfa;
using testing::share;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

TEST(ProductTuple, FingerprintFoldsPairsInOrder) {
  // The documented recurrence, spelled out for a two-pair tuple.
  auto step = [](uint64_t h, uint64_t w) {
    return (((h << 27) | (h >> 37)) + w * 0x9E3779B185EBCA87ULL) * 0xC2B2AE3D27D4EB4FULL;
  };
  const uint64_t want = step(step(0x9E3779B97F4A7C15ULL, (uint64_t{1} << 32) | 5), (uint64_t{3} << 32) | 0);
  EXPECT_EQ(product_state_fingerprint(ProductTuple{{1, 5}, {3, 0}}), want);
  EXPECT_EQ(product_state_fingerprint(ProductTuple{}), 0x9E3779B97F4A7C15ULL);
  EXPECT_NE(product_state_fingerprint(ProductTuple{{1, 5}, {3, 0}}),
            product_state_fingerprint(ProductTuple{{3, 0}, {1, 5}}));
}

TEST(ProductStateIndex, DensePairTableAndFallback) {
  // Width 3, two rows: cells for x < 2, y < 3.
  ProductStateIndex index = ProductStateIndex::dense_pairs(3, std::vector<uint32_t>(6, kNone));
  index.insert(ProductTuple{{0, 1}, {1, 2}}, 7);   // cell 5
  index.insert(ProductTuple{{1, 2}}, 8);           // coordinate 0 dead: fallback
  index.insert(ProductTuple{{0, 0}, {1, 1}, {2, 0}}, 9);  // three coordinates: fallback
  index.insert(ProductTuple{{0, 2}, {1, 0}}, 10);  // cell 6 is past the table: fallback
  EXPECT_EQ(index.pair_table()[5], 7u);
  EXPECT_EQ(index.tuples().size(), 3u);
  EXPECT_EQ(index.lookup(ProductTuple{{0, 1}, {1, 2}}), std::optional<uint32_t>(7));
  EXPECT_EQ(index.lookup(ProductTuple{{1, 2}}), std::optional<uint32_t>(8));
  EXPECT_EQ(index.lookup(ProductTuple{{0, 0}, {1, 1}, {2, 0}}), std::optional<uint32_t>(9));
  EXPECT_EQ(index.lookup(ProductTuple{{0, 2}, {1, 0}}), std::optional<uint32_t>(10));
  EXPECT_EQ(index.lookup(ProductTuple{{0, 0}, {1, 0}}), std::nullopt);  // empty cell
  EXPECT_EQ(index.lookup(ProductTuple{{0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu}}), std::nullopt);
  // Overflowing cell arithmetic is out of range, not a wrap.
  EXPECT_EQ(dense_pair_cell(uint64_t{1} << 63, 4, 0, 100), std::nullopt);
  EXPECT_EQ(dense_pair_cell(3, 1, 2, 6), std::optional<uint64_t>(5));
  EXPECT_EQ(dense_pair_cell(3, 2, 0, 6), std::nullopt);
}

TEST(ProductStateIndex, FingerprintCollisionsAreToldApartByTuple) {
  ProductStateIndex index = ProductStateIndex::fingerprint();
  const ProductTuple a{{0, 1}}, b{{0, 2}}, c{{1, 1}};
  // Forge a collision: a and b recorded under the same fingerprint.
  index.insert_with_fingerprint(a, 0, 42);
  index.insert_with_fingerprint(b, 1, 42);
  index.insert(c, 2);
  EXPECT_EQ(index.collisions().size(), 1u);
  EXPECT_EQ(index.canonical().size(), 3u);
  EXPECT_EQ(index.lookup_with_fingerprint(a, 42), std::optional<uint32_t>(0));
  EXPECT_EQ(index.lookup_with_fingerprint(b, 42), std::optional<uint32_t>(1));  // via collisions
  EXPECT_EQ(index.lookup(c), std::optional<uint32_t>(2));
  EXPECT_EQ(index.lookup_with_fingerprint(ProductTuple{{0, 3}}, 42), std::nullopt);
  // The canonical list positions are the state ids.
  EXPECT_THROW(index.insert(ProductTuple{{2, 2}}, 7), base::FatalError);
}

TEST(ProductStateIndex, TupleMapAndStateData) {
  ProductStateData data;
  data.index = ProductStateIndex::tuple_map();
  data.tuples = {ProductTuple{{0, 0}, {1, 0}}, ProductTuple{{1, 3}}, ProductTuple{}};
  for (uint32_t i = 0; i < 3; ++i) data.index.insert(data.tuples[i], i);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(data.state_tuple(i), data.tuples[i]);
    EXPECT_EQ(data.find_tuple(data.state_tuple(i)), std::optional<uint32_t>(i));
  }
  EXPECT_EQ(data.num_states(), 3u);
  EXPECT_THROW((void)data.state_tuple(3), base::FatalError);

  // Fingerprint data answers from the canonical tuples.
  ProductStateData fp;
  fp.index = ProductStateIndex::fingerprint();
  fp.index.insert(ProductTuple{{0, 4}}, 0);
  EXPECT_EQ(fp.state_tuple(0), (ProductTuple{{0, 4}}));
  EXPECT_EQ(fp.num_states(), 1u);
}

TEST(ProductStateIndex, DensePairDataAndDeferredHandBack) {
  auto left = ProductComponent::from_dfa(share(make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}})));
  auto right = ProductComponent::from_dfa(share(make_dfa(3, 1, {{0, 'a', 2}}, {{2, 0}})));
  auto make_data = [&] {
    std::vector<uint32_t> table(6, kNone);
    table[0] = 0;
    table[5] = 1;
    return dense_pair_product_data({{0, 0}, {1, 2}}, table, 3, left, right);
  };
  ProductStateData d = make_data();
  EXPECT_TRUE(d.direct_single_visible_group);
  EXPECT_EQ(d.coordinate_groups, (std::vector<std::vector<uint32_t>>{{0}, {1}}));
  EXPECT_EQ(d.state_tuple(1), (ProductTuple{{0, 1}, {1, 2}}));
  EXPECT_EQ(d.find_tuple(ProductTuple{{0, 1}, {1, 2}}), std::optional<uint32_t>(1));
  EXPECT_EQ(d.coordinates[0].dfa.get(), left.dfa.get());  // shared, not copied

  // Not a deferred component: nothing to hand back.
  ComponentAutomaton plain(ComponentAutomaton::Dfa{LexerDfa(1)});
  EXPECT_TRUE(ProductStateData::return_to_deferred(plain, make_data()));

  auto deferred = [](uint64_t right_states, uint32_t states, bool pending) {
    DeferredDenseIntersection rec;
    rec.right_states = right_states;
    rec.accepting.assign(states, 0);
    if (pending) rec.pending_rows = new_pending_rows({}, {}, std::nullopt, 2);
    return ComponentAutomaton(ComponentAutomaton::DeferredDense{std::move(rec)});
  };
  ComponentAutomaton ok = deferred(3, 2, true);
  EXPECT_TRUE(ProductStateData::return_to_deferred(ok, make_data()));
  const auto& rows = *std::get<ComponentAutomaton::DeferredDense>(ok.value()).record.pending_rows;
  EXPECT_EQ(rows.pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 2}}));
  EXPECT_EQ(rows.pair_table.size(), 6u);
  EXPECT_EQ(rows.right_sink, std::optional<uint32_t>(2));

  ComponentAutomaton wrong_width = deferred(4, 2, true);
  EXPECT_FALSE(ProductStateData::return_to_deferred(wrong_width, make_data()));
  ComponentAutomaton wrong_count = deferred(3, 3, true);
  EXPECT_FALSE(ProductStateData::return_to_deferred(wrong_count, make_data()));
  ProductStateData with_fallback = make_data();
  with_fallback.index.insert(ProductTuple{{1, 0}}, 2);
  ComponentAutomaton fb = deferred(3, 2, true);
  EXPECT_FALSE(ProductStateData::return_to_deferred(fb, std::move(with_fallback)));
  ComponentAutomaton no_pending = deferred(3, 2, false);
  EXPECT_TRUE(ProductStateData::return_to_deferred(no_pending, make_data()));
}

TEST(ProductStateIndex, BothStartsAccept) {
  LexerDfa yes = make_dfa(1, 1, {}, {{0, 0}});
  LexerDfa no = make_dfa(1, 1, {});
  EXPECT_TRUE(both_starts_accept(yes, yes));
  EXPECT_FALSE(both_starts_accept(yes, no));
  EXPECT_THROW((void)both_starts_accept(yes, LexerDfa(0)), base::FatalError);
}

// ---- Interning ------------------------------------------------------------------------

struct InternFixture {
  std::vector<ProductComponent> coords;
  std::vector<std::vector<uint32_t>> groups;
  InternFixture() {
    LexerDfa d = make_dfa(8, 1, {}, {{1, 0}});
    auto s = share(std::move(d));
    coords = {ProductComponent::from_dfa(s), ProductComponent::from_dfa(s), ProductComponent::from_dfa(s)};
    groups = {{0}, {1}, {2}};
  }
  ProductBuilder builder(ProductStateIndex index) {
    ProductBuilder b;
    b.index = std::move(index);
    b.rule.coordinates = coords;
    b.rule.coordinate_groups = groups;
    b.rule.num_groups = 3;
    return b;
  }
};

TEST(ProductInterning, SameTupleTwiceCreatesOnce) {
  for (auto mode : {ProductStateIndex::Mode::kTupleMap, ProductStateIndex::Mode::kFingerprint,
                    ProductStateIndex::Mode::kDensePairs}) {
    SCOPED_TRACE(static_cast<int>(mode));
    InternFixture f;
    ProductStateIndex index = mode == ProductStateIndex::Mode::kTupleMap ? ProductStateIndex::tuple_map()
                              : mode == ProductStateIndex::Mode::kFingerprint
                                  ? ProductStateIndex::fingerprint()
                                  : ProductStateIndex::dense_pairs(4, std::vector<uint32_t>(16, kNone));
    ProductBuilder b = f.builder(std::move(index));
    LexerDfa dfa;
    dfa.set_num_groups(3);
    EXPECT_EQ(intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 0}}), (InternedState{0, true}));
    EXPECT_EQ(intern_product_state(dfa, b, ProductTuple{{0, 1}, {2, 1}}), (InternedState{1, true}));
    EXPECT_EQ(intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 0}}), (InternedState{0, false}));
    EXPECT_EQ(dfa.num_states(), 2u);
    EXPECT_EQ(b.queue.size(), 2u);
    // Group sets from the rule: coordinate 0 in accepting state 1.
    EXPECT_EQ(dfa.state(0).finalizers, BitSet::from_indices(3, {0}));
    EXPECT_EQ(dfa.state(1).finalizers, BitSet::from_indices(3, {0, 2}));
  }
}

TEST(ProductInterning, CompactQueueTurnsFull) {
  InternFixture f;
  ProductBuilder b = f.builder(ProductStateIndex::tuple_map());
  LexerDfa dfa;
  dfa.set_num_groups(3);
  (void)intern_product_state(dfa, b, ProductTuple{{0, 3}, {1, 7}});
  EXPECT_TRUE(b.queue.compact());
  EXPECT_EQ(b.queue.pending(), (std::vector<ProductTuple>{{{0, 3}, {1, 7}}}));
  (void)intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 2}, {2, 5}});
  EXPECT_FALSE(b.queue.compact());
  EXPECT_EQ(b.queue.pending(),
            (std::vector<ProductTuple>{{{0, 3}, {1, 7}}, {{0, 1}, {1, 2}, {2, 5}}}));
  EXPECT_EQ(b.queue.pop_front(), (ProductTuple{{0, 3}, {1, 7}}));
  EXPECT_EQ(b.queue.pop_front(), (ProductTuple{{0, 1}, {1, 2}, {2, 5}}));
  EXPECT_TRUE(b.queue.empty());
  EXPECT_THROW((void)b.queue.pop_front(), base::FatalError);
}

TEST(ProductInterning, DenseKeyOutsideTableGoesToFallback) {
  InternFixture f;
  ProductBuilder b = f.builder(ProductStateIndex::dense_pairs(2, std::vector<uint32_t>(4, kNone)));
  LexerDfa dfa;
  dfa.set_num_groups(3);
  EXPECT_TRUE(intern_product_state(dfa, b, ProductTuple{{0, 3}, {1, 1}}).created);  // cell 7 >= 4
  EXPECT_EQ(b.index.tuples().size(), 1u);
  EXPECT_EQ(intern_product_state(dfa, b, ProductTuple{{0, 3}, {1, 1}}), (InternedState{0, false}));
  EXPECT_TRUE(intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 1}}).created);  // cell 3
  EXPECT_EQ(b.index.pair_table()[3], 1u);
}

TEST(ProductInterning, FingerprintCollisionGetsItsOwnState) {
  InternFixture f;
  ProductBuilder b = f.builder(ProductStateIndex::fingerprint());
  LexerDfa dfa;
  dfa.set_num_groups(3);
  EXPECT_EQ(intern_product_state_with_fingerprint(dfa, b, ProductTuple{{0, 1}}, 99), (InternedState{0, true}));
  EXPECT_EQ(intern_product_state_with_fingerprint(dfa, b, ProductTuple{{0, 2}}, 99), (InternedState{1, true}));
  EXPECT_EQ(b.index.collisions().size(), 1u);
  EXPECT_EQ(intern_product_state_with_fingerprint(dfa, b, ProductTuple{{0, 2}}, 99), (InternedState{1, false}));
}

TEST(ProductInterning, DirectRuleGivesOneGroup) {
  InternFixture f;
  ProductBuilder b = f.builder(ProductStateIndex::tuple_map());
  LexerDfa::GroupRelation excl = {{0, {1}}};
  b.rule.direct = true;
  b.rule.exclusions = &excl;
  LexerDfa dfa;
  dfa.set_num_groups(b.rule.output_groups());
  (void)intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 0}});  // group 1 does not accept
  (void)intern_product_state(dfa, b, ProductTuple{{0, 1}, {1, 1}});  // excluded group accepts
  EXPECT_EQ(dfa.state(0).finalizers, BitSet::from_indices(1, {0}));
  EXPECT_TRUE(dfa.state(1).finalizers.is_empty());
  EXPECT_TRUE(dfa.state(0).possible_future_group_ids.is_empty());
}

}  // namespace
}  // namespace quorvel::lexer
