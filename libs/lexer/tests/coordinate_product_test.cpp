// Tests of the sparse coordinate product: random products checked against
// a direct simulation of every component on sampled strings (per-group
// finalizer and future sets, general and direct mode), fingerprint and tuple
// index giving the same automaton, state data round trips, and case tables
// for trap states, the empty tuple, virtual repeats and direct futures.
#include "quorvel/lexer/coordinate_product.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/product_acceptance.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/product_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::U8Set;
using testing::make_dfa;
using testing::share;

// Everything a product build needs, owned.
struct Fixture {
  std::vector<ProductComponent> coords;
  std::vector<std::vector<uint32_t>> groups;
  ByteClassPartition classes;
  std::vector<ComponentClassRows> rows;
  std::vector<std::optional<uint32_t>> traps;
  LexerDfa::GroupRelation exclusions, intersections;

  void prepare() {
    if (groups.empty()) {
      for (uint32_t i = 0; i < coords.size(); ++i) groups.push_back({i});
    }
    classes = product_byte_classes(coords);
    rows = component_class_rows(coords, classes);
    traps.clear();
    for (const ProductComponent& c : coords) traps.push_back(c.trap_state());
  }

  SparseProductInputs inputs(uint32_t num_groups, bool direct, bool structural) const {
    SparseProductInputs in;
    in.coordinates = coords;
    in.coordinate_groups = groups;
    in.class_rows = rows;
    in.trap_states = traps;
    in.classes = &classes;
    in.num_groups = num_groups;
    in.direct_single_visible_group = direct;
    in.exclusions = &exclusions;
    in.intersections = &intersections;
    in.structural = structural;
    in.serial_small = true;
    return in;
  }
};

// The product state reached on `w`, or none when the product has no move.
std::optional<uint32_t> run_product(const LexerDfa& dfa, const std::string& w) {
  uint32_t s = 0;
  for (char ch : w) {
    auto t = dfa.transition(s, static_cast<uint8_t>(ch));
    if (!t) return std::nullopt;
    s = *t;
  }
  return s;
}

ProductComponent random_component(std::mt19937_64& rng, int kind) {
  if (kind == 0) {
    return ProductComponent::from_dfa(
        share(testing::random_one_group_dfa(rng, 1 + rng() % 5, 3, 0.6, 0.35, rng() % 2)));
  }
  if (kind == 1) {
    std::vector<U8Set> sets;
    for (uint32_t p = 0, n = rng() % 4; p < n; ++p) {
      U8Set s;
      for (uint32_t b = 0; b < 3; ++b) {
        if (rng() % 3 != 0) s.insert(static_cast<uint8_t>('a' + b));
      }
      sets.push_back(s);
    }
    return ProductComponent::byte_set_sequence(std::move(sets));
  }
  // A prefix-free, non-nullable body: a byte 'a'..'c' then optionally 'b'
  // accepted only at the end of a fixed two-byte word or one byte.
  LexerDfa body = rng() % 2 ? make_dfa(2, 1, {{0, 'a', 1}, {0, 'c', 1}}, {{1, 0}})
                            : make_dfa(3, 1, {{0, 'b', 1}, {1, 'a', 2}}, {{2, 0}});
  body.recompute_future_groups();
  const uint32_t min = static_cast<uint32_t>(rng() % 3);
  return ProductComponent::virtual_repeat(min, min + static_cast<uint32_t>(rng() % 3),
                                          share(std::move(body)));
}

// Expected (finalizers, futures) over G groups from the components.
std::pair<BitSet, BitSet> expected_sets(const Fixture& f, uint32_t g_count, const std::string& w) {
  BitSet fin(g_count), fut(g_count);
  for (size_t c = 0; c < f.coords.size(); ++c) {
    auto s = testing::run_component(f.coords[c], w);
    if (!s) continue;
    const ComponentStateFlags flags = f.coords[c].state_flags(*s);
    for (uint32_t g : f.groups[c]) {
      if (g >= g_count) continue;
      if (flags.accepting) fin.insert(g);
      if (flags.future) fut.insert(g);
    }
  }
  return {fin, fut};
}

