// Installing virtual runtimes: tokenizers with large repeat terminals are
// installed through each route and then stepped; every prefix of random
// strings must be accepted exactly as the reference matcher accepts it. The
// rebuild from stored expressions must reproduce an installed tokenizer, and
// the refusals must leave the tokenizer unchanged.
#include "quorvel/lexer/virtual_runtime_install.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"
#include "quorvel/lexer/testing/virtual_runtime_test_support.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::ends;
using test_support::lit;
using test_support::rep;
using test_support::seq;
using testing::AcceptCounts;
using testing::accepted_after_prefixes;
using testing::expect_agrees;
using testing::expect_every_terminal_seen;
using testing::if_tokenizer;
using testing::make_dfa;
using testing::plan_of;
using testing::random_bytes;
using testing::residual_exprs;
using testing::residual_string;
using testing::set_of;
using testing::without_runtimes;

// ---- Unit repeat -----------------------------------------------------------

TEST(VirtualRuntimeInstallTest, UnitRepeatTerminalAgreesWithReference) {
  const std::vector<Expr> exprs{lit("if"), rep(cls("abcdefghijklmnopqrstuvwxyz"), 0, 100000)};
  Tokenizer tok = if_tokenizer(2);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_range('a', 'z'), 0, 100000, 1));
  ASSERT_NE(tok.virtual_unit_repeat, nullptr);
  EXPECT_EQ(tok.virtual_unit_repeat->root_state, 4u);
  EXPECT_EQ(tok.virtual_unit_repeat->physical_state_count, 5u);
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{1, 4}));
  EXPECT_TRUE(tok.dfa.state(4).possible_future_group_ids == set_of(2, {1}));
  std::mt19937_64 rng(11);
  AcceptCounts counts;
  for (int i = 0; i < 300; ++i) expect_agrees(tok, exprs, random_bytes(rng, "ifaz0", 24), &counts);
  expect_every_terminal_seen(counts, 2);
  // The counter ends exactly at max.
  const std::vector<uint8_t> at_max(100000, 'q');
  auto states = tok.epsilon_closure_of(0);
  std::vector<uint32_t> cur = states;
  for (uint8_t b : at_max) {
    std::vector<uint32_t> next;
    for (uint32_t s : cur)
      if (auto t = tok.next_state(s, b)) next.push_back(*t);
    cur = tok.epsilon_closure(next);
  }
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_TRUE(tok.finalizers(cur[0]).contains(1));
  EXPECT_EQ(tok.next_state(cur[0], 'q'), std::nullopt);
}

TEST(VirtualRuntimeInstallTest, UnitRepeatWithMinimumAgreesWithReference) {
  const std::vector<Expr> exprs{lit("if"), rep(cls("fi"), 3, 5000)};
  Tokenizer tok = if_tokenizer(2);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("fi"), 3, 5000, 1));
  std::mt19937_64 rng(12);
  AcceptCounts counts;
  for (int i = 0; i < 300; ++i) expect_agrees(tok, exprs, random_bytes(rng, "fix", 12), &counts);
  expect_every_terminal_seen(counts, 2);
  for (size_t n : {4998u, 4999u, 5000u, 5001u, 5002u}) {
    expect_agrees(tok, exprs, std::vector<uint8_t>(n, 'i'));
  }
}

