// Repeat coordinates: closing, shifting, interning, and recognising the
// prefix · body{0,N} · suffix shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/lexer/dfa_homomorphism_map.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::make_dfa;

constexpr uint32_t kX = RepeatCounterState::kInactive;

// make_dfa leaves future sets clear; the closing rules read them.
LexerDfa with_futures(LexerDfa dfa) {
  dfa.recompute_future_groups();
  return dfa;
}

U8Set set_of(std::string_view bytes) { return U8Set::from_bytes(bytes); }

Expr lit(std::string_view s) { return Expr::bytes(s); }

// ---- close_zero_min_repeat_coordinate --------------------------------------------

// Body "ab" (0 -a-> 1 -b-> 2, 2 accepts); suffix "x" (0 -x-> 1, 1 accepts).
LexerDfa body_ab() { return with_futures(make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 0}})); }
LexerDfa suffix_x() { return with_futures(make_dfa(2, 1, {{0, 'x', 1}}, {{1, 0}})); }

TEST(CloseZeroMinRepeatCoordinate, CompletedIterationRestartsBodyAndStartsSuffix) {
  // Body with accepting state 1 (0 -a-> 1, 1 -b-> 0 so state 1 stays live).
  const LexerDfa body = with_futures(make_dfa(2, 1, {{0, 'a', 1}, {1, 'b', 0}}, {{1, 0}}));
  const LexerDfa suffix = suffix_x();
  struct Case {
    std::string name;
    uint32_t count_at_1;
    uint64_t max;
    std::vector<uint32_t> want_counts;
  };
  const std::vector<Case> cases = {
      // 2 + 1 = 3 is below 4: a new iteration starts at body state 0.
      {"below_max_restarts", 2, 4, {3, 2}},
      // 3 + 1 = 4 is not below 4: the suffix starts, no new iteration.
      {"at_max_only_suffix", 3, 4, {kX, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> counts = {kX, c.count_at_1};
    std::vector<uint32_t> suffix_states;
    EXPECT_EQ(close_zero_min_repeat_coordinate(counts, suffix_states, body, suffix, c.max), 1u);
    EXPECT_EQ(counts, c.want_counts);
    EXPECT_EQ(suffix_states, (std::vector<uint32_t>{0}));
  }
}

TEST(CloseZeroMinRepeatCoordinate, KeepsTheLeastRestartCountAndDropsDeadStates) {
  const LexerDfa body = body_ab();
  const LexerDfa suffix = suffix_x();
  // Body state 2 accepts but has no future: it completes an iteration and
  // then drops out. Body 0 already holds 1, below 5 + 1.
  std::vector<uint32_t> counts = {1, kX, 5};
  std::vector<uint32_t> suffix_states = {1, 1, 0};
  EXPECT_EQ(close_zero_min_repeat_coordinate(counts, suffix_states, body, suffix, 100), 2u);
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, kX, kX}));
  EXPECT_EQ(suffix_states, (std::vector<uint32_t>{0, 1}));
}

TEST(CloseZeroMinRepeatCoordinate, DropsSuffixStatesThatCannotAccept) {
  const LexerDfa body = body_ab();
  // Suffix state 2 is a dead end.
  const LexerDfa suffix = with_futures(make_dfa(3, 1, {{0, 'x', 1}, {0, 'y', 2}}, {{1, 0}}));
  std::vector<uint32_t> counts = {kX, kX, kX};
  std::vector<uint32_t> suffix_states = {2, 1};
  EXPECT_EQ(close_zero_min_repeat_coordinate(counts, suffix_states, body, suffix, 10), 1u);
  EXPECT_EQ(suffix_states, (std::vector<uint32_t>{1}));
}

TEST(CloseZeroMinRepeatCoordinate, WrongCountVectorIsFatal) {
  const LexerDfa body = body_ab();
  const LexerDfa suffix = suffix_x();
  std::vector<uint32_t> counts = {0};
  std::vector<uint32_t> suffix_states;
  EXPECT_THROW(close_zero_min_repeat_coordinate(counts, suffix_states, body, suffix, 10),
               base::FatalError);
}

// ---- decompose_zero_min_repeat --------------------------------------------------

Expr rep(Expr body, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}