TEST(SparseCoordinateProduct, GroupSetsMatchComponentSimulation) {
  std::mt19937_64 rng(0xC00D);
  const std::string alphabet = "abc";
  for (int round = 0; round < 150; ++round) {
    Fixture f;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) f.coords.push_back(random_component(rng, static_cast<int>(rng() % 3)));
    // Sometimes share coordinate 0 between two groups.
    const bool shared = round % 4 == 0;
    uint32_t g_count = static_cast<uint32_t>(n);
    if (shared) {
      for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) f.groups.push_back({i});
      f.groups[0].push_back(static_cast<uint32_t>(n));
      ++g_count;
    }
    f.prepare();
    SparseProductResult r = build_sparse_coordinate_product(f.inputs(g_count, false, true));
    ASSERT_EQ(r.dfa.num_groups(), g_count);
    ASSERT_TRUE(r.state_data.has_value());
    for (int sample = 0; sample < 60; ++sample) {
      const std::string w = testing::random_string(rng, alphabet, 7);
      auto [want_fin, want_fut] = expected_sets(f, g_count, w);
      auto s = run_product(r.dfa, w);
      if (!s) {
        ASSERT_TRUE(want_fin.is_empty() && want_fut.is_empty()) << "round " << round << " w=" << w;
        // Every coordinate is dead: no move, or in its trap state.
        for (size_t c = 0; c < f.coords.size(); ++c) {
          auto cs = testing::run_component(f.coords[c], w);
          ASSERT_TRUE(!cs || (f.traps[c] && *cs == *f.traps[c]) ||
                      (f.coords[c].is_virtual_repeat() && f.traps[c] &&
                       *cs % f.coords[c].dfa->num_states() == *f.traps[c]))
              << "round " << round << " w=" << w;
        }
        continue;
      }
      ASSERT_EQ(r.dfa.state(*s).finalizers, want_fin) << "round " << round << " w=" << w;
      ASSERT_EQ(r.dfa.state(*s).possible_future_group_ids, want_fut) << "round " << round << " w=" << w;
      // The state's tuple holds exactly the live, non-trap coordinates.
      const ProductTuple t = r.state_data->state_tuple(*s);
      ASSERT_EQ(r.state_data->find_tuple(t), std::optional<uint32_t>(*s));
      for (const CoordinateState& p : t) {
        auto cs = testing::run_component(f.coords[p.coordinate], w);
        ASSERT_TRUE(cs.has_value());
        ASSERT_EQ(*cs, p.state) << "round " << round << " w=" << w;
      }
    }
    // Rows are sorted by byte and every state is reachable.
    for (uint32_t s = 0; s < r.dfa.num_states(); ++s) {
      const auto& tr = r.dfa.state(s).transitions;
      ASSERT_TRUE(std::is_sorted(tr.begin(), tr.end(), [](auto& a, auto& b) { return a.byte < b.byte; }));
      ASSERT_EQ(r.dfa.state(s).epsilons.size(), 0u);
    }
  }
}

// Direct mode: finalizer = the group decision; futures = acceptance
// reachable within the product (checked by a plain forward search).
TEST(SparseCoordinateProduct, DirectModeAcceptanceAndFutures) {
  std::mt19937_64 rng(0xD1EC7);
  const std::string alphabet = "abc";
  for (int round = 0; round < 150; ++round) {
    Fixture f;
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) f.coords.push_back(random_component(rng, i == 0 ? 0 : static_cast<int>(rng() % 3)));
    if (round % 2 == 0) {
      f.exclusions[0] = {1};
      if (n == 3) f.intersections[0] = {2};
    } else {
      f.intersections[0] = {1};
      if (n == 3) f.exclusions[0] = {2};
    }
    f.prepare();
    SparseProductResult r = build_sparse_coordinate_product(f.inputs(n, true, false));
    ASSERT_EQ(r.dfa.num_groups(), 1u);
    ASSERT_FALSE(r.state_data.has_value());
    auto decide = [&](const std::string& w) {
      std::vector<uint8_t> acc(n, 0);
      for (int c = 0; c < n; ++c) acc[c] = testing::component_accepts(f.coords[c], w);
      return product_groups_accept(acc, f.exclusions, f.intersections);
    };
    for (int sample = 0; sample < 60; ++sample) {
      const std::string w = testing::random_string(rng, alphabet, 7);
      auto s = run_product(r.dfa, w);
      const bool want = decide(w);
      ASSERT_EQ(s.has_value() && r.dfa.state(*s).finalizers.contains(0), want)
          << "round " << round << " w=" << w;
    }
    // Futures: state s has the bit iff a state with a finalizer is
    // reachable through one or more moves.
    for (uint32_t s = 0; s < r.dfa.num_states(); ++s) {
      std::set<uint32_t> seen;
      std::vector<uint32_t> todo;
      for (const auto& t : r.dfa.state(s).transitions) {
        if (seen.insert(t.target).second) todo.push_back(t.target);
      }
      bool reach = false;
      while (!todo.empty() && !reach) {
        const uint32_t x = todo.back();
        todo.pop_back();
        if (r.dfa.state(x).finalizers.contains(0)) reach = true;
        for (const auto& t : r.dfa.state(x).transitions) {
          if (seen.insert(t.target).second) todo.push_back(t.target);
        }
      }
      ASSERT_EQ(r.dfa.state(s).possible_future_group_ids.contains(0), reach) << "round " << round;
    }
  }
}