TEST(VirtualRuntimeInstallTest, UnitRepeatRefusalsChangeNothing) {
  struct Case {
    const char* name;
    U8Set set;
    uint64_t min, max;
    uint32_t terminal;
  };
  const Case cases[] = {
      {"terminal out of range", U8Set::from_bytes("a"), 0, 10, 2},
      {"empty class", U8Set{}, 0, 10, 1},
      {"zero max", U8Set::from_bytes("a"), 0, 0, 1},
      {"max below min", U8Set::from_bytes("a"), 5, 4, 1},
      {"max beyond the id space", U8Set::from_bytes("a"), 0, uint64_t{1} << 31, 1},
  };
  for (const Case& c : cases) {
    Tokenizer tok = if_tokenizer(2);
    const LexerDfa before = tok.dfa.clone();
    EXPECT_FALSE(add_virtual_unit_repeat_terminal(tok, c.set, c.min, c.max, c.terminal)) << c.name;
    EXPECT_TRUE(tok.dfa == before) << c.name;
    EXPECT_EQ(tok.virtual_unit_repeat, nullptr) << c.name;
  }
  // A second unit repeat is refused.
  Tokenizer tok = if_tokenizer(3);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 10, 1));
  EXPECT_FALSE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("b"), 0, 10, 2));
}

TEST(VirtualRuntimeInstallTest, RoutesRefuseStatesHeldBeyondTheBaseDfa) {
  // Packed metadata covering six states beside a four-state base DFA: rows
  // appended to the base DFA would take ids the metadata already answers.
  Tokenizer tok = if_tokenizer(3);
  tok.packed_runtime_metadata = testing::empty_metadata(6, 3);
  ASSERT_EQ(tok.num_states(), 6u);
  const LexerDfa before = tok.dfa.clone();
  EXPECT_FALSE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 10, 1));
  const Expr big = Expr::intersect(rep(cls("ab"), 0, 5000), rep(lit("a"), 0, 6000));
  EXPECT_FALSE(install_virtual_repeat_intersection(tok, plan_of(big), 1));
  EXPECT_FALSE(install_virtual_residuals_from_exprs(tok, {{{big, 2}}}, false, true));
  EXPECT_TRUE(tok.dfa == before);
  EXPECT_FALSE(tok.has_virtual_runtimes());
}

TEST(VirtualRuntimeInstallTest, SingleStateUnitRepeat) {
  Tokenizer tok = Tokenizer::from_dfa(LexerDfa(1), 1);
  ASSERT_TRUE(install_single_state_unit_repeat(tok, U8Set::from_bytes("xy"), 2, 4));
  EXPECT_EQ(tok.dfa.num_groups(), 1u);
  EXPECT_TRUE(tok.dfa.group_id_to_u8set()[0] == U8Set::from_bytes("xy"));
  EXPECT_TRUE(tok.future_groups(0).contains(0));
  EXPECT_TRUE(tok.finalizers(0).is_empty());
  const std::vector<Expr> exprs{rep(cls("xy"), 2, 4)};
  std::mt19937_64 rng(13);
  AcceptCounts counts;
  for (int i = 0; i < 200; ++i) expect_agrees(tok, exprs, random_bytes(rng, "xyz", 7), &counts);
  expect_every_terminal_seen(counts, 1);
  // Replacing the unit repeat is allowed on this route only.
  EXPECT_TRUE(install_single_state_unit_repeat(tok, U8Set::from_bytes("x"), 0, 2));
  // Refused: two terminals, or a byte transition at state 0.
  Tokenizer two = Tokenizer::from_dfa(LexerDfa(1), 2);
  EXPECT_FALSE(install_single_state_unit_repeat(two, U8Set::from_bytes("x"), 0, 2));
  Tokenizer moving = Tokenizer::from_dfa(make_dfa(2, 1, {{0, 'a', 1}}), 1);
  EXPECT_FALSE(install_single_state_unit_repeat(moving, U8Set::from_bytes("x"), 0, 2));
  EXPECT_EQ(moving.virtual_unit_repeat, nullptr);
}

// ---- Repeat intersections --------------------------------------------------

