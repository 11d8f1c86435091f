// Tests of product components: the per-state flag table of every kind, trap
// states, the common byte classes (checked for soundness and coarseness
// against every move), class rows (expanded back to the byte moves), group
// sets of a tuple and the finiteness test (against a layered reachability
// oracle on random DFAs).
#include "quorvel/lexer/product_component.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::make_dfa;
using testing::share;

// 'a' then 'b' accepted; state 2 accepts; futures recomputed.
std::shared_ptr<const LexerDfa> ab_dfa() {
  LexerDfa d = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 0}});
  d.recompute_future_groups();
  return share(std::move(d));
}

// One byte 'x' body: state 0 --x--> state 1 (accepting).
std::shared_ptr<const LexerDfa> x_body() {
  LexerDfa d = make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}});
  d.recompute_future_groups();
  return share(std::move(d));
}

TEST(ProductComponentFlags, CaseTable) {
  const ProductComponent dfa = ProductComponent::from_dfa(ab_dfa());
  const ProductComponent seq = ProductComponent::byte_set_sequence(
      {U8Set::from_bytes("a"), U8Set::from_bytes("bc")});
  const ProductComponent dead_seq =
      ProductComponent::byte_set_sequence({U8Set::from_bytes("a"), U8Set{}});
  // Body of 2 states, min 2, max 3: states k*2 + q.
  const ProductComponent rep = ProductComponent::virtual_repeat(2, 3, x_body());
  struct Case {
    const char* name;
    const ProductComponent* c;
    uint32_t state;
    ComponentStateFlags want;
  };
  const Case cases[] = {
      {"dfa start has future", &dfa, 0, {false, true}},
      {"dfa accepting end", &dfa, 2, {true, false}},
      {"seq start", &seq, 0, {false, true}},
      {"seq end accepts", &seq, 2, {true, false}},
      {"seq past end", &seq, 3, {false, false}},
      {"seq with empty set has no future", &dead_seq, 0, {false, false}},
      {"repeat k=0", &rep, 0, {false, true}},
      {"repeat k=1", &rep, 2, {false, true}},
      {"repeat k=2 accepts", &rep, 4, {true, true}},
      {"repeat k=3 accepts, no future", &rep, 6, {true, false}},
      {"repeat mid-body k=2", &rep, 5, {false, true}},
      {"repeat past max", &rep, 8, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c->state_flags(c.state), c.want);
  }
  EXPECT_EQ(dfa.num_states(), 3u);
  EXPECT_EQ(seq.num_states(), 3u);
  EXPECT_EQ(rep.num_states(), 8u);
  EXPECT_THROW((void)dfa.state_flags(3), base::FatalError);
}

TEST(ProductComponentFlags, ConstructorsRejectBrokenPayloads) {
  EXPECT_THROW((void)ProductComponent::from_dfa(nullptr), base::FatalError);
  EXPECT_THROW((void)ProductComponent::virtual_repeat(0, 1, share(LexerDfa(0))), base::FatalError);
  EXPECT_THROW((void)ProductComponent::virtual_repeat(3, 2, x_body()), base::FatalError);
  // (max + 1) * 2 states must fit in 32 bits.
  EXPECT_THROW((void)ProductComponent::virtual_repeat(0, 0x80000000u, x_body()), base::FatalError);
  EXPECT_NO_THROW((void)ProductComponent::virtual_repeat(0, 0x7FFFFFFEu, x_body()));
}

TEST(ProductComponentTrap, FirstFullSelfLoopRejectingState) {
  LexerDfa d = make_dfa(4, 1, {{0, 'a', 2}}, {{1, 0}});
  for (uint32_t b = 0; b < 256; ++b) {
    d.set_transition(1, static_cast<uint8_t>(b), 1);  // accepting: not a trap
    d.set_transition(2, static_cast<uint8_t>(b), 2);
    d.set_transition(3, static_cast<uint8_t>(b), 3);
  }
  auto shared = share(std::move(d));
  EXPECT_EQ(ProductComponent::from_dfa(shared).trap_state(), std::optional<uint32_t>(2));
  EXPECT_EQ(ProductComponent::virtual_repeat(0, 1, shared).trap_state(),
            std::optional<uint32_t>(2));
  EXPECT_EQ(ProductComponent::from_dfa(ab_dfa()).trap_state(), std::nullopt);
  EXPECT_EQ(ProductComponent::byte_set_sequence({U8Set::full()}).trap_state(), std::nullopt);
}

// Every move of every component, as (component, state, byte) -> target.
std::map<std::tuple<size_t, uint32_t, uint8_t>, uint32_t> all_moves(
    const std::vector<ProductComponent>& cs) {
  std::map<std::tuple<size_t, uint32_t, uint8_t>, uint32_t> out;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].is_byte_set_sequence()) {
      for (uint32_t p = 0; p < cs[i].length; ++p) {
        for (uint8_t b : (*cs[i].byte_sets)[p]) out[{i, p, b}] = p + 1;
      }
      continue;
    }
    for (uint32_t s = 0; s < cs[i].dfa->num_states(); ++s) {
      for (const LexerTransition& t : cs[i].dfa->state(s).transitions) out[{i, s, t.byte}] = t.target;
    }
  }
  return out;
}

