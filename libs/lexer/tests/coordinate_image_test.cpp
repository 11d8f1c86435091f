// Tests of coordinate images: case tables for the direct step, dead
// coordinates, the single-coordinate candidates of each map kind (repeat
// iterations, alternatives), the joint step, and tuple images through a
// full product index.
#include "quorvel/lexer/coordinate_image.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A full pair table of width W = 6 (values 0..5), all empty.
std::vector<uint32_t> empty_table() { return std::vector<uint32_t>(36, kNone); }
uint64_t at(uint64_t c0, uint64_t c1) { return c0 * 6 + c1; }

CoordinateStateMap direct_map(std::vector<uint32_t> d) {
  CoordinateStateMap m;
  m.direct = std::move(d);
  return m;
}

CoordinateStateMap alternatives_map(std::vector<uint32_t> d, std::vector<std::vector<uint32_t>> alts) {
  CoordinateStateMap m;
  m.direct = std::move(d);
  CoordinateStateMap::Alternatives a;
  for (auto& v : alts) a.alternatives.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(v)));
  m.kind = std::move(a);
  return m;
}

TEST(PairImage, DirectStepAndDeadCoordinates) {
  std::vector<CoordinateStateMap> maps = {direct_map({1, 2}), direct_map({3, 4})};
  std::vector<std::optional<uint32_t>> dead = {std::nullopt, 4};
  std::vector<uint32_t> table = empty_table();
  table[at(2, 4)] = 10;  // (1, 3)
  table[at(3, 0)] = 11;  // (2, absent or dead)
  PairImageContext ctx{maps, dead, table, 6};
  EXPECT_EQ(pair_image(ctx, 0, 0), 10u);
  EXPECT_EQ(pair_image(ctx, 1, kNone), 11u);
  EXPECT_EQ(pair_image(ctx, 1, 1), 11u);  // coordinate 1 maps to its dead state 4
  EXPECT_EQ(pair_image(ctx, 0, 1), kNone);
  EXPECT_THROW((void)pair_image(ctx, 2, 0), base::FatalError);  // past the map
  std::vector<uint32_t> small(3, kNone);
  PairImageContext tiny{maps, dead, small, 6};
  EXPECT_THROW((void)pair_image(tiny, 0, 0), base::FatalError);  // cell past the table
}

TEST(PairImage, AlternativesSingleAndJointSteps) {
  std::vector<CoordinateStateMap> maps = {alternatives_map({0, 1}, {{2, 3}, {}}),
                                          alternatives_map({0, 1}, {{4}, {2}})};
  std::vector<std::optional<uint32_t>> dead = {std::nullopt, std::nullopt};
  std::vector<uint32_t> table = empty_table();
  // Direct (0, 0) -> values (1, 1): empty. Coordinate 0's alternative 3
  // with coordinate 1 direct: values (4, 1).
  table[at(4, 1)] = 20;
  PairImageContext ctx{maps, dead, table, 6};
  EXPECT_EQ(pair_image(ctx, 0, 0), 20u);
  // g1 absent: only coordinate 0's alternatives, no joint step.
  table[at(4, 1)] = kNone;
  table[at(3, 0)] = 21;  // alternative 2 with coordinate 1 absent
  EXPECT_EQ(pair_image(ctx, 0, kNone), 21u);
  // Joint step: alternatives only (the direct images are not in the lists):
  // (2, 4) -> values (3, 5).
  table[at(3, 0)] = kNone;
  table[at(3, 5)] = 22;
  EXPECT_EQ(pair_image(ctx, 0, 0), 22u);
  // A Direct map stops the joint step.
  maps[1] = direct_map({4, 1});
  PairImageContext with_direct{maps, dead, table, 6};
  EXPECT_EQ(pair_image(with_direct, 0, 1), kNone);
}

TEST(PairImage, RepeatIterationCandidates) {
  // Coordinate 0 is an unrolled repeat: base 1, body of 2 states, target
  // stride 2, iterations 0..2 in the target.
  CoordinateStateMap rep;
  rep.direct = {0, 1, 2, 3, 4, 5, 6, 7};
  CoordinateStateMap::RepeatIterations it;
  it.body_map = {0, 1};
  it.repeat_base = 1;
  it.body_states = 2;
  it.target_stride = 2;
  it.iteration_limit = 10;
  it.target_iterations = 3;
  it.first_iteration = 0;
  it.iteration_margin = 0;
  it.repeat_end = 7;
  rep.kind = it;
  std::vector<CoordinateStateMap> maps = {rep, direct_map({0})};
  std::vector<std::optional<uint32_t>> dead = {std::nullopt, std::nullopt};
  std::vector<uint32_t> table(8 * 6, kNone);
  // State 4 = base + 1 * 2 + 1: iteration 1, body state 1. Candidates
  // 1 + j * 2 + 1 for j = 0, 1, 2: 2, 4 (the direct image, skipped), 6.
  table[(6 + 1) * 6 + 1] = 30;  // candidate 6 with coordinate 1 at 0
  PairImageContext ctx{maps, dead, table, 6};
  EXPECT_EQ(pair_image(ctx, 4, 0), 30u);
  // With first_iteration 3 (and enough iterations), a state in iteration 1
  // yields no candidates.
  auto& it3 = std::get<CoordinateStateMap::RepeatIterations>(maps[0].kind);
  it3.first_iteration = 3;
  it3.target_iterations = 5;
  EXPECT_EQ(pair_image(ctx, 4, 0), kNone);
}

TEST(ProductTupleImage, DropsDeadCoordinatesAndLooksUp) {
  std::vector<CoordinateStateMap> maps = {direct_map({5, 6}), direct_map({7, 8}), direct_map({9})};
  std::vector<std::optional<uint32_t>> dead = {std::nullopt, 8, 9};
  ProductStateIndex full = ProductStateIndex::tuple_map();
  full.insert(ProductTuple{{0, 6}}, 3);
  full.insert(ProductTuple{}, 4);
  full.insert(ProductTuple{{0, 5}, {1, 7}}, 5);
  TupleImageContext ctx{maps, dead, &full};
  EXPECT_EQ(product_tuple_image(ctx, ProductTuple{{0, 1}, {1, 1}}), 3u);  // (1, 8) is dead
  EXPECT_EQ(product_tuple_image(ctx, ProductTuple{{1, 1}, {2, 0}}), 4u);  // every coordinate dies
  EXPECT_EQ(product_tuple_image(ctx, ProductTuple{{0, 0}, {1, 0}}), 5u);
  EXPECT_EQ(product_tuple_image(ctx, ProductTuple{{0, 0}}), kNone);
  EXPECT_THROW((void)product_tuple_image(ctx, ProductTuple{{0, 2}}), base::FatalError);
}

}  // namespace
}  // namespace quorvel::lexer