TEST(VirtualRuntimeInstallTest, RepeatIntersectionAgreesWithReference) {
  const Expr big = Expr::intersect(rep(cls("ab"), 0, 5000), rep(lit("a"), 0, 6000));
  const std::vector<Expr> exprs{lit("if"), big};
  Tokenizer tok = if_tokenizer(2);
  ASSERT_TRUE(install_virtual_repeat_intersection(tok, plan_of(big), 1));
  ASSERT_EQ(tok.virtual_repeat_intersections.size(), 1u);
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{1, 4}));
  EXPECT_TRUE(tok.dfa.state(4).possible_future_group_ids == set_of(2, {1}));
  EXPECT_TRUE(tok.future_groups(0).contains(1));
  std::mt19937_64 rng(14);
  AcceptCounts counts;
  for (int i = 0; i < 300; ++i) expect_agrees(tok, exprs, random_bytes(rng, "abif", 16), &counts);
  expect_every_terminal_seen(counts, 2);
  for (size_t n : {4999u, 5000u, 5001u}) expect_agrees(tok, exprs, std::vector<uint8_t>(n, 'a'));
}

TEST(VirtualRuntimeInstallTest, RuntimeOwnedStatesAreNotAnsweredByTheStaticWalk) {
  const Expr big = Expr::intersect(rep(cls("ab"), 0, 5000), rep(lit("a"), 0, 6000));
  Tokenizer tok = if_tokenizer(2);
  ASSERT_TRUE(install_virtual_repeat_intersection(tok, plan_of(big), 1));
  EXPECT_EQ(bytes_keep_terminal_live(tok, 4, 1, U8Set::from_bytes("a")), 2);
  EXPECT_EQ(bytes_keep_terminal_live(tok, 1, 0, U8Set::from_bytes("i")), 1);
  EXPECT_EQ(bytes_keep_terminal_live(tok, 1, 0, U8Set::from_bytes("a")), 0);
}

// Terminals "if", (a[bc]){min_words,5000} and (ab){0,4100} & [ab]{0,9000}.
std::vector<Expr> two_component_exprs(uint64_t min_words) {
  return {lit("if"), rep(seq({lit("a"), cls("bc")}), min_words, 5000),
          Expr::intersect(rep(lit("ab"), 0, 4100), rep(cls("ab"), 0, 9000))};
}

// The hub tokenizer with terminals 1 and 2 of `exprs` installed together as
// repeat-intersection runtimes.
Tokenizer two_component_tokenizer(const std::vector<Expr>& exprs) {
  Tokenizer tok = if_tokenizer(3);
  const std::vector<std::pair<VirtualRepeatIntersectionPlan, uint32_t>> items{
      {plan_of(exprs[1]), 1}, {plan_of(exprs[2]), 2}};
  EXPECT_TRUE(install_virtual_repeat_intersections(tok, items));
  return tok;
}

TEST(VirtualRuntimeInstallTest, SeveralRepeatComponentsAgreeWithReference) {
  const std::vector<Expr> exprs = two_component_exprs(1);
  const Tokenizer tok = two_component_tokenizer(exprs);
  ASSERT_EQ(tok.virtual_repeat_intersections.size(), 2u);
  std::mt19937_64 rng(15);
  AcceptCounts counts;
  for (int i = 0; i < 600; ++i) expect_agrees(tok, exprs, random_bytes(rng, "abcif", 14), &counts);
  expect_every_terminal_seen(counts, 3);
}

TEST(VirtualRuntimeInstallTest, RepeatIntersectionRefusalsChangeNothing) {
  const Expr big = Expr::intersect(rep(cls("ab"), 0, 5000), rep(lit("a"), 0, 6000));
  const VirtualRepeatIntersectionPlan plan = plan_of(big);
  VirtualRepeatIntersectionPlan no_support = plan;
  no_support.alphabet = U8Set{};
  struct Case {
    const char* name;
    std::vector<std::pair<VirtualRepeatIntersectionPlan, uint32_t>> items;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"same terminal twice", {{plan, 1}, {plan, 1}}},
      {"terminal out of range", {{plan, 3}}},
      {"empty byte support", {{no_support, 1}}},
  };
  for (const Case& c : cases) {
    Tokenizer tok = if_tokenizer(3);
    const LexerDfa before = tok.dfa.clone();
    EXPECT_FALSE(install_virtual_repeat_intersections(tok, c.items)) << c.name;
    EXPECT_TRUE(tok.dfa == before) << c.name;
    EXPECT_TRUE(tok.virtual_repeat_intersections.empty()) << c.name;
  }
  Tokenizer tok = if_tokenizer(3);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 10, 2));
  EXPECT_FALSE(install_virtual_repeat_intersection(tok, plan, 1));
}