TEST(ProductByteClasses, SoundCoarsestAndRowsReproduceMoves) {
  std::mt19937_64 rng(0x5EED01);
  for (int round = 0; round < 60; ++round) {
    std::vector<ProductComponent> cs;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        cs.push_back(ProductComponent::from_dfa(
            share(testing::random_one_group_dfa(rng, 1 + rng() % 6, 5, 0.5, 0.3, rng() % 2))));
      } else if (kind == 1) {
        std::vector<U8Set> sets;
        for (uint32_t p = 0, n = rng() % 4; p < n; ++p) {
          U8Set s;
          for (uint32_t b = 0; b < 5; ++b) {
            if (rng() % 2) s.insert(static_cast<uint8_t>('a' + b));
          }
          sets.push_back(s);
        }
        cs.push_back(ProductComponent::byte_set_sequence(std::move(sets)));
      } else {
        cs.push_back(ProductComponent::virtual_repeat(
            0, 2, share(testing::random_one_group_dfa(rng, 1 + rng() % 4, 5, 0.5, 0.3, false))));
      }
    }
    const ByteClassPartition p = product_byte_classes(cs);
    // A partition of all 256 bytes.
    std::set<uint8_t> seen;
    for (uint32_t c = 0; c < p.num_classes(); ++c) {
      ASSERT_FALSE(p.class_members[c].empty());
      for (uint8_t b : p.class_members[c]) {
        ASSERT_TRUE(seen.insert(b).second);
        ASSERT_EQ(p.byte_to_class[b], c);
      }
    }
    ASSERT_EQ(seen.size(), 256u);
    // Sound: bytes of one class behave alike in every state. Coarsest: two
    // bytes in different classes are told apart by some state or set.
    const auto moves = all_moves(cs);
    auto behave_alike = [&](uint8_t x, uint8_t y) {
      for (size_t i = 0; i < cs.size(); ++i) {
        const uint64_t states = cs[i].is_byte_set_sequence() ? cs[i].length : cs[i].dfa->num_states();
        for (uint32_t s = 0; s < states; ++s) {
          auto a = moves.find({i, s, x});
          auto b = moves.find({i, s, y});
          const bool ha = a != moves.end(), hb = b != moves.end();
          if (ha != hb || (ha && a->second != b->second)) return false;
        }
      }
      return true;
    };
    for (uint32_t x = 0; x < 256; ++x) {
      for (uint32_t y = x + 1; y < 256; ++y) {
        ASSERT_EQ(p.byte_to_class[x] == p.byte_to_class[y],
                  behave_alike(static_cast<uint8_t>(x), static_cast<uint8_t>(y)))
            << "round " << round << " bytes " << x << " " << y;
      }
    }
    // Rows expanded through the class members give back exactly the moves.
    const std::vector<ComponentClassRows> rows = component_class_rows(cs, p);
    ASSERT_EQ(rows.size(), cs.size());
    std::map<std::tuple<size_t, uint32_t, uint8_t>, uint32_t> expanded;
    for (size_t i = 0; i < cs.size(); ++i) {
      const ClassRowsKind want_kind = cs[i].is_byte_set_sequence() ? ClassRowsKind::kByteSetSequence
                                      : cs[i].is_virtual_repeat() ? ClassRowsKind::kVirtualRepeat
                                                                  : ClassRowsKind::kDfa;
      ASSERT_EQ(rows[i].kind, want_kind);
      const uint64_t want_rows = cs[i].is_byte_set_sequence() ? cs[i].length + 1 : cs[i].dfa->num_states();
      ASSERT_EQ(rows[i].num_rows(), want_rows);
      for (uint32_t r = 0; r < rows[i].num_rows(); ++r) {
        int last = -1;
        for (const ClassTransition& e : rows[i].row(r)) {
          ASSERT_GT(static_cast<int>(e.class_id), last);  // ascending, one per class
          last = e.class_id;
          for (uint8_t b : p.class_members[e.class_id]) expanded[{i, r, b}] = e.target;
        }
      }
    }
    ASSERT_EQ(expanded, moves) << "round " << round;
  }
}

TEST(ProductByteClasses, NoComponentsGiveOneClass) {
  const ByteClassPartition p = product_byte_classes({});
  ASSERT_EQ(p.num_classes(), 1u);
  EXPECT_EQ(p.class_members[0].size(), 256u);
}

TEST(ProductByteClasses, ClassesThatSplitAMoveAreFatal) {
  std::vector<ProductComponent> cs = {ProductComponent::from_dfa(ab_dfa())};
  const ByteClassPartition one = product_byte_classes({});
  EXPECT_THROW((void)component_class_rows(cs, one), base::FatalError);
  ComponentClassRows rows = component_class_rows(cs, product_byte_classes(cs))[0];
  EXPECT_THROW((void)rows.row(3), base::FatalError);
}