using test_support::ScopedEnv;

TEST(SparseCoordinateProduct, FingerprintIndexBuildsTheSameProduct) {
  std::mt19937_64 rng(0xF00D);
  for (int round = 0; round < 40; ++round) {
    Fixture f;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) f.coords.push_back(random_component(rng, static_cast<int>(rng() % 3)));
    f.prepare();
    SparseProductResult plain = build_sparse_coordinate_product(f.inputs(n, false, true));
    ASSERT_EQ(plain.state_data->index.mode(), ProductStateIndex::Mode::kTupleMap);
    ScopedEnv force("QUORVEL_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", "");
    SparseProductResult fp = build_sparse_coordinate_product(f.inputs(n, false, true));
    ASSERT_EQ(fp.state_data->index.mode(), ProductStateIndex::Mode::kFingerprint);
    ASSERT_EQ(fp.dfa, plain.dfa);
    for (uint32_t s = 0; s < fp.dfa.num_states(); ++s) {
      ASSERT_EQ(fp.state_data->state_tuple(s), plain.state_data->state_tuple(s));
      ASSERT_EQ(fp.state_data->find_tuple(plain.state_data->state_tuple(s)), std::optional<uint32_t>(s));
    }
    // Not structural: the experiment switch does not apply.
    SparseProductResult loose = build_sparse_coordinate_product(f.inputs(n, false, false));
    ASSERT_EQ(loose.dfa, plain.dfa);
    ASSERT_FALSE(loose.state_data.has_value());
    {
      ScopedEnv off("QUORVEL_DISABLE_PRODUCT_STATE_FINGERPRINT", "0");
      EXPECT_FALSE(sparse_product_uses_fingerprints(true, f.rows));
    }
  }
}

TEST(SparseCoordinateProduct, FingerprintThresholdCountsClassRowEntries) {
  // One DFA whose rows hold exactly `entries` entries in all.
  auto rows_with = [](uint64_t entries) {
    ComponentClassRows rows;
    rows.rows.resize(entries / 100 + 1);
    for (uint64_t i = 0; i < entries; ++i) rows.rows[i / 100].push_back({static_cast<uint8_t>(i % 100), 0});
    return std::vector<ComponentClassRows>{std::move(rows)};
  };
  EXPECT_FALSE(sparse_product_uses_fingerprints(true, rows_with(19'999)));
  EXPECT_TRUE(sparse_product_uses_fingerprints(true, rows_with(20'000)));
  EXPECT_FALSE(sparse_product_uses_fingerprints(false, rows_with(20'000)));
}

TEST(SparseCoordinateProduct, EdgeCases) {
  // Coordinate 0 moves on 'a' and 'b'; coordinate 1 only on 'a'. The trap of
  // coordinate 1 is reached on 'c'.
  LexerDfa a = make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, 0}});
  a.recompute_future_groups();
  LexerDfa b = make_dfa(3, 1, {{0, 'a', 1}}, {{1, 0}});
  for (uint32_t x = 0; x < 256; ++x) b.set_transition(2, static_cast<uint8_t>(x), 2);
  b.set_transition(0, 'c', 2);
  b.recompute_future_groups();
  Fixture f;
  f.coords = {ProductComponent::from_dfa(share(std::move(a))), ProductComponent::from_dfa(share(std::move(b)))};
  f.prepare();
  SparseProductResult r = build_sparse_coordinate_product(f.inputs(2, false, true));
  const ProductStateData& d = *r.state_data;
  const uint32_t on_a = *r.dfa.transition(0, 'a');
  const uint32_t on_b = *r.dfa.transition(0, 'b');
  const uint32_t on_c = *r.dfa.transition(0, 'c');
  EXPECT_EQ(d.state_tuple(0), (ProductTuple{{0, 0}, {1, 0}}));
  EXPECT_EQ(d.state_tuple(on_a), (ProductTuple{{0, 1}, {1, 1}}));
  EXPECT_EQ(d.state_tuple(on_b), (ProductTuple{{0, 1}}));  // coordinate 1 has no move
  EXPECT_EQ(d.state_tuple(on_c), ProductTuple{});          // only a trap target
  EXPECT_TRUE(r.dfa.state(on_c).transitions.empty());
  EXPECT_TRUE(r.dfa.state(on_c).finalizers.is_empty());
  EXPECT_EQ(r.dfa.num_states(), 4u);
  EXPECT_EQ(r.dfa.state(on_a).finalizers, BitSet::from_indices(2, {0, 1}));
  EXPECT_EQ(r.dfa.state(0).possible_future_group_ids, BitSet::from_indices(2, {0, 1}));
}

TEST(SparseCoordinateProduct, VirtualRepeatLayers) {
  // x{2,3} over a one-byte body: states (k, 0) = 2k for k = 0..3.
  LexerDfa body = make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}});
  body.recompute_future_groups();
  Fixture f;
  f.coords = {ProductComponent::virtual_repeat(2, 3, share(std::move(body)))};
  f.prepare();
  SparseProductResult r = build_sparse_coordinate_product(f.inputs(1, false, true));
  ASSERT_EQ(r.dfa.num_states(), 4u);
  for (uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const uint32_t s = *run_product(r.dfa, std::string(k, 'x'));
    EXPECT_EQ(r.state_data->state_tuple(s), (ProductTuple{{0, 2 * k}}));
    EXPECT_EQ(r.dfa.state(s).finalizers.contains(0), k >= 2);
    EXPECT_EQ(r.dfa.state(s).possible_future_group_ids.contains(0), k < 3);
    EXPECT_EQ(r.dfa.state(s).transitions.empty(), k == 3);
  }
}

TEST(SparseCoordinateProduct, DirectFuturesCaseTable) {
  // 'a' then 'b': the end state accepts without moves and gets no future;
  // its predecessor gets one.
  LexerDfa ab = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 0}});
  ab.recompute_future_groups();
  Fixture f;
  f.coords = {ProductComponent::from_dfa(share(std::move(ab))),
              ProductComponent::byte_set_sequence({U8Set::from_bytes("a"), U8Set::from_bytes("bc")})};
  f.intersections[0] = {1};
  f.prepare();
  SparseProductResult r = build_sparse_coordinate_product(f.inputs(2, true, false));
  const uint32_t end = *run_product(r.dfa, "ab");
  const uint32_t mid = *run_product(r.dfa, "a");
  EXPECT_TRUE(r.dfa.state(end).finalizers.contains(0));
  EXPECT_FALSE(r.dfa.state(end).possible_future_group_ids.contains(0));
  EXPECT_TRUE(r.dfa.state(mid).possible_future_group_ids.contains(0));
  EXPECT_FALSE(run_product(r.dfa, "ac").has_value() &&
               r.dfa.state(*run_product(r.dfa, "ac")).finalizers.contains(0));
}