// ---- Rebuild from stored expressions ----------------------------------------

TEST(VirtualRuntimeInstallTest, RebuildReproducesTheUnitRepeat) {
  const std::vector<Expr> exprs{lit("if"), rep(cls("fi"), 2, 5000)};
  Tokenizer tok = if_tokenizer(2);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("fi"), 2, 5000, 1));
  Tokenizer loaded = without_runtimes(tok);
  ASSERT_TRUE(install_virtual_bounded_repeat_proxy(loaded, exprs));
  ASSERT_NE(loaded.virtual_unit_repeat, nullptr);
  EXPECT_EQ(loaded.virtual_unit_repeat->root_state, 4u);
  EXPECT_EQ(loaded.virtual_unit_repeat->max, 5000u);
  std::mt19937_64 rng(16);
  for (int i = 0; i < 200; ++i) {
    const auto in = random_bytes(rng, "fix", 12);
    EXPECT_EQ(accepted_after_prefixes(loaded, in), accepted_after_prefixes(tok, in));
  }
}

TEST(VirtualRuntimeInstallTest, RebuildReproducesRepeatIntersections) {
  const std::vector<Expr> exprs = two_component_exprs(0);
  const Tokenizer tok = two_component_tokenizer(exprs);
  ASSERT_EQ(tok.virtual_repeat_intersections.size(), 2u);
  Tokenizer loaded = without_runtimes(tok);
  ASSERT_TRUE(install_virtual_bounded_repeat_proxy(loaded, exprs));
  ASSERT_EQ(loaded.virtual_repeat_intersections.size(), 2u);
  EXPECT_EQ(loaded.virtual_unit_repeat, nullptr);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 200; ++i) {
    const auto in = random_bytes(rng, "abcif", 12);
    EXPECT_EQ(accepted_after_prefixes(loaded, in), accepted_after_prefixes(tok, in));
  }
  expect_agrees(loaded, exprs, random_bytes(rng, "abc", 30));
}

TEST(VirtualRuntimeInstallTest, RebuildOfASingleStateRepeatTakesStateZero) {
  const std::vector<Expr> exprs{rep(cls("ab"), 0, 5000)};
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, U8Set::from_bytes("ab"));
  dfa.set_future_groups(0, set_of(1, {0}));
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 1);
  ASSERT_TRUE(install_virtual_bounded_repeat_proxy(tok, exprs));
  ASSERT_NE(tok.virtual_unit_repeat, nullptr);
  EXPECT_EQ(tok.virtual_unit_repeat->root_state, 0u);
  EXPECT_EQ(tok.virtual_unit_repeat->physical_state_count, 1u);
  std::mt19937_64 rng(18);
  for (int i = 0; i < 100; ++i) expect_agrees(tok, exprs, random_bytes(rng, "abc", 10));
}

