// Residual mask projections: dense indexes under a projection's shape
// (hand-computed from the layout), the runtime's dense coordinate queries
// with and without body headroom, code parts, rebinding and the vocabulary
// horizon of a runtime's body.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_mask_projection.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"
#include "quorvel/lexer/vocabulary_repeat_horizon.hpp"

namespace quorvel::lexer {
namespace {

namespace fx = ::quorvel::lexer::testing;
using Coord = BoundedCodeOracleCoordinate;
using Env = BoundedCodeEnvelope;

Coord at(uint32_t p, Env envelope) { return Coord{p, envelope}; }

// The fixture's shape for horizon 3 (generic stencil): W 4, A 1, B 2, S 1,
// F 0, E 50, M 10, G 9. Dense regions: prefix [0, 4), body slots
// [4, 4 + 11 × 8 = 92), done [92, 96).
VirtualResidualMaskProjection fixture_projection() {
  VirtualResidualMaskProjection p;
  p.pattern_states = 4;
  p.body_states = 2;
  p.prefix_len = 1;
  p.suffix_len = 1;
  p.min = 0;
  p.full_max = 50;
  p.mask_max = 10;
  p.crossed_boundaries = 9;
  p.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(96, 0);
  return p;
}

TEST(ResidualMaskProjectionTest, DenseIndexUnderTheProjectionShape) {
  const VirtualResidualMaskProjection p = fixture_projection();
  struct Case {
    const char* name;
    Coord coordinate;
    std::optional<uint32_t> index;
  };
  const Case cases[] = {
      {"prefix", at(3, Env::prefix(0)), 3},
      {"prefix past the literal", at(0, Env::prefix(1)), std::nullopt},
      // 50 − 1 > G: the middle slot `min` = 0.
      {"far from max, mid copy", at(2, Env::body(1, 1)), 4 + 0 * 8 + 1 * 4 + 2},
      {"body 40: 10 below max, still middle", at(1, Env::body(40, 0)), 4 + 0 * 8 + 1},
      // 50 − 41 = 9 ≤ G: top slot 10 − 9 = 1.
      {"body 41: first top slot", at(1, Env::body(41, 0)), 4 + 1 * 8 + 1},
      {"body 50: slot M", at(3, Env::body(50, 1)), 4 + 10 * 8 + 4 + 3},
      {"body past max", at(0, Env::body(51, 0)), std::nullopt},
      {"body state past B", at(0, Env::body(3, 2)), std::nullopt},
      // S = 1: the suffix region is empty.
      {"suffix 1 of a one-byte suffix", at(0, Env::suffix(1)), std::nullopt},
      {"suffix 0", at(0, Env::suffix(0)), std::nullopt},
      {"done", at(1, Env::done()), 92 + 1},
      {"pattern state W", at(4, Env::done()), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.state_for_coordinate(c.coordinate), c.index) << c.name;
  }
}

TEST(ResidualMaskProjectionTest, IndexesAtOrAbove2To32AreNone) {
  VirtualResidualMaskProjection p = fixture_projection();
  p.prefix_len = uint64_t{1} << 30;  // prefix region of 2^32 entries
  EXPECT_EQ(p.state_for_coordinate(at(3, Env::prefix((uint64_t{1} << 30) - 1))),
            uint32_t{0xFFFFFFFF});
  EXPECT_EQ(p.state_for_coordinate(at(0, Env::done())), std::nullopt);
}

TEST(ResidualMaskProjectionTest, DenseCoordinateIndexOfTheRuntime) {
  auto runtime = fx::make_code_runtime();
  // Horizon 3: 4 copies, G = 4 + 4 + 1 = 9, M = 10 (as fixture_projection).
  const Coord body45 = at(2, Env::body(45, 0));  // 5 below max: slot 10 − 5
  EXPECT_EQ(runtime->dense_coordinate_index(body45, 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 4 + 5 * 8 + 2}));
  EXPECT_EQ(runtime->dense_coordinate_index(at(1, Env::done()), 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 92 + 1}));
  EXPECT_EQ(runtime->dense_coordinate_index(body45, 0, 0), std::nullopt);  // no horizon
  EXPECT_EQ(runtime->dense_coordinate_index(body45, 1, 3), std::nullopt);  // other runtime
  EXPECT_EQ(runtime->dense_coordinate_index(at(4, Env::done()), 0, 3), std::nullopt);
  EXPECT_EQ(fx::make_plain_runtime()->dense_coordinate_index(body45, 0, 3), std::nullopt);
}