TEST(ProductStateGroupSets, SharedCoordinatesFeedEveryListedGroup) {
  std::vector<ProductComponent> cs = {ProductComponent::from_dfa(ab_dfa()),
                                      ProductComponent::byte_set_sequence({U8Set::from_bytes("a")})};
  // Coordinate 0 feeds groups 0 and 2; coordinate 1 feeds group 1 and group
  // 5, which is past G = 3 and ignored.
  std::vector<std::vector<uint32_t>> groups = {{0, 2}, {1, 5}};
  auto [fin, fut] = product_state_group_sets(cs, groups, 3, ProductTuple{{0, 2}, {1, 0}});
  EXPECT_EQ(fin, BitSet::from_indices(3, {0, 2}));
  EXPECT_EQ(fut, BitSet::from_indices(3, {1}));
  auto [fin1, fut1] = product_state_group_sets(cs, groups, 3, ProductTuple{{1, 1}});
  EXPECT_EQ(fin1, BitSet::from_indices(3, {1}));
  EXPECT_TRUE(fut1.is_empty());
  auto [fin2, fut2] = product_state_group_sets(cs, groups, 3, ProductTuple{});
  EXPECT_TRUE(fin2.is_empty() && fut2.is_empty());
  EXPECT_EQ(fin2.len(), 3u);
  EXPECT_THROW((void)product_state_group_sets(cs, groups, 3, ProductTuple{{2, 0}}), base::FatalError);
}

TEST(ProductMemberGroupSets, OffsetsShiftGroups) {
  LexerDfa a = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 0}, {1, 1}});
  a.recompute_future_groups();
  LexerDfa b = make_dfa(1, 1, {}, {{0, 0}});
  const LexerDfa* comps[] = {&a, &b};
  const uint64_t offsets[] = {0, 2};
  const CoordinateState members[] = {{0, 0}, {1, 0}};
  auto [fin, fut] = product_member_group_sets(comps, offsets, members, 3);
  EXPECT_EQ(fin, BitSet::from_indices(3, {2}));
  EXPECT_EQ(fut, BitSet::from_indices(3, {0, 1}));
  // Groups past the total are dropped.
  auto [fin2, fut2] = product_member_group_sets(comps, offsets, members, 2);
  EXPECT_TRUE(fin2.is_empty());
  const CoordinateState bad[] = {{1, 1}};
  EXPECT_THROW((void)product_member_group_sets(comps, offsets, bad, 3), base::FatalError);
}

// Oracle: the live part reachable from 0 has a cycle iff some live path of
// n + 1 states exists (layered reachability, n rounds).
bool slow_live_cyclic(const LexerDfa& d) {
  const uint32_t n = d.num_states();
  auto live = [&](uint32_t s) {
    return d.state(s).finalizers.contains(0) || d.state(s).possible_future_group_ids.contains(0);
  };
  if (n == 0 || !live(0)) return false;
  std::set<uint32_t> layer{0};
  for (uint32_t i = 0; i < n && !layer.empty(); ++i) {
    std::set<uint32_t> next;
    for (uint32_t s : layer) {
      for (const LexerTransition& t : d.state(s).transitions) {
        if (live(t.target)) next.insert(t.target);
      }
    }
    layer = std::move(next);
  }
  return !layer.empty();
}

TEST(ComponentIsFinite, MatchesLayeredOracleAndCaseTable) {
  std::mt19937_64 rng(0xF1F1);
  for (int round = 0; round < 300; ++round) {
    LexerDfa d = testing::random_one_group_dfa(rng, 1 + rng() % 8, 3, 0.35, 0.3, rng() % 2);
    const bool want = !slow_live_cyclic(d);
    ASSERT_EQ(component_is_finite(ProductComponent::from_dfa(share(d.clone()))), want)
        << d.debug_string();
    ASSERT_EQ(dfa_live_part_is_acyclic(d), want);
  }
  // A dead loop (no acceptance reachable) does not count.
  LexerDfa dead_loop = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'b', 2}}, {{1, 0}});
  dead_loop.recompute_future_groups();
  EXPECT_TRUE(component_is_finite(ProductComponent::from_dfa(share(std::move(dead_loop)))));
  LexerDfa star = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
  star.recompute_future_groups();
  EXPECT_FALSE(component_is_finite(ProductComponent::from_dfa(share(std::move(star)))));
  EXPECT_TRUE(component_is_finite(ProductComponent::from_dfa(share(LexerDfa(0)))));
  EXPECT_TRUE(component_is_finite(ProductComponent::byte_set_sequence({U8Set::full()})));
  EXPECT_FALSE(component_is_finite(ProductComponent::virtual_repeat(0, 2, x_body())));
}

}  // namespace
}  // namespace quorvel::lexer