TEST(VirtualRuntimeInstallTest, RebuildFailures) {
  // One expression short: fails first, runtimes untouched.
  {
    Tokenizer tok = if_tokenizer(3);
    const MessageResult r =
        install_virtual_bounded_repeat_proxy(tok, std::vector<Expr>{lit("if"), lit("x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "serialized tokenizer has 2 terminal expressions for 3 terminals");
    EXPECT_EQ(tok.exprs, nullptr);
  }
  // Two small unit-repeat candidates, each with its own proxy root.
  {
    Tokenizer tok = if_tokenizer(3);
    ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 100, 1));
    Tokenizer loaded = without_runtimes(tok);
    // A second placeholder, for terminal 2.
    const uint32_t root = loaded.dfa.add_state();
    loaded.dfa.add_epsilon(0, root);
    loaded.dfa.set_state_groups(root, BitSet(3), set_of(3, {2}));
    loaded.clear_lazy_caches();
    const MessageResult r = install_virtual_bounded_repeat_proxy(
        loaded, std::vector<Expr>{lit("if"), rep(cls("a"), 0, 100), rep(cls("b"), 0, 200)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "serialized tokenizer contains multiple virtual bounded-repeat proxy roots");
    EXPECT_EQ(loaded.virtual_unit_repeat, nullptr);
    EXPECT_NE(loaded.exprs, nullptr);  // only the expressions changed
  }
  // Two placeholders with the same future set: the candidate is dropped.
  {
    Tokenizer tok = if_tokenizer(2);
    ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 100, 1));
    Tokenizer loaded = without_runtimes(tok);
    const uint32_t twin = loaded.dfa.add_state();
    loaded.dfa.add_epsilon(0, twin);
    loaded.dfa.set_state_groups(twin, BitSet(2), set_of(2, {1}));
    loaded.clear_lazy_caches();
    EXPECT_EQ(unique_proxy_root(loaded, 1), std::nullopt);
    ASSERT_TRUE(install_virtual_bounded_repeat_proxy(
        loaded, std::vector<Expr>{lit("if"), rep(cls("a"), 0, 100)}));
    EXPECT_FALSE(loaded.has_virtual_runtimes());
  }
  // Without expressions nothing is installed.
  {
    Tokenizer tok = if_tokenizer(2);
    ASSERT_TRUE(install_virtual_bounded_repeat_proxy(tok, std::optional<std::vector<Expr>>()));
    EXPECT_FALSE(tok.has_virtual_runtimes());
  }
}

// ---- Residual runtimes --------------------------------------------------------

TEST(VirtualRuntimeInstallTest, ResidualsFromExprsAgreeWithReference) {
  const std::vector<Expr> exprs = residual_exprs();
  const std::vector<std::pair<Expr, uint32_t>> items{{exprs[1], 1}, {exprs[2], 2}, {exprs[3], 3}};
  for (const bool without : {true, false}) {
    Tokenizer tok = if_tokenizer(4);
    ASSERT_TRUE(install_virtual_residuals_from_exprs(tok, items, false, without)) << without;
    ASSERT_EQ(tok.virtual_residuals.size(), 3u);
    EXPECT_EQ(tok.virtual_residuals[0]->root_state, 4u);
    EXPECT_EQ(tok.virtual_residuals[2]->root_state, 6u);
    EXPECT_EQ(tok.virtual_residuals[2]->physical_state_count, 7u);
    EXPECT_EQ(tok.virtual_residuals[1]->coordinate_runtime, !without);
    EXPECT_TRUE(tok.dfa.group_id_to_u8set()[1] == U8Set::from_bytes("qab"));
    std::mt19937_64 rng(31);
    AcceptCounts counts;
    for (int i = 0; i < 400; ++i) expect_agrees(tok, exprs, residual_string(rng), &counts);
    expect_agrees(tok, exprs, testing::bytes_of("if"), &counts);
    expect_every_terminal_seen(counts, 4);
  }
  // Preserve mode needs an oracle: the bounded code alone installs, the
  // others refuse.
  Tokenizer tok = if_tokenizer(4);
  EXPECT_FALSE(install_virtual_residuals_from_exprs(tok, items, true, false));
  EXPECT_TRUE(tok.virtual_residuals.empty());
  ASSERT_TRUE(install_virtual_residuals_from_exprs(tok, {{{exprs[2], 2}}}, true, false));
  EXPECT_TRUE(tok.virtual_residuals[0]->preserve_oracle_coordinate);
  std::mt19937_64 rng(33);
  const std::vector<Expr> only_code{exprs[0], Expr::raw_choice({}), exprs[2], Expr::raw_choice({})};
  AcceptCounts counts;
  for (int i = 0; i < 400; ++i) expect_agrees(tok, only_code, residual_string(rng), &counts);
  EXPECT_GT(counts[2], 0u);
}