TEST(DecomposeZeroMinRepeat, ShapeTable) {
  const Expr bc = Expr::byte_class(set_of("bc"));
  struct Case {
    std::string name;
    Expr e;
    bool splits;
    std::string prefix;
    uint64_t max;
  };
  const std::vector<Case> cases = {
      {"literal_repeat_literal", Expr::raw_seq({lit("ab"), rep(bc, 0, 2000), lit("x")}), true,
       "ab", 2000},
      {"empty_prefix", Expr::raw_seq({rep(bc, 0, 1024), lit("x")}), true, "", 1024},
      {"max_1023_too_small", Expr::raw_seq({lit("a"), rep(bc, 0, 1023), lit("x")}), false, "",
       0},
      {"min_1", Expr::raw_seq({lit("a"), rep(bc, 1, 2000), lit("x")}), false, "", 0},
      {"repeat_last", Expr::raw_seq({lit("a"), rep(bc, 0, 2000)}), false, "", 0},
      {"unbounded", Expr::raw_seq({lit("a"), rep(bc, 0, std::nullopt), lit("x")}), false, "", 0},
      {"max_above_u32_range", Expr::raw_seq({rep(bc, 0, 4'294'967'295ull), lit("x")}), false,
       "", 0},
      {"max_at_u32_range_end", Expr::raw_seq({rep(bc, 0, 4'294'967'294ull), lit("x")}), true, "",
       4'294'967'294ull},
      // The body matches the empty string: this candidate fails, and the
      // next one has a non-literal prefix.
      {"nullable_body_blocks_later", Expr::raw_seq({rep(rep(bc, 0, 1), 0, 2000), lit("y"),
                                                    rep(bc, 0, 2000), lit("x")}),
       false, "", 0},
      // The suffix can be empty.
      {"nullable_suffix", Expr::raw_seq({rep(bc, 0, 2000), rep(lit("x"), 0, 1)}), false, "", 0},
      {"not_a_seq", rep(bc, 0, 2000), false, "", 0},
      // Nested Seq and Shared items are flattened / followed.
      {"nested_and_shared",
       Expr::share(Expr::raw_seq({Expr::raw_seq({lit("a"), Expr::share(lit("b"))}),
                                  Expr::share(rep(bc, 0, 5000)), lit("x"), lit("y")})),
       true, "ab", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decompose_zero_min_repeat(c.e);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.splits);
    if (!c.splits) continue;
    const ZeroMinRepeatSplit& s = **got;
    EXPECT_EQ(std::string(s.prefix.begin(), s.prefix.end()), c.prefix);
    EXPECT_EQ(s.repeat_max, c.max);
    ASSERT_EQ(s.states.size(), 1u);
    EXPECT_EQ(s.state_index.at(s.states[0]), 0u);
    // Start coordinate: body state 0 at count 0 and the suffix start.
    EXPECT_EQ(s.states[0].counts[0], 0u);
    EXPECT_EQ(s.states[0].suffix_states, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(s.lazy_class_table.empty());
    EXPECT_TRUE(s.alphabet.contains('b'));
    EXPECT_TRUE(s.alphabet.contains('x'));
  }
}

TEST(ZeroMinRepeatSplit, InternKeepsFirstIdForEqualStates) {
  ZeroMinRepeatSplit split;
  RepeatCounterState a{{0, kX}, {0}};
  RepeatCounterState b{{kX, 3}, {}};
  EXPECT_EQ(split.intern(a), 0u);
  EXPECT_EQ(split.intern(b), 1u);
  EXPECT_EQ(split.intern(a), 0u);
  EXPECT_EQ(split.states.size(), 2u);
}

// ---- shift_repeat_coordinate -----------------------------------------------------

// A runtime whose coordinates are given directly.
LazyRepeatRuntime runtime_of(std::vector<RepeatCoordinate> coords, uint32_t first_state,
                             uint64_t max) {
  LazyRepeatRuntime rt;
  rt.first_state = first_state;
  rt.num_states = static_cast<uint32_t>(coords.size());
  rt.body_dfa = std::make_shared<const LexerDfa>(body_ab());
  rt.suffix_dfa = std::make_shared<const LexerDfa>(suffix_x());
  rt.repeat_max = max;
  for (uint32_t i = 0; i < coords.size(); ++i) rt.coordinate_index.emplace(coords[i], i);
  rt.coordinates = std::move(coords);
  return rt;
}

TEST(ShiftRepeatCoordinate, MovesCountsAndFindsTheTargetState) {
  const std::vector<uint32_t> identity3 = {0, 1, 2};
  const std::vector<uint32_t> identity2 = {0, 1};
  const LazyRepeatRuntime target =
      runtime_of({RepeatCoordinate{{0, kX, kX}, {0}}, RepeatCoordinate{{kX, 2, kX}, {1}},
                  RepeatCoordinate{{kX, 7, kX}, {1}}},
                 /*first_state=*/2, /*max=*/100);
  const RepeatCoordinate source{{kX, 10, kX}, {1}};
  struct Case {
    std::string name;
    uint32_t remove_min, add_min, limit;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"shift_to_2", 10, 2, 50, 3u},
      {"shift_to_7", 10, 7, 50, 4u},
      {"unknown_coordinate", 10, 5, 50, std::nullopt},
      {"count_below_minimum", 11, 2, 50, std::nullopt},
      {"past_count_limit", 10, 7, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shift_repeat_coordinate(source, c.remove_min, c.add_min, identity3, identity2,
                                      target, c.limit),
              c.want);
  }
  EXPECT_TRUE(target.contains(2));
  EXPECT_FALSE(target.contains(1));
  EXPECT_FALSE(target.contains(5));
  EXPECT_EQ(target.coordinate_of(4)->counts[1], 7u);
  EXPECT_EQ(target.coordinate_of(0), nullptr);
}

TEST(ShiftRepeatCoordinate, MergedBodyStatesKeepTheLeastCount) {
  // Body states 1 and 2 of the source both map to target body state 1.
  const std::vector<uint32_t> body_map = {0, 1, 1};
  const std::vector<uint32_t> suffix_map = {0, 1};
  const LazyRepeatRuntime target =
      runtime_of({RepeatCoordinate{{kX, 3, kX}, {}}}, 0, /*max=*/100);
  // Body state 2 is dead in body_ab, so only counts matter through the map.
  const RepeatCoordinate source{{kX, 9, 8}, {}};
  EXPECT_EQ(shift_repeat_coordinate(source, 8, 3, body_map, suffix_map, target, 50), 0u);
}

TEST(ShiftRepeatCoordinate, MapTooShortIsFatal) {
  const LazyRepeatRuntime target = runtime_of({RepeatCoordinate{{0, kX, kX}, {0}}}, 0, 100);
  const RepeatCoordinate source{{kX, 4, kX}, {}};
  const std::vector<uint32_t> short_map = {0};
  const std::vector<uint32_t> suffix_map = {0, 1};
  EXPECT_THROW(shift_repeat_coordinate(source, 0, 0, short_map, suffix_map, target, 50),
               base::FatalError);
}

// ---- dfa_homomorphism_map ----------------------------------------------------------

TEST(DfaHomomorphismMap, Table) {
  // Full: a chain a,a accepting at 2 and 3 alike; synthesized folds 2 and 3.
  LexerDfa full = with_futures(make_dfa(4, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 3}, {3, 'a', 2}},
                                        {{2, 0}, {3, 0}}));
  LexerDfa synth = with_futures(make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 2}}, {{2, 0}}));
  auto m = dfa_homomorphism_map(full, synth);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::vector<uint32_t>{0, 1, 2, 2}));

  // A move present on one side only.
  LexerDfa fewer = with_futures(make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}}, {{2, 0}}));
  EXPECT_FALSE(dfa_homomorphism_map(full, fewer).has_value());
  // Different acceptance.
  LexerDfa other_accept =
      with_futures(make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 2}}, {{1, 0}}));
  EXPECT_FALSE(dfa_homomorphism_map(full, other_accept).has_value());
  // A full state unreachable from the start.
  LexerDfa unreachable = with_futures(make_dfa(3, 1, {{0, 'a', 2}}, {{2, 0}}));
  LexerDfa small = with_futures(make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}));
  EXPECT_FALSE(dfa_homomorphism_map(unreachable, small).has_value());
  // Group counts differ.
  LexerDfa two_groups = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 0}});
  EXPECT_FALSE(dfa_homomorphism_map(small, two_groups).has_value());
}

}  // namespace
}  // namespace quorvel::lexer