TEST(ResidualMaskProjectionTest, DenseCoordinateIndexWithBodyHeadroom) {
  auto runtime = fx::make_code_runtime();
  // Body state 0 at pattern state 2: a copy ends in {1, 2}, whole copies stay
  // in {1, 2}, 2 finishes the suffix and 1 is one copy from it: headroom 3,
  // G = 4 + 3 = 7, M = 8, slot 8 − 5 = 3.
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(2, Env::body(45, 0)), 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 4 + 3 * 8 + 0 * 4 + 2}));
  // Body state 1 accepts and has no moves: the current copy ends nowhere,
  // headroom 2, G = 6, M = 7, slot 7 − 5 = 2.
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(2, Env::body(45, 1)), 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 4 + 2 * 8 + 1 * 4 + 2}));
  {
    ResidualStoreGuard store = runtime->lock_store();
    const auto& cache = store->liveness_oracle->mask_result_future_headroom;
    EXPECT_EQ(cache.at({2, 0}), 3u);
    EXPECT_EQ(cache.at({2, 1}), 2u);
  }
  // Other envelopes use the generic stencil.
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(1, Env::done()), 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 92 + 1}));
  // Out-of-range body coordinates are refused before any headroom.
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(2, Env::body(45, 2)), 0, 3),
            std::nullopt);
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(4, Env::body(45, 0)), 0, 3),
            std::nullopt);
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(2, Env::body(45, 0)), 0, 0),
            std::nullopt);
}

TEST(ResidualMaskProjectionTest, HeadroomIsNotUsedWhenMinExceedsIt) {
  // min 9: copies 4 + headroom 3 = 7 and 7 + 1 < 9, so the generic
  // G = 9 applies: M = min(9 + 9 + 1, 50) = 19, and count 45 (5 below max)
  // sits in slot 19 − 5 = 14.
  auto runtime = fx::make_code_runtime(9, 50);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->dense_coordinate_index_with_headroom(at(2, Env::body(45, 0)), 0, 3),
            (std::pair<uint32_t, uint64_t>{0, 4 + 14 * 8 + 2}));
}

TEST(ResidualMaskProjectionTest, OracleCodeParts) {
  auto runtime = fx::make_code_runtime(1, 7);
  const std::optional<ResidualOracleCodeParts> parts = runtime->oracle_code_parts();
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts->prefix, std::vector<uint8_t>{'P'});
  EXPECT_EQ(*parts->suffix, std::vector<uint8_t>{'S'});
  EXPECT_EQ(parts->min, 1u);
  EXPECT_EQ(parts->max, 7u);
  EXPECT_EQ(parts->pattern->num_states(), 4u);
  EXPECT_EQ(parts->body->num_states(), 2u);
  EXPECT_EQ(fx::make_plain_runtime()->oracle_code_parts(), std::nullopt);
}

TEST(ResidualMaskProjectionTest, RebindNeedsTheSameCode) {
  auto first = fx::make_code_runtime(0, 50);
  VirtualResidualMaskProjection p = fixture_projection();
  p.runtime = first;
  p.state_offset = 9;
  // Built separately: equal DFAs, different instances.
  auto same = fx::make_code_runtime(0, 50);
  const std::optional<VirtualResidualMaskProjection> rebound = p.rebind(same);
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(rebound->runtime, same);
  EXPECT_EQ(rebound->local_to_mask_state, p.local_to_mask_state);  // shared
  EXPECT_EQ(rebound->state_offset, 9u);
  EXPECT_EQ(rebound->mask_max, p.mask_max);
  EXPECT_EQ(p.rebind(fx::make_code_runtime(0, 51)), std::nullopt);  // max differs
  EXPECT_EQ(p.rebind(fx::make_code_runtime(1, 50)), std::nullopt);  // min differs
  EXPECT_EQ(p.rebind(fx::make_plain_runtime()), std::nullopt);      // no oracle
  // A different suffix.
  Expr other = Expr::intersect(
      Expr::seq({Expr::bytes("P"), Expr::repeat(Expr::byte_class(U8Set::from_bytes("AB")), 0, 50),
                 Expr::bytes("T")}),
      Expr::seq({Expr::bytes("P"), Expr::repeat(Expr::byte_class(U8Set::full()), 0, std::nullopt),
                 Expr::bytes("AT")}));
  auto other_runtime = fx::make_fixture_runtime(other, true);
  ASSERT_NE(other_runtime, nullptr);
  EXPECT_EQ(p.rebind(other_runtime), std::nullopt);
}

TEST(ResidualMaskProjectionTest, VocabularyRepeatHorizonOfTheBody) {
  auto runtime = fx::make_code_runtime();
  RepeatHorizonCache cache;
  const RepeatHorizonVocabulary vocab({"ABBA", "xA", "S"});
  uint32_t body_states = 0;
  const auto horizon_of_body = [&](const LexerDfa& body) {
    body_states = body.num_states();
    return vocabulary_repeat_horizon(cache, body, vocab);
  };
  // Every body byte completes one copy: "ABBA" forces four.
  EXPECT_EQ(runtime->vocabulary_repeat_horizon(horizon_of_body), 4u);
  EXPECT_EQ(body_states, 2u);
  EXPECT_EQ(fx::make_plain_runtime()->vocabulary_repeat_horizon(horizon_of_body), std::nullopt);
}

}  // namespace
}  // namespace quorvel::lexer