TEST(VirtualRuntimeInstallTest, ResidualSpecsAgreeWithReference) {
  const std::vector<Expr> exprs = residual_exprs();
  Tokenizer tok = if_tokenizer(4);
  std::vector<VirtualResidualSpec> specs;
  specs.push_back({exprs[3], std::nullopt, 3});
  specs.push_back({exprs[2], bounded_code_oracle(exprs[2], false), 2});
  specs.push_back({exprs[1], std::nullopt, 1});
  ASSERT_TRUE(specs[1].oracle);
  ASSERT_TRUE(install_virtual_residuals(tok, std::move(specs)));
  ASSERT_EQ(tok.virtual_residuals.size(), 3u);
  EXPECT_EQ(tok.virtual_residuals[0]->terminal, 3u);
  EXPECT_EQ(tok.virtual_residuals[0]->root_state, 4u);
  EXPECT_TRUE(tok.virtual_residuals[1]->coordinate_runtime);
  std::mt19937_64 rng(32);
  AcceptCounts counts;
  for (int i = 0; i < 400; ++i) expect_agrees(tok, exprs, residual_string(rng), &counts);
  expect_agrees(tok, exprs, testing::bytes_of("if"), &counts);
  expect_every_terminal_seen(counts, 4);
}

TEST(VirtualRuntimeInstallTest, CoordinateRecordsAndSliceChecksReachTheOwningRuntime) {
  const BoundedCodeOracleCoordinate start = BoundedCodeOracleCoordinate::start();
  const std::vector<uint8_t> classes(256, 0);
  const std::vector<uint32_t> rows{0};
  const std::vector<uint8_t> flags{1};
  Tokenizer plain = if_tokenizer(4);
  EXPECT_EQ(residual_state_kind(plain, start, 0), 2);
  EXPECT_EQ(residual_state_for_coordinate(plain, start, 0), std::nullopt);
  EXPECT_EQ(residual_slice_walk_live(plain, 4, 0, 1, classes, rows, flags, 1, false, 100), 2);
  EXPECT_EQ(residual_slice_atom_body_exact(plain, 4, 0, 1, classes, rows, flags, flags),
            (std::pair<bool, uint32_t>{false, 0}));

  const std::vector<Expr> exprs = residual_exprs();
  Tokenizer tok = if_tokenizer(4);
  ASSERT_TRUE(
      install_virtual_residuals_from_exprs(tok, {{{exprs[1], 1}, {exprs[2], 2}}}, false, false));
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(residual_state_kind(tok, start, i),
              tok.virtual_residuals[i]->coordinate_future(start, i));
    EXPECT_EQ(residual_state_for_coordinate(tok, start, i),
              tok.virtual_residuals[i]->state_for_coordinate(start, i));
  }
  EXPECT_EQ(residual_state_kind(tok, start, 2), 2);
  EXPECT_EQ(residual_state_for_coordinate(tok, start, 2), std::nullopt);
  // State 1 belongs to no runtime.
  EXPECT_EQ(residual_slice_walk_live(tok, 1, 0, 1, classes, rows, flags, 1, false, 100), 2);
  EXPECT_EQ(residual_slice_atom_body_exact(tok, 1, 0, 1, classes, rows, flags, flags),
            (std::pair<bool, uint32_t>{false, 0}));
}