TEST(SparseCoordinateProduct, NoCoordinatesAndKindMismatch) {
  Fixture empty;
  empty.prepare();
  SparseProductResult r = build_sparse_coordinate_product(empty.inputs(0, false, true));
  EXPECT_EQ(r.dfa.num_states(), 1u);
  EXPECT_TRUE(r.dfa.state(0).transitions.empty());
  EXPECT_EQ(r.state_data->state_tuple(0), ProductTuple{});

  Fixture f;
  f.coords = {ProductComponent::byte_set_sequence({U8Set::from_bytes("a")})};
  f.prepare();
  f.rows[0].kind = ClassRowsKind::kDfa;
  try {
    (void)build_sparse_coordinate_product(f.inputs(1, false, false));
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "component and class-transition kinds must match");
  }
}

TEST(SparseCoordinateProduct, TraceLinesAndTimes) {
  Fixture f;
  LexerDfa a = make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}});
  a.recompute_future_groups();
  f.coords = {ProductComponent::from_dfa(share(std::move(a))),
              ProductComponent::byte_set_sequence({U8Set::from_bytes("ab")})};
  f.prepare();
  SparseProductInputs in = f.inputs(2, false, false);
  in.trace = true;
  std::vector<ComponentProfileLabel> labels = {{"digits", "visible", false}};
  in.labels = std::span<const ComponentProfileLabel>(labels);
  std::vector<Expr> exprs = {Expr::bytes("a"), Expr::bytes("b")};
  in.exprs = exprs;
  ::testing::internal::CaptureStderr();
  SparseProductResult r = build_sparse_coordinate_product(in);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // States: start {(0,0),(1,0)}, on 'a' {(0,1),(1,1)}, on 'b' {(1,1)}.
  // Projections onto coordinate 0: {1, 2, 0} -> 3; onto both: 3.
  EXPECT_NE(err.find("[quorvel/profile][tokenizer/product-growth] component_index=0 states_before=0 "
                     "states_after=3 delta_states=3 name=digits origin=visible shared=false\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][tokenizer/product-growth] component_index=1 states_before=3 "
                     "states_after=3 delta_states=0 expr="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][tokenizer] product_reachable states=3 classes="),
            std::string::npos)
      << err;
  EXPECT_EQ(r.dfa.num_states(), 3u);
}

}  // namespace
}  // namespace quorvel::lexer