TEST(VirtualRuntimeInstallTest, ProjectionStepsBuildAndForwardPerItem) {
  const std::vector<Expr> exprs = residual_exprs();
  ProjectionRuntimeContext context;
  context.roots = {4, 5};
  context.terminal_count = 4;
  context.physical_state_count = 6;
  context.state_allocator = std::make_shared<VirtualStateAllocator>(6);
  context.state_owners = VirtualRuntimeStateOwners::create(6, context.roots);
  ASSERT_NE(context.state_owners, nullptr);
  // Coordinate mode by default; the root comes from the context.
  const ProjectionResidualRuntime built =
      build_projection_residual_runtime(1, exprs[2], 2, context);
  ASSERT_NE(built.runtime, nullptr);
  EXPECT_EQ(built.root_state, 5u);
  EXPECT_EQ(built.terminal, 2u);
  EXPECT_TRUE(built.alphabet == expr_alphabet(exprs[2]));
  EXPECT_TRUE(built.runtime->coordinate_runtime);
  EXPECT_EQ(built.runtime->runtime_index, 1u);
  // The first flag asks for preserve mode, the second for no oracle.
  context.preserve_oracle_coordinate = true;
  EXPECT_TRUE(build_projection_residual_runtime(1, exprs[2], 2, context)
                  .runtime->preserve_oracle_coordinate);
  context.preserve_oracle_coordinate = false;
  context.without_liveness_oracle = true;
  EXPECT_FALSE(
      build_projection_residual_runtime(1, exprs[2], 2, context).runtime->has_liveness_oracle());
  // An index without a root is an internal error.
  EXPECT_THROW(build_projection_residual_runtime(2, exprs[2], 2, context), base::FatalError);

  // The witness of a group comes from its first runtime, by kind.
  EXPECT_EQ(build_runtime_mask_projection({}, 12), std::nullopt);
  const std::vector<ProjectionRuntimeReference> by_horizon{{0, built.runtime, 0}};
  const auto direct = built.runtime->finite_residual_descriptor(12, 0);
  const auto via = build_runtime_mask_projection(by_horizon, 12);
  ASSERT_EQ(via.has_value(), direct.has_value());
  if (via) {
    EXPECT_EQ(via->component.dfa.num_states(), direct->component.dfa.num_states());
    EXPECT_EQ(via->start_state, direct->start_state);
    EXPECT_EQ(encode_finite_residual_descriptor(via->projection),
              encode_finite_residual_descriptor(direct->projection));
  }
  const std::vector<ProjectionRuntimeReference> by_copies{{1, built.runtime, 3}};
  const auto direct_copies =
      VirtualResidualRuntime::compact_finite_future_witness(built.runtime, 3, 0);
  const auto via_copies = build_runtime_mask_projection(by_copies, 12);
  ASSERT_EQ(via_copies.has_value(), direct_copies.has_value());
  if (via_copies) {
    EXPECT_EQ(via_copies->component.dfa.num_states(), direct_copies->component.dfa.num_states());
    EXPECT_EQ(encode_finite_residual_descriptor(via_copies->projection),
              encode_finite_residual_descriptor(direct_copies->projection));
  }
}

TEST(VirtualRuntimeInstallTest, ResidualRefusalsChangeNothing) {
  const std::vector<Expr> exprs = residual_exprs();
  struct Case {
    const char* name;
    std::vector<std::pair<Expr, uint32_t>> items;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"same terminal twice", {{exprs[1], 1}, {exprs[2], 1}}},
      {"terminal out of range", {{exprs[1], 4}}},
  };
  for (const Case& c : cases) {
    Tokenizer tok = if_tokenizer(4);
    const LexerDfa before = tok.dfa.clone();
    EXPECT_FALSE(install_virtual_residuals_from_exprs(tok, c.items, false, true)) << c.name;
    EXPECT_TRUE(tok.dfa == before) << c.name;
    EXPECT_TRUE(tok.virtual_residuals.empty()) << c.name;
  }
  Tokenizer tok = if_tokenizer(3);
  ASSERT_TRUE(add_virtual_unit_repeat_terminal(tok, U8Set::from_bytes("a"), 0, 10, 2));
  EXPECT_FALSE(install_virtual_residuals_from_exprs(tok, {{{exprs[1], 1}}}, false, true));
  EXPECT_FALSE(install_virtual_residuals(tok, {}));
}

}  // namespace
}  // namespace quorvel::lexer
